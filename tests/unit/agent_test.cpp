// Bot protocol records: the JSON reader's texts and positions, line parsing and splitting,
// what each input does, every record's exact bytes, the pacer and the line assembler.
#include "ui/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub_test_util.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;

// An AgentInput as one short string so tables can state it.
std::string describe(const AgentInput& in) {
  // Maps each AgentInput alternative to a tag, so a whole case fits in one table string; for Lines
  // the texts are joined after "lines" with "|", so {"a","b"} reads "lines|a|b", and Line and
  // Error append their text after a colon.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AgentInput::Empty>) return "empty";
        if constexpr (std::is_same_v<T, AgentInput::Line>) return "line:" + v.text;
        if constexpr (std::is_same_v<T, AgentInput::Ping>) return "ping";
        if constexpr (std::is_same_v<T, AgentInput::Error>) return "error:" + v.message;
        if constexpr (std::is_same_v<T, AgentInput::Lines>) {
          std::string s = "lines";
          for (const auto& t : v.texts) s += "|" + t;
          return s;
        }
      },
      in.v);
}

// ---- The JSON reader ----

struct JsonErrorCase {
  // Becomes the generated test's name through the naming lambda at the end of the instantiation,
  // so it must be a valid identifier and unique within the table.
  const char* name;
  std::string input;
  std::string error;
};

class AgentJsonErrors : public ::testing::TestWithParam<JsonErrorCase> {};

// Each case must fail, so the reader has to return its string alternative, whose text ends with a
// 1-based "line L column C" counted in bytes.
TEST_P(AgentJsonErrors, DescriptionAndPosition) {
  const auto read = read_agent_json(GetParam().input);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), GetParam().error);
}

// Builds {"x": followed by depth opening and depth closing brackets and a closing brace, e.g.
// nested(2) is {"x":[[]]}; the k-th '[' sits at column 5 + k.
std::string nested(int depth) {
  return R"({"x":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

// Columns point at the byte where reading stopped: EOF cases name the last byte (`{"text"` is 7
// bytes, column 7), type errors the last byte of the value (1e2 ends at 11), and Sequence and Map
// the colon before the bracket. A control character in a skipped member is reported one byte
// earlier (7) than in "text" (11). DuplicateCountsBytes shows é counts as two columns. TooDeep
// fails at column 133, the 128th '['.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentJsonErrors,
    ::testing::Values(
        JsonErrorCase{"LoneBrace", "{", "EOF while parsing an object at line 1 column 1"},
        JsonErrorCase{"KeyOnly", R"({"text")", "EOF while parsing an object at line 1 column 7"},
        JsonErrorCase{"NoValue", R"({"text":)", "EOF while parsing a value at line 1 column 8"},
        JsonErrorCase{"OpenString", R"({"text":"ab)",
                      "EOF while parsing a string at line 1 column 11"},
        JsonErrorCase{"OpenList", R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        JsonErrorCase{"OpenInnerObject", R"({"x":{"a":1)",
                      "EOF while parsing an object at line 1 column 11"},
        JsonErrorCase{"OpenAfterComma", R"({"text":"a",)",
                      "EOF while parsing a value at line 1 column 12"},
        JsonErrorCase{"MissingColon", R"({"text" "a"})", "expected `:` at line 1 column 9"},
        JsonErrorCase{"MissingComma", R"({"text":"a" "to":"b"})",
                      "expected `,` or `}` at line 1 column 13"},
        JsonErrorCase{"MissingListComma", R"({"x":[1 2]})",
                      "expected `,` or `]` at line 1 column 9"},
        JsonErrorCase{"BadIdent", R"({"x":tru})", "expected ident at line 1 column 9"},
        JsonErrorCase{"BadNull", R"({"text":nul})", "expected ident at line 1 column 12"},
        JsonErrorCase{"NoMemberValue", R"({"x":})", "expected value at line 1 column 6"},
        JsonErrorCase{"ListTrailingComma", R"({"x":[1,]})", "expected value at line 1 column 9"},
        JsonErrorCase{"BadEscape", R"({"text":"a\q"})", "invalid escape at line 1 column 12"},
        JsonErrorCase{"BadHexEscape", R"({"text":"\u12x4"})", "invalid escape at line 1 column 15"},
        JsonErrorCase{"ShortHexEscape", R"({"x":"\u12)",
                      "EOF while parsing a string at line 1 column 10"},
        JsonErrorCase{"LeadingZero", R"({"x":01})", "invalid number at line 1 column 7"},
        JsonErrorCase{"LoneMinus", R"({"x":-})", "invalid number at line 1 column 7"},
        JsonErrorCase{"NoFraction", R"({"text":1.x})", "invalid number at line 1 column 11"},
        JsonErrorCase{"TooLarge", R"({"text":1e400})", "number out of range at line 1 column 13"},
        JsonErrorCase{"ControlInString", "{\"text\":\"a\x01\"}",
                      "control character (\\u0000-\\u001F) found while parsing a string at "
                      "line 1 column 11"},
        JsonErrorCase{"ControlInSkippedString", "{\"x\":\"a\x01\"}",
                      "control character (\\u0000-\\u001F) found while parsing a string at "
                      "line 1 column 7"},
        JsonErrorCase{"NumberKey", R"({1:2})", "key must be a string at line 1 column 2"},
        JsonErrorCase{"InnerTrailingComma", R"({"x":{"a":1,}})",
                      "key must be a string at line 1 column 13"},
        JsonErrorCase{"TrailingSurrogate", R"({"text":"\udc00"})",
                      "lone leading surrogate in hex escape at line 1 column 15"},
        JsonErrorCase{"UnpairedSurrogate", R"({"text":"\ud800\u0041"})",
                      "lone leading surrogate in hex escape at line 1 column 21"},
        JsonErrorCase{"SurrogateThenText", R"({"text":"\ud800x"})",
                      "unexpected end of hex escape at line 1 column 16"},
        JsonErrorCase{"TrailingComma", R"({"text":"a",})", "trailing comma at line 1 column 13"},
        JsonErrorCase{"TrailingCharacters", R"({"text":"a"}x)",
                      "trailing characters at line 1 column 13"},
        JsonErrorCase{"TrailingAfterBlanks", R"({"text":"a"}   ,)",
                      "trailing characters at line 1 column 16"},
        JsonErrorCase{"DuplicateText", R"({"text":"a","text":"b"})",
                      "duplicate field `text` at line 1 column 18"},
        JsonErrorCase{"DuplicateAfterNull", R"({"to":null,"to":"x"})",
                      "duplicate field `to` at line 1 column 15"},
        JsonErrorCase{"DuplicateCountsBytes", R"({"text":"é","text":"b"})",
                      "duplicate field `text` at line 1 column 19"},
        JsonErrorCase{"Integer", R"({"text":5})",
                      "invalid type: integer `5`, expected a string at line 1 column 9"},
        JsonErrorCase{"NegativeInteger", R"({"text":-5})",
                      "invalid type: integer `-5`, expected a string at line 1 column 10"},
        JsonErrorCase{"Float", R"({"text":1.5})",
                      "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        JsonErrorCase{"IntegralFloat", R"({"text":1e2})",
                      "invalid type: floating point `100.0`, expected a string at line 1 "
                      "column 11"},
        JsonErrorCase{"NegativeZero", R"({"text":-0})",
                      "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
        JsonErrorCase{"BeyondU64", R"({"cmd":18446744073709551616})",
                      "invalid type: floating point `18446744073709552000.0`, expected a string "
                      "at line 1 column 27"},
        JsonErrorCase{"Tiny", R"({"text":1e-7})",
                      "invalid type: floating point `0.0000001`, expected a string at line 1 "
                      "column 12"},
        JsonErrorCase{"Boolean", R"({"text":true})",
                      "invalid type: boolean `true`, expected a string at line 1 column 12"},
        JsonErrorCase{"Sequence", R"({"cmd":[1]})",
                      "invalid type: sequence, expected a string at line 1 column 7"},
        JsonErrorCase{"Map", R"({"to":{}})",
                      "invalid type: map, expected a string at line 1 column 6"},
        JsonErrorCase{"TooDeep", nested(128), "recursion limit exceeded at line 1 column 133"}),
    [](const auto& info) { return info.param.name; });

TEST(AgentJson, ReadsKnownMembersAndSkipsOthers) {
  const auto read = read_agent_json(
      R"({ "x" : [1, -2.5e3, {"k": [true, false, null]}], "text" : "a\"\u00e9\ud83d\ude00",)"
      R"( "to": null, "y": "\udc00", "type":"ping" } )");
  ASSERT_TRUE(std::holds_alternative<AgentJson>(read)) << std::get<std::string>(read);
  const AgentJson& j = std::get<AgentJson>(read);
  EXPECT_EQ(j.text, "a\"é😀");
  EXPECT_EQ(j.to, std::nullopt);
  EXPECT_EQ(j.type, "ping");
  EXPECT_EQ(j.cmd, std::nullopt);
}

TEST(AgentJson, NestingOf128LevelsIsAccepted) {
  // The object plus 127 lists makes 128 levels, one fewer than the TooDeep case, so the limit lets
  // exactly this depth through.
  EXPECT_TRUE(std::holds_alternative<AgentJson>(read_agent_json(nested(127))));
}

// ---- parse_agent_line ----

struct LineCase {
  const char* name;
  std::string line;
  std::string expected;
  // No case in the table overrides this, so every line is parsed and split with a limit of 500
  // characters.
  std::uint64_t max_runes = 500;
};

class AgentParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(AgentParseLine, Table) {
  // describe flattens the variant, so one string compare checks both which alternative was chosen
  // and its payload.
  EXPECT_EQ(describe(parse_agent_line(GetParam().line, GetParam().max_runes)), GetParam().expected);
}

// U+3000 counts as white space when trimming, and JSON positions are counted from the trimmed text
// (column 9 as in the reader's Integer case). Precedence is ping, then a non-empty cmd, then text.
// cmd must begin with "/" untrimmed, and its \n becomes a blank while \r stays. Text gives Lines:
// with "to" each line is prefixed "/msg bob ", without it a leading "/" is doubled. An empty "to"
// posts to the room, and a "to" holding a blank or tab is rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentParseLine,
    ::testing::Values(
        LineCase{"Blank", "", "empty"}, LineCase{"WhiteSpaceOnly", " \t\u3000 ", "empty"},
        LineCase{"PlainWordTrimmed", "  hello  ", "line:hello"},
        LineCase{"PlainCommand", "/nick bob", "line:/nick bob"},
        LineCase{"LoneBrace", "{", "error:EOF while parsing an object at line 1 column 1"},
        LineCase{"PositionCountsFromTrimmedText", "   {\"text\":5}",
                 "error:invalid type: integer `5`, expected a string at line 1 column 9"},
        LineCase{"Ping", R"({"type":"ping"})", "ping"},
        LineCase{"PingWinsOverText", R"({"type":"ping","text":"hi"})", "ping"},
        LineCase{"PingIsLowerCaseOnly", R"({"type":"PING"})",
                 R"(error:expected "text", "cmd" or "type":"ping")"},
        LineCase{"OtherTypeIgnored", R"({"type":"x","text":"hi"})", "lines|hi"},
        LineCase{"CmdWinsOverText", R"({"cmd":"/who","text":"hi"})", "line:/who"},
        LineCase{"CmdNotTrimmed", R"({"cmd":" /who"})", R"(error:"cmd" must start with "/")"},
        LineCase{"CmdLineFeedsBecomeBlanks", R"({"cmd":"/me a\nb\r"})", "line:/me a b\r"},
        LineCase{"EmptyCmdFallsToText", R"({"cmd":"","text":"hi"})", "lines|hi"},
        LineCase{"NullMembersAreAbsent", R"({"cmd":null,"text":"hi","to":null})", "lines|hi"},
        LineCase{"TextToNick", R"({"text":"hi","to":"bob"})", "lines|/msg bob hi"},
        LineCase{"EmptyToPostsToRoom", R"({"text":"hi","to":""})", "lines|hi"},
        LineCase{"ToWithBlank", R"({"text":"hi","to":"bob x"})", R"(error:"to" must be one nick)"},
        LineCase{"ToWithTab", R"({"text":"hi","to":"bob\t"})", R"(error:"to" must be one nick)"},
        LineCase{"SlashTextIsPostedNotRun", R"({"text":"/quit"})", "lines|//quit"},
        LineCase{"SlashTextToNick", R"({"text":"/quit","to":"bob"})", "lines|/msg bob /quit"},
        LineCase{"WhiteSpaceText", R"({"text":" \n "})",
                 R"(error:expected "text", "cmd" or "type":"ping")"},
        LineCase{"NothingKnown", R"({"x":1})", R"(error:expected "text", "cmd" or "type":"ping")"},
        LineCase{"TextSplitIntoLines", R"({"text":"a\r\nb\n\n c "})", "lines|a|b|c"}),
    [](const auto& info) { return info.param.name; });

// ---- Splitting ----

struct SplitCase {
  const char* name;
  std::string text;
  // The piece length limit in characters, not bytes.
  std::uint64_t max_runes;
  std::vector<std::string> expected;
};

class AgentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(AgentSplit, Table) {
  // split_agent_text keeps at most eight pieces and marks a dropped remainder with "…" on the
  // eighth.
  EXPECT_EQ(split_agent_text(GetParam().text, GetParam().max_runes), GetParam().expected);
}

// Each line ends with "\n", the last included, so the split must not produce an empty trailing
// piece.
std::string numbered_lines(int n) {
  std::string s;
  for (int k = 1; k <= n; ++k) s += "line" + std::to_string(k) + "\n";
  return s;
}

// A piece longer than the limit is cut at a blank only if that blank lies past half the limit.
// With limit 10, "aaaaaaa bbbbbbb" cuts at the blank after 7 characters and drops it, while "aaaa
// bbbbbbbbbbbb" has its blank at 4, not past 5, so it is cut hard at 10. A limit of 0 is raised to
// 2. In the 21-letter case the ellipsis takes the eighth piece's last place, giving "o…" within 2
// characters. Blank-only segments vanish.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentSplit,
    ::testing::Values(
        SplitCase{"TwentyLinesKeepEightWithEllipsis",
                  numbered_lines(20),
                  500,
                  {"line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8…"}},
        SplitCase{"ExactlyEightLinesNoEllipsis",
                  numbered_lines(8),
                  500,
                  {"line1", "line2", "line3", "line4", "line5", "line6", "line7", "line8"}},
        SplitCase{"CutAtBlankPastHalf", "aaaaaaa bbbbbbb", 10, {"aaaaaaa", "bbbbbbb"}},
        SplitCase{"BlankBeforeHalfIsIgnored", "aaaa bbbbbbbbbbbb", 10, {"aaaa bbbbb", "bbbbbbb"}},
        SplitCase{"CharactersNotBytes", "éééééé", 3, {"ééé", "ééé"}},
        SplitCase{"AtLeastTwoCharacters", "abcde", 0, {"ab", "cd", "e"}},
        SplitCase{"EllipsisCutsTheEighthPiece",
                  "abcdefghijklmnopqrstu",
                  2,
                  {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "o…"}},
        SplitCase{"EmptySegmentsSkipped", "\n \r\n a \n\n", 500, {"a"}}),
    [](const auto& info) { return info.param.name; });

TEST(AgentPrefixedLines, SlashDoubledOnlyWithoutPrefix) {
  // With no prefix a leading "/" is doubled so the hub posts the line instead of running it; with
  // a "/msg x " prefix the line is only prefixed, as the slash no longer leads.
  EXPECT_EQ(prefixed_agent_lines({"/a", "b"}, ""), (std::vector<std::string>{"//a", "b"}));
  EXPECT_EQ(prefixed_agent_lines({"/a", "b"}, "/msg x "),
            (std::vector<std::string>{"/msg x /a", "/msg x b"}));
}

// ---- Numbers ----

TEST(AgentJsonNumber, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Integral values keep a ".0", and digits are the shortest that round-trip (0.1 + 0.2). Plain
  // notation holds from 1e15 down to 1.5e-5, while 1e16 and 1e-6 switch to exponent form. NaN and
  // both infinities become null, as JSON has no literal for them. The reader's error texts format
  // differently: 1e-7 appears there as 0.0000001.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {5, "5.0"},
      {1, "1.0"},
      {0.5, "0.5"},
      {0.01, "0.01"},
      {0, "0.0"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e300"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_json_number(c.v), c.text) << c.v;
}

// ---- Records ----

class AgentRecords : public chat::HubTest {
 protected:
  // Wraps the fixture's hub and one session; tests read what was written through bytes() and reset
  // it with clear().
  AgentOutput output(chat::SessionId id) { return AgentOutput(hub, id); }
  static chat::Message msg(chat::MessageKind kind) {
    chat::Message m;
    m.kind = kind;
    // Events carry this millisecond time, while the hello, bye, pong, error and disconnect records
    // in these tests show whole seconds taken from the output's clock.
    m.time = core::UtcTime{} + 1767323045s + 123ms;  // 2026-01-02T03:04:05.123Z
    return m;
  }
};

// Fields come in a fixed order: type, time, room, nick, then limits. burst goes through the number
// formatter, hence 5.0, and max_split matches the eight-piece cap of the splitter.
TEST_F(AgentRecords, Hello) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  write_agent_hello(out);
  EXPECT_EQ(out.bytes(),
            R"({"type":"hello","time":"2026-01-02T03:04:05Z","room":"general","nick":")" + nick(h) +
                R"(","limits":{"max_runes":500,"burst":5.0,"per_second":1.0,)"
                R"("idle_kick":0,"max_split":8}})"
                "\n");
}

TEST_F(AgentRecords, HelloWritesNaNAndInfinityAsNullAndIdleInWholeSeconds) {
  // make_hub rebuilds the hub from this config, so it must run before connect. max_len becomes
  // max_runes; NaN and infinity become null; 90.9 s of idle timeout is cut down to 90, not rounded
  // up.
  chat::ChatConfig c = small_config();
  c.msg_burst = std::nan("");
  c.msg_rate = std::numeric_limits<double>::infinity();
  c.bot_idle_timeout = 90s + 900ms;
  c.max_len = 20;
  make_hub(c);
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  write_agent_hello(out);
  EXPECT_NE(out.bytes().find(R"("limits":{"max_runes":20,"burst":null,"per_second":null,)"
                             R"("idle_kick":90,"max_split":8}})"),
            std::string::npos)
      << out.bytes();
}

TEST_F(AgentRecords, ChatRecordEscapesControlsAndKeepsUnicode) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  chat::Message m = msg(chat::MessageKind::Chat);
  m.id = 42;
  m.room = "general";
  m.from = "bob";
  m.text = "q\" b\\ \b\t\n\f\r\x01\x1f\x7f é中😀 /";
  m.lines = {"l1", "l2"};
  write_agent_event(out, m);
  // The raw-string parts hold the escape sequences literally, while the plain middle literal holds
  // the raw DEL and UTF-8 bytes that must appear unescaped.
  EXPECT_EQ(out.bytes(),
            R"({"type":"chat","id":42,"time":"2026-01-02T03:04:05.123Z","room":"general",)"
            R"("from":"bob","text":"q\" b\\ \b\t\n\f\r\u0001\u001f)"
            "\x7f é中😀 /\""
            R"(,"lines":["l1","l2"]})"
            "\n");
  // An independent parser confirms the bytes are valid JSON, not just equal to the expected text.
  EXPECT_TRUE(nlohmann::ordered_json::accept(out.bytes()));
}

TEST_F(AgentRecords, EmptyFieldsAndZeroIdAreLeftOut) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  // A default message has id 0, empty strings and no lines, and every such field is left out,
  // leaving only type and time.
  write_agent_event(out, msg(chat::MessageKind::Info));
  EXPECT_EQ(out.bytes(), R"({"type":"info","time":"2026-01-02T03:04:05.123Z"})"
                         "\n");
}

TEST_F(AgentRecords, SystemRecordWithBothLanguages) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  chat::Message m = msg(chat::MessageKind::System);
  m.room = "general";
  m.text = "甲";
  m.en = "A";
  m.lines_en = {"x"};
  m.is_history = true;
  // Expected order is type, time, room, text, en, lines_en, history; absent from and id are
  // skipped without shifting the others.
  write_agent_event(out, m);
  EXPECT_EQ(out.bytes(), R"({"type":"system","time":"2026-01-02T03:04:05.123Z","room":"general",)"
                         R"("text":"甲","en":"A","lines_en":["x"],"history":true})"
                         "\n");
}

struct KindCase {
  const char* name;
  chat::MessageKind kind;
  // Sets from to the session's own nick, otherwise to "other".
  bool from_self;
  // Puts the own nick into the text, which is what a mention is matched against.
  bool names_me;
  std::string type_and_flags;  // what follows "type" up to the end, flags only
};

class AgentEventKinds : public AgentRecords, public ::testing::WithParamInterface<KindCase> {};

// Only the presence of the four flag keys is checked, in a fixed order, so the expected string
// pins both the type name and the exact flag set.
TEST_P(AgentEventKinds, TypeAndFlags) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  const KindCase& c = GetParam();
  chat::Message m = msg(c.kind);
  m.from = c.from_self ? nick(h) : "other";
  m.text = c.names_me ? "hi " + nick(h) : "hi";
  write_agent_event(out, m);
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(out.bytes());
  std::string flags = j.at("type").get<std::string>();
  for (const char* f : {"self", "mention", "history", "incoming"})
    if (j.contains(f)) flags += std::string(" ") + f;
  EXPECT_EQ(flags, c.type_and_flags);
}

// Own messages get self and never mention, even when naming the own nick. Naming the nick flags
// only chat and action, never system, info or notice. An incoming dm is always mention and
// incoming. Kind Mention yields type "mention" plus the flag without being named.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentEventKinds,
    ::testing::Values(
        KindCase{"Chat", chat::MessageKind::Chat, false, false, "chat"},
        KindCase{"ChatNamingMe", chat::MessageKind::Chat, false, true, "chat mention"},
        KindCase{"OwnChatNamingMeIsSelfOnly", chat::MessageKind::Chat, true, true, "chat self"},
        KindCase{"ActionNamingMe", chat::MessageKind::Action, false, true, "action mention"},
        KindCase{"OwnAction", chat::MessageKind::Action, true, false, "action self"},
        KindCase{"SystemNamingMe", chat::MessageKind::System, false, true, "system"},
        KindCase{"DmIn", chat::MessageKind::DmIn, false, false, "dm mention incoming"},
        KindCase{"DmOut", chat::MessageKind::DmOut, true, false, "dm self"},
        KindCase{"Info", chat::MessageKind::Info, false, true, "info"},
        KindCase{"Error", chat::MessageKind::Error, false, false, "error"},
        KindCase{"Notice", chat::MessageKind::Notice, false, true, "notice"},
        KindCase{"Mention", chat::MessageKind::Mention, false, false, "mention mention"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AgentRecords, HistoryBatchWritesNothing) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  chat::Message batch = msg(chat::MessageKind::History);
  // The batch holds a chat message, yet nothing is written, so backlog entries are not expanded
  // into records here.
  batch.backlog.push_back(std::make_shared<const chat::Message>(msg(chat::MessageKind::Chat)));
  write_agent_event(out, batch);
  EXPECT_EQ(out.bytes(), "");
}

TEST_F(AgentRecords, InvalidUtf8RecordIsNotWritten) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  chat::Message m = msg(chat::MessageKind::Chat);
  // A single bad byte drops the whole record rather than writing a partial or altered line.
  m.text = "bad \xff";
  write_agent_event(out, m);
  EXPECT_EQ(out.bytes(), "");
}

TEST_F(AgentRecords, Disconnect) {
  chat::SessionHandle h = connect("k1");
  AgentOutput out = output(h.id);
  // Built from the output's clock; text is empty at first, so the first record has only type and
  // time.
  AgentRecord r = AgentRecord::disconnect(out.now());
  write_agent_record(out, r);
  // Rewriting the same record with text set shows the text field is appended after time only when
  // non-empty.
  r.text = "再见 bye";
  write_agent_record(out, r);
  EXPECT_EQ(out.bytes(), R"({"type":"disconnect","time":"2026-01-02T03:04:05Z"})"
                         "\n"
                         R"({"type":"disconnect","time":"2026-01-02T03:04:05Z","text":"再见 bye"})"
                         "\n");
}

// ---- handle_agent_input ----

TEST_F(AgentRecords, EventsTakeTheOwnNickWithoutTheHubLockAndFollowRenames) {
  chat::SessionHandle h = connect_quiet("k1");
  AgentOutput out = output(h.id);
  chat::Message own = msg(chat::MessageKind::Chat);
  own.from = nick(h);
  own.text = "me";
  chat::Message naming = msg(chat::MessageKind::Chat);
  naming.from = "other";
  naming.text = "hi " + nick(h);
  // The two writes run inside runs_while_hub_locked, and the test requires that helper to report
  // true before checking what they wrote.
  ASSERT_TRUE(chat::runs_while_hub_locked(*hub, [&] {
    write_agent_event(out, own);
    write_agent_event(out, naming);
  }));
  EXPECT_NE(out.bytes().find(R"("text":"me","self":true})"), std::string::npos) << out.bytes();
  EXPECT_NE(out.bytes().find(R"("mention":true})"), std::string::npos) << out.bytes();

  (void)hub->input(h.id, "/nick Zoe");
  out.clear();
  write_agent_event(out, own);  // the old nick is somebody else's now
  naming.text = "hi ZOE";
  write_agent_event(out, naming);
  EXPECT_EQ(out.bytes().find("\"self\""), std::string::npos) << out.bytes();
  EXPECT_NE(out.bytes().find(R"("text":"hi ZOE","mention":true})"), std::string::npos)
      << out.bytes();
}

class AgentHandle : public AgentRecords {
 protected:
  // Two sessions are needed: me sends, and other observes what the hub delivered.
  void SetUp() override {
    AgentRecords::SetUp();
    me = connect_quiet("k1");
    other = connect_quiet("k2");
  }
  AgentStep handle(std::string_view line) {
    // Uses the hub's max_len as the split limit, as a live session would, and shares the fixture's
    // output and queue across calls.
    return handle_agent_input(out, parse_agent_line(line, hub->config().max_len), queue);
  }
  std::vector<std::string> posts_seen_by_other() {
    std::vector<std::string> texts;
    // Only Chat messages are kept, so joins and other notices sent to other do not disturb the
    // comparison.
    for (const auto& m : drain(other))
      if (m->kind == chat::MessageKind::Chat) texts.push_back(m->text);
    return texts;
  }

  chat::SessionHandle me;
  chat::SessionHandle other;
  // Holds no hub until a test assigns output(me.id); every test below does so before calling
  // handle.
  AgentOutput out{nullptr, 0};
  // Lines from JSON text wait here for the pacer instead of going to the hub.
  AgentSendQueue queue;
};

TEST_F(AgentHandle, PlainLineIsPostedAtOnce) {
  out = output(me.id);
  // A plain line goes to the hub at once, trimmed, writes no record and leaves the queue
  // untouched.
  EXPECT_EQ(handle("  hello  "), AgentStep::Continue);
  EXPECT_EQ(posts_seen_by_other(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(out.bytes(), "");
}

TEST_F(AgentHandle, QuitCommandWritesBye) {
  out = output(me.id);
  // /quit is answered with a bye record and the Quit step, which tells the caller to stop reading.
  EXPECT_EQ(handle(R"({"cmd":"/quit"})"), AgentStep::Quit);
  EXPECT_EQ(out.bytes(), R"({"type":"bye","time":"2026-01-02T03:04:05Z"})"
                         "\n");
}

TEST_F(AgentHandle, TextIsQueuedNotPosted) {
  out = output(me.id);
  // JSON text is split into lines and only queued, so other sees no post yet.
  EXPECT_EQ(handle(R"({"text":"a\nb"})"), AgentStep::Continue);
  EXPECT_EQ(queue, (AgentSendQueue{"a", "b"}));
  EXPECT_TRUE(posts_seen_by_other().empty());
}

TEST_F(AgentHandle, FullQueueDropsWithOneErrorEach) {
  out = output(me.id);
  // Thirty old lines already wait in the queue.
  for (int k = 0; k < 30; ++k) queue.push_back("old" + std::to_string(k));
  std::string text;
  // The "\\n" becomes a JSON \n, giving 40 lines, but the splitter keeps only eight (the eighth
  // with "…"). Two fit, bringing the queue to its limit of 32, and the other six are dropped, each
  // with its own error record, while the old entries stay.
  for (int k = 1; k <= 40; ++k) text += "line" + std::to_string(k) + "\\n";
  EXPECT_EQ(handle(R"({"text":")" + text + R"("})"), AgentStep::Continue);
  ASSERT_EQ(queue.size(), kAgentSendQueueLimit);
  EXPECT_EQ(queue[29], "old29");
  EXPECT_EQ(queue[30], "line1");
  EXPECT_EQ(queue[31], "line2");
  std::string expected;
  for (int k = 0; k < 6; ++k)
    expected +=
        R"({"type":"error","time":"2026-01-02T03:04:05Z","text":"发送队列已满，消息被丢弃",)"
        R"("en":"Send queue full — message dropped"})"
        "\n";
  EXPECT_EQ(out.bytes(), expected);
}

TEST_F(AgentHandle, PingWritesPong) {
  out = output(me.id);
  // A ping is answered straight away with a pong and does not touch the queue.
  EXPECT_EQ(handle(R"({"type":"ping"})"), AgentStep::Continue);
  EXPECT_EQ(out.bytes(), R"({"type":"pong","time":"2026-01-02T03:04:05Z"})"
                         "\n");
}

TEST_F(AgentHandle, BadInputWritesError) {
  out = output(me.id);
  EXPECT_EQ(handle("{"), AgentStep::Continue);
  // The reader's message is prefixed in both languages, and the record stays on one line.
  EXPECT_EQ(out.bytes(), R"({"type":"error","time":"2026-01-02T03:04:05Z",)"
                         R"("text":"输入无效：EOF while parsing an object at line 1 column 1",)"
                         R"("en":"Bad input: EOF while parsing an object at line 1 column 1"})"
                         "\n");
}

TEST_F(AgentHandle, BlankLineDoesNothing) {
  out = output(me.id);
  // A blank line is an Empty input: no record, no post.
  EXPECT_EQ(handle("   "), AgentStep::Continue);
  EXPECT_EQ(out.bytes(), "");
  EXPECT_TRUE(posts_seen_by_other().empty());
}

// ---- SendPacer ----

core::Instant at(core::Instant t0, double s) {
  // Seconds are converted with duration_cast, which truncates; negative values give instants
  // before t0.
  return t0 + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
}

TEST(SendPacer, BurstFiveRateOneSendsFourThenOneAboutEverySecond) {
  const core::Instant t0 = core::ManualClock().now();
  // The cases here fit capacity = burst minus one, floored at one: 5 gives 4, 3 gives 2, 2 and 1
  // give 1.
  SendPacer p(1.0, 5.0, t0);
  EXPECT_EQ(p.capacity(), 4);
  core::Instant now = t0;
  std::vector<double> sent;
  for (int k = 0; k < 8; ++k) {
    // Wait only if the deadline is later than now, then spend one token at that time.
    now = std::max(now, p.deadline(now));
    p.take(now);
    sent.push_back(std::chrono::duration<double>(now - t0).count());
  }
  // The 20 ms margin is not lost: its surplus token share carries over.
  const std::vector<double> expected = {0, 0, 0, 0, 1.02, 2.02, 3.02, 4.02};
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t k = 0; k < sent.size(); ++k) EXPECT_NEAR(sent[k], expected[k], 1e-6) << k;
}

TEST(SendPacer, RefillsWithElapsedTimeUpToCapacity) {
  const core::Instant t0 = core::ManualClock().now();
  SendPacer p(2.0, 3.0, t0);  // capacity 2
  p.take(t0);
  p.take(t0);
  EXPECT_EQ(p.available(t0), 0);
  // At rate 2, 0.25 s refills 0.5 tokens; fractions are kept, not rounded.
  EXPECT_DOUBLE_EQ(p.available(at(t0, 0.25)), 0.5);
  EXPECT_EQ(p.available(at(t0, 10)), 2);
  EXPECT_EQ(p.deadline(at(t0, 0.5)), at(t0, 0.5));
  // With 0.5 tokens at 0.25 s, the missing half token takes 0.25 s at rate 2, plus the 20 ms
  // margin.
  EXPECT_EQ(p.deadline(at(t0, 0.25)), at(t0, 0.25 + 0.25 + 0.02));
}

TEST(SendPacer, BurstOneGivesCapacityOne) {
  SendPacer p(1.0, 1.0, core::Instant{});
  EXPECT_EQ(p.capacity(), 1);
}

TEST(SendPacer, TinyRateIsRaisedToOneLinePer100Seconds) {
  const core::Instant t0 = core::ManualClock().now();
  SendPacer p(0.001, 5.0, t0);
  // Rates below 0.01 per second are raised to it, so one token takes 100 s and the deadline after
  // four takes is 100 s plus the margin.
  EXPECT_EQ(p.rate(), 0.01);
  for (int k = 0; k < 4; ++k) p.take(t0);
  EXPECT_EQ(p.deadline(t0), at(t0, 100.02));
}

TEST(SendPacer, NaNGivesTheFloors) {
  // NaN for either argument falls to the floors, rate 0.01 and capacity 1.
  SendPacer p(std::nan(""), std::nan(""), core::Instant{});
  EXPECT_EQ(p.rate(), 0.01);
  EXPECT_EQ(p.capacity(), 1);
}

TEST(SendPacer, ClockBeforeLastRefillCountsAsNoTime) {
  const core::Instant t0 = core::ManualClock().now();
  SendPacer p(1.0, 2.0, t0);  // capacity 1
  p.take(t0);
  // An instant before the last refill adds nothing, and taking with no token left keeps the count
  // at zero.
  EXPECT_EQ(p.available(at(t0, -5)), 0);
  p.take(t0);  // never below zero
  EXPECT_EQ(p.available(t0), 0);
}

TEST(AgentClosingDeadline, QueueLengthPlusOneOverRatePlusTwoSeconds) {
  const core::Instant t0 = core::ManualClock().now();
  // (3 + 1) / 1.0 + 2 gives 6 s; (0 + 1) / 0.5 + 2 gives 4 s.
  EXPECT_EQ(agent_closing_deadline(t0, 3, 1.0), at(t0, 6));
  EXPECT_EQ(agent_closing_deadline(t0, 0, 0.5), at(t0, 4));
}

// ---- AgentLineReader ----

std::vector<std::string> read_lines(AgentLineReader& r, std::string_view bytes) {
  std::vector<std::string> out;
  // Bytes are pushed one at a time, and push returns a line only when one is complete.
  for (const char b : bytes)
    if (auto line = r.push(b)) out.push_back(*line);
  return out;
}

TEST(AgentLineReader, LineEnds) {
  AgentLineReader r;
  // \r\n, \n and a lone \r each end a line, so "\n\r" yields "d" and then an empty line. Bytes
  // left without an ending come out of finish, and a second finish returns nothing.
  EXPECT_EQ(read_lines(r, "a\r\nb\nc\rd\n\re"), (std::vector<std::string>{"a", "b", "c", "d", ""}));
  EXPECT_EQ(r.finish(), "e");
  EXPECT_EQ(r.finish(), std::nullopt);
}

TEST(AgentLineReader, CrLfSplitAcrossFeedsIsOneLineEnd) {
  AgentLineReader r;
  // The lone \r ends the line at once; the reader remembers it across calls and swallows the \n
  // that follows.
  EXPECT_EQ(read_lines(r, "a\r"), std::vector<std::string>{"a"});
  EXPECT_TRUE(read_lines(r, "\n").empty());
}

TEST(AgentLineReader, InvalidUtf8BecomesReplacementCharacter) {
  AgentLineReader r;
  // The stray byte becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(read_lines(r,
                       "a\xff"
                       "b\n"),
            std::vector<std::string>{"a\xEF\xBF\xBD"
                                     "b"});
}

TEST(AgentLineReader, LongLineKeepsItsFirstBytes) {
  AgentLineReader r;
  const std::string line(kAgentLineLimit + 1000, 'x');
  // Bytes past kAgentLineLimit are discarded up to the line end, and the next line starts clean.
  const auto lines = read_lines(r, line + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kAgentLineLimit, 'x'));
  EXPECT_EQ(lines[1], "next");
}

}  // namespace
}  // namespace kestro::ui
