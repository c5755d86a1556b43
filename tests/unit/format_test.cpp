/*
 * Checks how messages become terminal lines: the text of each kind with colour off and on, the
 * painting of @names, time prefixes per zone and for history copies, nick matching, and which
 * messages notify. Every message built by msg() is stamped kAt, and most calls format it at kNow
 * for a view whose nick is "me". Coloured expectations are built from the same Theme styles the
 * formatter uses, so they check which slot paints which span rather than raw escape bytes. The
 * time tests feed the same message through both format_message overloads, one given the current
 * time and one given a clock, and expect the same lines.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace kestro::ui {
namespace {

using namespace std::chrono;
using chat::Message;
using chat::MessageKind;
using chat::Zone;
using Lines = std::vector<std::string>;

// Builds a UTC instant from a civil date with chrono's sys_days, so utc(2026, 7, 1, 12, 34) is
// 12:34 UTC on that day, with no time zone involved.
core::UtcTime utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return core::UtcTime(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm});
}

// kAt and kNow fall on the same UTC day, 26 minutes apart, so in the UTC view no prefix needs a
// date and every line starts "[12:34] ".
const core::UtcTime kAt = utc(2026, 7, 1, 12, 34);
const core::UtcTime kNow = utc(2026, 7, 1, 13, 0);

// text is the main text and en the English shown after " · " when it differs. An empty from means
// no sender, which is how Notice tells a system notice from an admin's.
Message msg(MessageKind kind, std::string text, std::string en = "", std::string from = "") {
  Message m = Message::make(kind, std::move(text), std::move(en), kAt);
  m.from = std::move(from);
  return m;
}

// The nick "me" decides the own-line, self-mention and notify cases below. The theme is held as a
// pointer to the object Theme::by_name returns.
FormatView view(bool colour, std::string theme = "green", Zone zone = Zone::utc()) {
  FormatView v;
  v.nick = "me";
  v.zone = zone;
  v.theme = &Theme::by_name(theme);
  v.colour = colour;
  return v;
}

// Each "字" is two columns wide, so cjk(40) is 20 ideographs filling 40 columns; an odd width
// rounds down.
std::string cjk(std::size_t columns) {  // columns / 2 ideographs
  std::string s;
  for (std::size_t i = 0; i < columns / 2; ++i) s += "字";
  return s;
}

using test::ScopedTz;

// ---- every kind, colour off ----

struct PlainCase {
  const char* name;
  Message m;
  Lines want;
};

// Applies a captureless lambda, taken as a function pointer, to a copy, so a table entry can set
// fields such as to, room or lines that msg() does not take.
Message with(Message m, void (*f)(Message&)) {
  f(m);
  return m;
}

// Width rule for the bilingual kinds: text, " · " and English together may use 78 columns. 40 + 3
// + 35 is 78, so BilingualExactly78 stays on one line; 40 + 3 + 36 is 79, so the English moves to
// its own line under an 8-space indent. System lines ignore the rule: 40 + 3 + 60 columns stay on
// one line. The » marker appears only when someone else's chat or action names the viewer, in any
// case.
std::vector<PlainCase> plain_cases() {
  const std::string zh40 = cjk(40);
  const std::string en36(36, 'e');
  const std::string en35(35, 'e');
  return {
      {"Chat", msg(MessageKind::Chat, "hello", "", "bob"), {"[12:34] <bob> hello"}},
      {"Action", msg(MessageKind::Action, "waves", "", "bob"), {"[12:34] * bob waves"}},
      {"ChatMentionsViewer",
       msg(MessageKind::Chat, "hi ME!", "", "bob"),
       {"[12:34] <bob> » hi ME!"}},
      {"ActionMentionsViewer",
       msg(MessageKind::Action, "pokes @me", "", "bob"),
       {"[12:34] * bob » pokes @me"}},
      {"OwnLineNamingSelfIsNotMarked",
       msg(MessageKind::Chat, "me me", "", "me"),
       {"[12:34] <me> me me"}},
      {"System",
       msg(MessageKind::System, "张三 加入了", "zhang joined"),
       {"[12:34] -- 张三 加入了 · zhang joined"}},
      {"SystemAlwaysOneLine",
       msg(MessageKind::System, zh40, std::string(60, 'e')),
       {"[12:34] -- " + zh40 + " · " + std::string(60, 'e')}},
      {"DmIn", msg(MessageKind::DmIn, "psst", "", "bob"), {"[12:34] [私信 DM ← bob] psst"}},
      {"DmOut",
       with(msg(MessageKind::DmOut, "psst", "", "me"), [](Message& m) { m.to = "bob"; }),
       {"[12:34] [私信 DM → bob] psst"}},
      {"Info", msg(MessageKind::Info, "好", "ok"), {"[12:34] * 好 · ok"}},
      {"Error", msg(MessageKind::Error, "不行", "no"), {"[12:34] ! 不行 · no"}},
      {"NoticeFromSystem",
       msg(MessageKind::Notice, "重启", "restart"),
       {"[12:34] 📢 [系统 System] 重启 · restart"}},
      {"NoticeFromAdmin",
       msg(MessageKind::Notice, "hi all", "", "root"),
       {"[12:34] 📢 [管理员 Admin root] hi all"}},
      {"Mention",
       with(msg(MessageKind::Mention, "hey me", "", "bob"), [](Message& m) { m.room = "tech"; }),
       {"[12:34] @ #tech <bob>  hey me  · /join tech"}},
      {"HistoryBatch", msg(MessageKind::History, "history"), {"[12:34] history"}},
      {"EnEqualToTextShownOnce", msg(MessageKind::Info, "same", "same"), {"[12:34] * same"}},
      {"BilingualExactly78",
       msg(MessageKind::Notice, zh40, en35),
       {"[12:34] 📢 [系统 System] " + zh40 + " · " + en35}},
      {"Bilingual79Splits",
       msg(MessageKind::Notice, zh40, en36),
       {"[12:34] 📢 [系统 System] " + zh40, "        " + en36}},
      {"ExtraLines",
       with(msg(MessageKind::Info, "列表", "list"),
            [](Message& m) {
              // lines_en pairs with lines by index. "b" equals its line so it is not repeated, and
              // "c" has no partner, which gives the five lines expected below.
              m.lines = {"一", "b", "c"};
              m.lines_en = {"one", "b"};
            }),
       {"[12:34] * 列表 · list", "        一", "        one", "        b", "        c"}},
      {"EnglishLineThenExtraLines",
       with(msg(MessageKind::Error, zh40, en36), [](Message& m) { m.lines = {"x"}; }),
       {"[12:34] ! " + zh40, "        " + en36, "        x"}},
  };
}

class FormatPlain : public ::testing::TestWithParam<PlainCase> {};

// Beyond the exact lines, no ESC byte may appear anywhere when colour is off.
TEST_P(FormatPlain, Lines) {
  const PlainCase& c = GetParam();
  const Lines got = format_message(view(false), c.m, kNow);
  EXPECT_EQ(got, c.want);
  for (const auto& line : got) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Format, FormatPlain, ::testing::ValuesIn(plain_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- every kind, colour on ----

struct ColourCase {
  const char* name;
  const char* theme;
  Message m;
  // The expectation is a function of the Theme because the painted spans depend on the theme named
  // in the same case.
  Lines (*want)(const Theme&);
};

// P is the dimmed "[12:34] " that starts every live coloured line. S paints text with one style
// slot of the theme.
std::string P(const Theme& t) { return t.style(StyleSlot::dim).paint("[12:34] "); }
std::string S(const Theme& t, StyleSlot s, std::string_view text) { return t.style(s).paint(text); }

// Each sender nick is painted with one palette entry; these cases fix which entry for each nick
// and theme. Another member's @name gets the mention slot, the viewer's own nick gets own_nick,
// and a line naming the viewer is painted whole in self_mention.
std::vector<ColourCase> colour_cases() {
  return {
      {"Chat", "green", msg(MessageKind::Chat, "hi @alice and @x", "", "bob"),
       [](const Theme& t) {
         // "@x" has only one character after the @, so it stays plain, as in PaintMentions.
         return Lines{P(t) + "<" + t.palette[4].paint("bob") + "> hi " +
                      S(t, StyleSlot::mention, "@alice") + " and @x"};
       }},
      {"ChatOwn", "dark", msg(MessageKind::Chat, "@bob hi", "", "me"),
       [](const Theme& t) {
         return Lines{P(t) + "<" + S(t, StyleSlot::own_nick, "me") + "> " +
                      S(t, StyleSlot::mention, "@bob") + " hi"};
       }},
      {"SelfMentionPaintedWhole", "green", msg(MessageKind::Chat, "@me look @alice", "", "bob"),
       [](const Theme& t) {
         // The self_mention span runs from the » marker through the trailing space, so no separate
         // mention paint appears inside it.
         return Lines{P(t) + "<" + t.palette[4].paint("bob") + "> " +
                      S(t, StyleSlot::self_mention, "» @me look @alice ")};
       }},
      {"Action", "light", msg(MessageKind::Action, "waves", "", "alice"),
       [](const Theme& t) { return Lines{P(t) + "* " + t.palette[9].paint("alice") + " waves"}; }},
      {"System", "dark", msg(MessageKind::System, "来了", "joined"),
       [](const Theme& t) { return Lines{P(t) + S(t, StyleSlot::dim, "-- 来了 · joined")}; }},
      {"DmIn", "green", msg(MessageKind::DmIn, "@alice psst", "", "bob"),
       [](const Theme& t) {
         // Only the DM header is painted. @alice in the body stays plain because names are not
         // painted inside direct messages.
         return Lines{P(t) + S(t, StyleSlot::dm, "[私信 DM ← bob] ") + "@alice psst"};
       }},
      {"DmOut", "green",
       with(msg(MessageKind::DmOut, "psst", "", "me"), [](Message& m) { m.to = "bob"; }),
       [](const Theme& t) {
         return Lines{P(t) + S(t, StyleSlot::dm, "[私信 DM → bob] ") + "psst"};
       }},
      {"InfoWithLines", "green",
       with(msg(MessageKind::Info, "帮助", "help"),
            [](Message& m) {
              m.lines = {"一"};
              m.lines_en = {"one"};
            }),
       [](const Theme& t) {
         return Lines{P(t) + S(t, StyleSlot::info, "* 帮助 · help"),
                      "        " + S(t, StyleSlot::info, "一"),
                      "        " + S(t, StyleSlot::dim, "one")};
       }},
      {"ErrorSplit", "dark", msg(MessageKind::Error, cjk(40), std::string(36, 'e')),
       [](const Theme& t) {
         return Lines{P(t) + S(t, StyleSlot::error, "! " + cjk(40)),
                      "        " + S(t, StyleSlot::dim, std::string(36, 'e'))};
       }},
      {"NoticeLinesUnpainted", "green",
       with(msg(MessageKind::Notice, "motd", "", ""), [](Message& m) { m.lines = {"line"}; }),
       [](const Theme& t) {
         // Extra lines of a Notice are left unpainted, unlike Info, whose extra lines take the
         // info slot and whose English lines are dim.
         return Lines{P(t) + S(t, StyleSlot::notice, "📢 [系统 System] motd"), "        line"};
       }},
      {"Mention", "green",
       with(msg(MessageKind::Mention, "hey @me", "", "bob"), [](Message& m) { m.room = "tech"; }),
       [](const Theme& t) {
         // The room and sender header takes self_mention, the body stays plain, and the /join hint
         // is dim.
         return Lines{P(t) + S(t, StyleSlot::self_mention, "@ #tech <bob> ") + " hey @me" +
                      S(t, StyleSlot::dim, "  · /join tech")};
       }},
      {"HistoryCopyIsAllDim", "green",
       with(msg(MessageKind::Chat, "hi @alice me", "", "bob"),
            [](Message& m) { m.is_history = true; }),
       [](const Theme& t) { return Lines{S(t, StyleSlot::dim, "[12:34] <bob> » hi @alice me")}; }},
      {"HistoryInfoLinesAllDim", "dark",
       with(msg(MessageKind::Info, "a", ""),
            [](Message& m) {
              m.is_history = true;
              m.lines = {"b"};
            }),
       [](const Theme& t) {
         // In a history copy every line is dim as a whole, the indent included, and no inner spans
         // are painted.
         return Lines{S(t, StyleSlot::dim, "[12:34] * a"), S(t, StyleSlot::dim, "        b")};
       }},
  };
}

class FormatColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(FormatColour, Lines) {
  const ColourCase& c = GetParam();
  const Theme& t = Theme::by_name(c.theme);
  EXPECT_EQ(format_message(view(true, c.theme), c.m, kNow), c.want(t));
}

INSTANTIATE_TEST_SUITE_P(Format, FormatColour, ::testing::ValuesIn(colour_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- @names ----

TEST(Format, PaintMentions) {
  // Name rules as the table shows them: the @ must start the text or follow punctuation or a
  // non-ASCII character, not a letter, digit, '-' or '_'. The name uses letters, CJK included,
  // plus '-' and '_'. It needs at least two characters, and only the first 16 are painted.
  const Theme& t = Theme::by_name("green");
  auto m = [&](std::string_view s) { return S(t, StyleSlot::mention, s); };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Plain", "no names", "no names"},
      {"Start", "@bob hi", m("@bob") + " hi"},
      {"OneCharIsNoName", "@a b", "@a b"},
      {"AfterLetterIsEmail", "x@bob.com", "x@bob.com"},
      {"AfterDigitOrDash", "1@bob -@bob _@bob", "1@bob -@bob _@bob"},
      {"AfterPunctuation", "(@bob)", "(" + m("@bob") + ")"},
      {"AfterNonAscii", "你好@bob", "你好" + m("@bob")},
      {"CjkName", "@张三 hi", m("@张三") + " hi"},
      {"DashAndUnderscore", "@a-b_c!", m("@a-b_c") + "!"},
      {"SeventeenthCharLeftPlain", "@" + std::string(17, 'x'), m("@" + std::string(16, 'x')) + "x"},
      {"DoubleAt", "@@bob", "@" + m("@bob")},
      {"LoneAt", "@", "@"},
  };
  for (const Case& c : cases) EXPECT_EQ(paint_mentions(c.in, t), c.want) << c.name;
}

// ---- time prefixes ----

struct TimeCase {
  const char* name;
  Zone zone;
  core::UtcTime at;
  core::UtcTime now;
  bool history;
  std::string want;  // first line, colour off
};

class FormatTime : public ::testing::TestWithParam<TimeCase> {};

// The value overload is given now directly. The clock overload, given a ManualClock set to the
// same instant, must give the same first line.
TEST_P(FormatTime, Prefix) {
  const TimeCase& c = GetParam();
  Message m = msg(MessageKind::Info, "x");
  m.time = c.at;
  m.is_history = c.history;
  EXPECT_EQ(format_message(view(false, "green", c.zone), m, c.now).front(), c.want);
  // The clock overload reads now when a history copy needs it, and gives the same lines.
  core::ManualClock clock;
  clock.set_utc(c.now);
  EXPECT_EQ(format_message(view(false, "green", c.zone), m, clock).front(), c.want);
}

// std::get throws bad_variant_access if Zone::parse does not yield a Zone, so a zone name the
// system lacks fails the test at table build time.
Zone parse(const char* s) { return std::get<Zone>(Zone::parse(s)); }

// Worked zones: +28800 s is +8 h, so 12:34 becomes 20:34, and -19800 s is -5:30, giving 07:04.
// Berlin in July is UTC+2, and Etc/GMT+5 is UTC-5 under the POSIX sign. A date appears only on
// history copies whose local day differs from the local day of now. At +8, 23:30 UTC is 07:30 on
// 07-02 and now is 09:00 on the same day, so there is no date. At +8, 12:00 UTC is 20:00 on 07-01
// while now is 04:00 on 07-02, so the date is shown.
INSTANTIATE_TEST_SUITE_P(
    Format, FormatTime,
    ::testing::Values(
        TimeCase{"Utc", Zone::utc(), kAt, kNow, false, "[12:34] * x"},
        TimeCase{"FixedEight", Zone::fixed(28800), kAt, kNow, false, "[20:34] * x"},
        TimeCase{"FixedMinusHalf", Zone::fixed(-19800), kAt, kNow, false, "[07:04] * x"},
        TimeCase{"NamedBerlin", parse("Europe/Berlin"), kAt, kNow, false, "[14:34] * x"},
        TimeCase{"NamedEtcGmtPlus5", parse("Etc/GMT+5"), kAt, kNow, false, "[07:34] * x"},
        TimeCase{"HistoryEarlierDay", Zone::utc(), utc(2026, 7, 1, 23, 30), utc(2026, 7, 2, 1, 0),
                 true, "[07-01 23:30] * x"},
        TimeCase{"LiveEarlierDayHasNoDate", Zone::utc(), utc(2026, 7, 1, 23, 30),
                 utc(2026, 7, 2, 1, 0), false, "[23:30] * x"},
        TimeCase{"HistorySameLocalDayElsewhere", Zone::fixed(28800), utc(2026, 7, 1, 23, 30),
                 utc(2026, 7, 2, 1, 0), true, "[07:30] * x"},
        TimeCase{"HistoryOtherDayOnlyInViewerZone", Zone::fixed(28800), utc(2026, 7, 1, 12, 0),
                 utc(2026, 7, 1, 20, 0), true, "[07-01 20:00] * x"},
        TimeCase{"HistorySameUtcDay", Zone::utc(), utc(2026, 7, 1, 12, 0), utc(2026, 7, 1, 20, 0),
                 true, "[12:00] * x"}),
    [](const auto& info) { return std::string(info.param.name); });

// One view formats line after line; what it remembers of the last prefix must follow the
// zone, the second and the history rule.
TEST(Format, PrefixesOfOneViewFollowZoneAndTime) {
  // The same view is reused so whatever it keeps from the last prefix is exercised. Moving to +1 h
  // must repaint 13:34, 59.999 s later is still minute 13:34, a full 60 s is 13:35, and after a
  // dated history line a live line must drop the date again.
  FormatView v = view(false);
  Message m = msg(MessageKind::Info, "x");
  const auto first = [&] { return format_message(v, m, kNow).front(); };
  EXPECT_EQ(first(), "[12:34] * x");
  EXPECT_EQ(first(), "[12:34] * x");
  v.zone = Zone::fixed(3600);
  EXPECT_EQ(first(), "[13:34] * x");
  m.time = kAt + 59s + 999ms;
  EXPECT_EQ(first(), "[13:34] * x");
  m.time = kAt + 60s;
  EXPECT_EQ(first(), "[13:35] * x");
  m.is_history = true;
  EXPECT_EQ(format_message(v, m, kNow + 24h).front(), "[07-01 13:35] * x");
  m.is_history = false;
  EXPECT_EQ(first(), "[13:35] * x");
}

TEST(Format, LocalZoneFollowsServerTz) {
  // Zone::local() follows the process TZ, so under Asia/Shanghai (+8) the 12:34 UTC stamp shows as
  // 20:34.
  ScopedTz tz("Asia/Shanghai");
  EXPECT_EQ(format_message(view(false, "green", Zone::local()), msg(MessageKind::Info, "x"), kNow)
                .front(),
            "[20:34] * x");
}

// ---- mentions_nick and should_notify ----

TEST(Format, MentionsNick) {
  struct Case {
    const char* text;
    const char* nick;
    bool want;
  };
  // The nick matches as a whole word in any case. An ASCII letter, digit, '_' or '-' beside it
  // blocks the match, as bobby, bob_1, x-bob and 1bob show. A non-ASCII neighbour does not, as
  // 你好bob and éboB show. A later clean occurrence still counts, as in xbob bob, and an empty text
  // or an empty nick never matches.
  std::vector<Case> cases = {
      {"hi Bob!", "bob", true}, {"@bob", "bob", true},     {"你好bob", "bob", true},
      {"bob", "BOB", true},     {"bobby", "bob", false},   {"bob_1", "bob", false},
      {"x-bob", "bob", false},  {"", "bob", false},        {"bob", "", false},
      {"", "", false},          {"xbob bob", "bob", true}, {"bobbob.bob", "bob", true},
      {"1bob", "bob", false},   {"ÄRGER!", "ärger", true}, {"éboB", "bob", true},
      {"bob", "bobby", false},  {"a.b", "a.b", true},      {"aaa", "aa", false},
  };
  // Lower-casing that is not byte for byte: KELVIN SIGN is k; U+0130 is i and a dot.
  cases.insert(cases.end(), {{"\u212Aate!", "kate", true},
                             {"\u212Aate!", "bob", false},
                             {"KATE", "\u212Aate", true},
                             {"\u0130STANBUL", "istanbul", false},
                             {"\u0130STANBUL", "i\u0307stanbul", true},
                             {"bob", "bøb", false},
                             {"BØB", "bøb", true},
                             {"Bob\x80", "bob", true},
                             {"\u0130stanbul", "i", true},
                             {"中\u212A", "k", true},
                             {"说 BOB。", "bob", true},
                             {"说BOBx", "bob", false}});
  // Both sides are case-folded first. So İ, which folds to i plus a combining dot, matches the
  // nick "i" because the combining dot is non-ASCII and counts as a boundary. Likewise the invalid
  // byte after Bob does not block the match.
  for (const Case& c : cases) {
    EXPECT_EQ(mentions_nick(c.text, c.nick), c.want) << '"' << c.text << "\" / " << c.nick;
  }
  // One MentionCheck through the whole table, both ways round: whatever it remembers from
  // the case before (nick, non-ASCII text) must not leak into the next answer.
  MentionCheck check;
  // Running forward and then backward means each case follows a different neighbour on the two
  // passes.
  for (const Case& c : cases) EXPECT_EQ(check(c.text, c.nick), c.want) << c.text << " / " << c.nick;
  for (auto c = cases.rbegin(); c != cases.rend(); ++c)
    EXPECT_EQ(check(c->text, c->nick), c->want) << c->text << " / " << c->nick;
}

TEST(Format, ShouldNotify) {
  struct Case {
    const char* name;
    Message m;
    bool want;
  };
  // Only live messages from someone else notify. Chat or action text must name the viewer in the
  // main text; the English alone does not count. DmIn and Mention notify on their own. Own lines,
  // history copies, and Info, Error, Notice and System lines never notify, even when they name the
  // viewer.
  const std::vector<Case> cases = {
      {"OthersChatNamingMe", msg(MessageKind::Chat, "hi me", "", "bob"), true},
      {"OthersActionNamingMe", msg(MessageKind::Action, "pokes me", "", "bob"), true},
      {"OthersChatNotNamingMe", msg(MessageKind::Chat, "hi all", "", "bob"), false},
      {"OwnChatNamingMe", msg(MessageKind::Chat, "me me", "", "me"), false},
      {"OnlyEnNamesMe", msg(MessageKind::Chat, "hi", "me", "bob"), false},
      {"HistoryCopy",
       with(msg(MessageKind::Chat, "hi me", "", "bob"), [](Message& m) { m.is_history = true; }),
       false},
      {"HistoryDm",
       with(msg(MessageKind::DmIn, "x", "", "bob"), [](Message& m) { m.is_history = true; }),
       false},
      {"DmIn", msg(MessageKind::DmIn, "x", "", "bob"), true},
      {"DmOut", msg(MessageKind::DmOut, "me", "", "me"), false},
      {"Mention", msg(MessageKind::Mention, "x", "", "bob"), true},
      {"Info", msg(MessageKind::Info, "me"), false},
      {"Error", msg(MessageKind::Error, "me"), false},
      {"Notice", msg(MessageKind::Notice, "me", "", "root"), false},
      {"System", msg(MessageKind::System, "me joined"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(should_notify(c.m, "me"), c.want) << c.name;
  const FormatView me = view(false);
  // The FormatView overload takes the nick from the view, "me" here, and must agree case by case
  // with the string overload.
  for (const Case& c : cases) EXPECT_EQ(should_notify(c.m, me), c.want) << c.name;
}

TEST(Format, ColourOffNeverEscapes) {
  // Casts every value from 0 through 9 to a MessageKind and fills every optional field, so each
  // kind's extra-line, room and recipient branches run in both live and history form.
  for (int k = 0; k <= 9; ++k) {
    Message m = msg(static_cast<MessageKind>(k), "@bob hi me", "en", "bob");
    m.lines = {"a"};
    m.lines_en = {"b"};
    m.room = "r";
    m.to = "x";
    for (bool hist : {false, true}) {
      m.is_history = hist;
      for (const auto& line : format_message(view(false, "dark"), m, kNow)) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << k << ": " << line;
      }
    }
  }
}

TEST(Format, DefaultViewUsesGreen) {
  // A default-constructed view uses the green theme, colour off and the server's local zone, which
  // is the same Zone as Zone::local().
  const FormatView v;
  EXPECT_EQ(v.theme, &Theme::by_name("green"));
  EXPECT_FALSE(v.colour);
  EXPECT_EQ(v.zone, Zone::local());
}

}  // namespace
}  // namespace kestro::ui
