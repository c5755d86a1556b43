// The command dispatcher: names and aliases, unknown names, administrator names, /help and
// its layout, /clear, /quit and /r.
#include <cctype>
#include <set>

#include "chat/commands.h"
#include "chat/help.h"
#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

class HubDispatchTest : public CommandTest {
 protected:
  // The name appears in both languages as the dispatcher reports it, lower-cased and without its
  // argument: "/NoSuch arg" expects "nosuch".
  static Expect unknown(const std::string& name) {
    return {MessageKind::Error, "没有 /" + name + " 这个命令，输入 /help 查看。",
            "Unknown command /" + name + " — try /help"};
  }
  // Scans every queued message, since a known command may queue several; a refusal of any name
  // counts.
  bool answered_unknown(SessionHandle& h, std::string_view line) {
    for (const auto& m : say(h, line))
      if (m->kind == MessageKind::Error && m->en.starts_with("Unknown command /")) return true;
    return false;
  }
};

// Eight rows (the /theme literal is split in two). Commands are padded to 30 display columns, a
// Han character counting two: "/msg <昵称 nick> <内容 text>" is 28 columns and gets two blanks.
const std::vector<std::string> kShortLines = {
    "/rooms                        有哪些房间 · list rooms",
    "/join <房间 room>             进入房间 · join a room",
    "/msg <昵称 nick> <内容 text>  私聊 · private message",
    "/nick <名字 name>             改昵称 · change nickname",
    "/who                          谁在这里 · who is here",
    "/theme                        换背景：护眼绿（默认）、黑、白 · background: green, black, "
    "white",
    "/quit                         退出 · leave",
    "/help all                     全部命令 · all commands",
};

// Text narrower than the width is padded to it; text that wide or wider gets exactly one blank, so
// "abcde" at width 5 takes 6 columns. Hangul, fullwidth, compatibility and vertical forms count
// two columns like Han, so "中a" is 3 columns and takes two blanks to reach 5; halfwidth katakana
// and emoji count one.
TEST(HelpLayoutTest, PadToWidth) {
  struct Case {
    const char* name;
    const char* text;
    std::size_t width;
    const char* padded;
  };
  const Case cases[] = {
      {"ascii", "abc", 5, "abc  "},
      {"exactly wide enough", "abcde", 5, "abcde "},
      {"wider", "abcdefg", 5, "abcdefg "},
      {"empty", "", 3, "   "},
      {"han counts two", "中a", 5, "中a  "},
      {"hangul syllable", "\uAC00", 3, "\uAC00 "},
      {"hangul jamo", "\u1100", 3, "\u1100 "},
      {"fullwidth form", "\uFF01", 4, "\uFF01  "},
      {"fullwidth sign", "\uFFE0", 3, "\uFFE0 "},
      {"cjk compatibility", "\uF900", 3, "\uF900 "},
      {"vertical forms", "\uFE30", 3, "\uFE30 "},
      {"halfwidth katakana counts one", "\uFF61", 3, "\uFF61  "},
      {"emoji counts one here", "\U0001F600", 3, "\U0001F600  "},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_to_width(c.text, c.width), c.padded) << c.name;
}

// This command is exactly 30 columns (9 + 4 + 8 + 4 + 5), so it gets the one-blank rule instead of
// padding.
TEST(HelpLayoutTest, ThirtyColumnCommandGetsOneBlank) {
  const HelpRow row{"/report <昵称 nick> <原因 why>", "举报给管理员", "report to moderators"};
  EXPECT_EQ(help_lines({&row, 1}),
            std::vector<std::string>{
                "/report <昵称 nick> <原因 why> 举报给管理员 · report to moderators"});
}

// An empty command field makes the row a heading, drawn between rules without a padded column.
TEST(HelpLayoutTest, HeadingRow) {
  const HelpRow row{"", "聊天", "chat"};
  EXPECT_EQ(help_lines({&row, 1}), std::vector<std::string>{"── 聊天 · chat ──"});
}

// Names ignore case and include the /h and /? aliases; an argument that is not a full-help
// request, or blanks only, still gives the short help.
TEST_F(HubDispatchTest, ShortHelpInAnyCase) {
  SessionHandle a = connect_quiet();
  const Expect e{MessageKind::Info, "常用命令（直接打字就是发言）",
                 "Everyday commands (just type to talk)", kShortLines};
  for (const char* line : {"/help", "/HELP", "/Help", "/h", "/?", "/help nonsense", "/help    "})
    expect_answer(a, line, e);
}

// Full help is chosen by "all", "more" or "全部" in any case and with blanks around it; an ordinary
// session gets 21 rows.
TEST_F(HubDispatchTest, FullHelp) {
  SessionHandle a = connect_quiet();
  for (const char* line : {"/help all", "/help ALL", "/help More", "/help 全部", "/h  all "}) {
    auto got = say(a, line);
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0]->kind, MessageKind::Info);
    EXPECT_EQ(got[0]->text, "全部命令");
    EXPECT_EQ(got[0]->en, "All commands");
    ASSERT_EQ(got[0]->lines.size(), 21u) << line;
    EXPECT_EQ(got[0]->lines[0], "── 聊天 · chat ──");
    EXPECT_EQ(got[0]->lines[5],
              "//text                        发送以 / 开头的文字 · send text starting with /");
    EXPECT_EQ(got[0]->lines[8],
              "/join <房间 room>  /leave     进入、离开房间 · join or leave a room");
    EXPECT_EQ(got[0]->lines[15],
              "/report <昵称 nick> <原因 why> 举报给管理员 · report to moderators");
    EXPECT_EQ(got[0]->lines[20],
              "/clear  /quit                 清屏、退出 · clear the screen, leave");
  }
}

// The same 21 rows, then an admin heading at index 21 and seven more rows, 29 in all; the /kick
// command text is 31 columns, over the width, so it takes one blank.
TEST_F(HubDispatchTest, FullHelpOfAnAdministrator) {
  SessionHandle a = named("boss", true);
  auto got = say(a, "/help all");
  ASSERT_EQ(got.size(), 1u);
  const auto& lines = got[0]->lines;
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[21], "── 管理员 · admin ──");
  EXPECT_EQ(lines[22], "/kick <昵称 nick> [原因 reason] 踢出 · kick");
  EXPECT_EQ(lines[25], "/bans  /unban <id>  /unbanall 封禁列表、解封 · list and lift bans");
  EXPECT_EQ(lines[28], "/reports                      查看举报 · view reports");
}

// The reported name runs to the first ASCII space and is lower-cased: a tab or an ideographic
// space stays inside it, a known command as its prefix does not match, and Han text is echoed as
// typed.
TEST_F(HubDispatchTest, UnknownNames) {
  SessionHandle a = connect_quiet();
  struct Case {
    const char* line;
    const char* name;
  };
  const Case cases[] = {
      {"/nosuch", "nosuch"},
      {"/NoSuch arg", "nosuch"},
      {"/helpmenow", "helpmenow"},  // 9 bytes, not a command
      {"/whoamiyes", "whoamiyes"},  // 10 bytes
      {"/help\tall", "help\tall"},  // only an ASCII space splits
      {"/help\u3000all", "help\u3000all"},
      {"/名字", "名字"},
  };
  for (const Case& c : cases) expect_answer(a, c.line, unknown(c.name));
  // An unknown name neither quits nor clears; this checks the result of the last case.
  EXPECT_EQ(last_result, (InputResult{}));
}

// Eleven administrator names, upper-cased and given an argument, get from an ordinary session the
// same refusal as a name that does not exist; the administrator's bare command is not refused that
// way.
TEST_F(HubDispatchTest, AdministratorNamesAreUnknownToOthers) {
  SessionHandle a = connect_quiet();
  SessionHandle boss = named("boss", true);
  drain(a);  // boss's arrival line
  for (const char* name : {"kick", "mute", "unmute", "ban", "unban", "unbanall", "bans", "topic",
                           "reports", "broadcast", "announce"}) {
    std::string upper = std::string("/") + name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expect_answer(a, upper + " someone", unknown(name));
    EXPECT_FALSE(answered_unknown(boss, std::string("/") + name)) << name;
    drain(a);  // what an administrator command told the room
  }
}

// All 47 names open to everyone, aliases included, must avoid the unknown-name refusal.
TEST_F(HubDispatchTest, EveryNameIsKnown) {
  SessionHandle a = named("alice");
  for (const char* name :
       {"help",    "h",      "?",      "msg",   "m",        "w",       "dm",     "tell",
        "r",       "reply",  "me",     "nick",  "name",     "join",    "j",      "leave",
        "part",    "lobby",  "rooms",  "list",  "who",      "users",   "names",  "whoami",
        "create",  "new",    "ignore", "block", "unignore", "unblock", "report", "forget",
        "privacy", "policy", "tz",     "time",  "bell",     "theme",   "bg",     "color",
        "colour",  "clear",  "cls",    "quit",  "q",        "exit",    "bye"}) {
    clock.advance(std::chrono::seconds(5));  // keep /create and /me clear of the flood rule
    EXPECT_FALSE(answered_unknown(a, std::string("/") + name)) << name;
  }
}

// A name in two entries, or one the length cut-off or lower-casing can never reach,
// would silently shadow or lose a command.
TEST(CommandTable, EveryNameIsReachableAndBelongsToOneEntry) {
  std::set<std::string_view> seen;
  for (const Command& c : commands()) {
    for (std::string_view n : c.names) {
      if (n.empty()) continue;
      // A name over 9 bytes or not already lower case could never be found from typed input, so
      // the table may not hold one.
      EXPECT_LE(n.size(), 9u) << n;
      EXPECT_EQ(core::to_lower(n), n);
      EXPECT_TRUE(seen.insert(n).second) << n << " twice";
      // Lookup must return this very entry, so no other entry shadows the name.
      EXPECT_EQ(find_command(n), &c) << n;
    }
    // An entry with an empty first name only adds a help row, so it must carry no handler and no
    // completion.
    if (c.names[0].empty()) {  // a help row only
      EXPECT_EQ(c.run, nullptr);
      EXPECT_EQ(c.completion, Completion::None);
    }
  }
  EXPECT_EQ(seen.size(), 58u);  // 47 for everyone, 11 for administrators
}

// Clear and quit names queue nothing and set only their own flag, whatever argument follows ("/cls
// now", "/bye bye").
TEST_F(HubDispatchTest, ClearAndQuitFlags) {
  SessionHandle a = connect_quiet();
  for (const char* line : {"/clear", "/CLS", "/cls now"}) {
    EXPECT_TRUE(say(a, line).empty());
    EXPECT_EQ(last_result, (InputResult{.quit = false, .clear = true})) << line;
  }
  for (const char* line : {"/quit", "/q", "/Exit", "/bye bye"}) {
    EXPECT_TRUE(say(a, line).empty());
    EXPECT_EQ(last_result, (InputResult{.quit = true, .clear = false})) << line;
  }
  // A later ordinary command returns the default result, so the flags do not carry over.
  say(a, "/whoami");
  EXPECT_EQ(last_result, (InputResult{}));
}

// With nobody to reply to, both reply names refuse alike, with or without text.
TEST_F(HubDispatchTest, ReplyBeforeAnyPrivateMessage) {
  SessionHandle a = connect_quiet();
  const Expect e{MessageKind::Error, "还没有人私信你。", "Nobody has messaged you yet."};
  expect_answer(a, "/r hello", e);
  expect_answer(a, "/reply", e);
}

// The name ignores case and the action text is trimmed at both ends.
TEST_F(HubDispatchTest, MeTakesTheTrimmedArgument) {
  SessionHandle a = named("alice");
  auto got = say(a, "/ME   waves  ");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind, MessageKind::Action);
  EXPECT_EQ(got[0]->text, "waves");
}

}  // namespace
}  // namespace kestro::chat

namespace kestro::chat {
namespace {

// The argument splitting of the forwarding commands, seen through the commands they reach.
class HubForwardingTest : public HubDispatchTest {
 protected:
  // Bob's arrival queues a line for alice; draining it leaves each test only what it causes.
  void SetUp() override {
    HubDispatchTest::SetUp();
    alice = named("alice");
    bob = named("bob");
    drain(alice);
  }
  // The texts of one kind queued for a session.
  std::vector<std::string> texts(SessionHandle& h, MessageKind kind) {
    std::vector<std::string> out;
    for (const auto& m : drain(h))
      if (m->kind == kind) out.push_back(m->text);
    return out;
  }
  SessionHandle alice, bob;
};

// Any number of leading @ signs is stripped and the target's case is ignored; the text is trimmed
// at the ends but keeps its inner blanks.
TEST_F(HubForwardingTest, MsgTargetLosesLeadingAts) {
  // Different texts: a third copy in a row would meet the repetition rule.
  struct Case {
    const char* line;
    const char* text;
  };
  for (const Case& c : {Case{"/msg bob hi  there ", "hi  there"}, Case{"/M @bob two", "two"},
                        Case{"/tell @@@BOB three", "three"}}) {
    say(alice, c.line);
    EXPECT_EQ(texts(bob, MessageKind::DmIn), std::vector<std::string>{c.text}) << c.line;
  }
}

// The message command itself refuses a target without text, as one Error, and bob gets nothing.
TEST_F(HubForwardingTest, MsgWithoutTextIsRefusedByTheCommand) {
  auto got = say(alice, "/dm @bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind, MessageKind::Error);
  EXPECT_TRUE(drain(bob).empty());
}

// bob's last incoming private message came from alice, so both reply names send to her with the
// text trimmed.
TEST_F(HubForwardingTest, ReplyGoesToTheLastSender) {
  say(alice, "/msg bob ping");
  drain(bob);
  say(bob, "/r   pong  ");
  EXPECT_EQ(texts(alice, MessageKind::DmIn), std::vector<std::string>{"pong"});
  clock.advance(std::chrono::seconds(5));
  say(bob, "/REPLY again");
  EXPECT_EQ(texts(alice, MessageKind::DmIn), std::vector<std::string>{"again"});
}

// Comparing the English replies: /names and /users answer like /who, /name like /nick, and /name
// differs from /names, so names are not matched by prefix.
TEST_F(HubForwardingTest, NameAndNamesAreDifferentCommands) {
  auto as_text = [&](std::string_view line) {
    std::vector<std::string> out;
    for (const auto& m : say(alice, line)) out.push_back(m->en);
    return out;
  };
  EXPECT_EQ(as_text("/names"), as_text("/who"));
  EXPECT_EQ(as_text("/users"), as_text("/who"));
  EXPECT_EQ(as_text("/name"), as_text("/nick"));
  EXPECT_NE(as_text("/name"), as_text("/names"));
}

// The report target loses its @ signs and extra blanks and one report is stored; /block and
// /UNBLOCK reach ignore and unignore, keyed by session id.
TEST_F(HubForwardingTest, ReportAndIgnoreForwarding) {
  say(alice, "/report @@bob   spamming the room");
  state([](HubState& st) { EXPECT_EQ(st.reports.size(), 1u); });
  drain(alice);
  say(alice, "/block @bob");
  EXPECT_TRUE(session(alice).ignored.contains(bob.id));
  say(alice, "/UNBLOCK bob");
  EXPECT_FALSE(session(alice).ignored.contains(bob.id));
}

}  // namespace
}  // namespace kestro::chat
