// Personal commands: private messages, /who, /nick, /ignore, /report, /forget, /bell and
// /theme, typed as lines through Hub::input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chat/personal.h"
#include "core/unicode.h"
#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

using namespace std::chrono_literals;

// Builds the expected direct-message record from a time, sender, target, text and kind, for
// comparison with what a session received.
Message direct(core::UtcTime t, const std::string& from, const std::string& to,
               const std::string& text, MessageKind kind) {
  return Message::direct(t, from, to, text, kind);
}

// Fixture with two sessions on distinct keys. Bob is given a capital letter so tests can check
// that nick lookup ignores case while replies keep the stored spelling.
class PersonalTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    alice = connect_quiet(key(1));
    bob = connect_quiet(key(2));
    set_nick(alice, "alice");
    set_nick(bob, "Bob");
    drain(alice);  // bob's arrival
  }
  SessionHandle alice, bob;
};

// ---- /msg ----

TEST_F(PersonalTest, MsgFindsTargetInAnyCaseAndUsesItsOwnSpelling) {
  // The target is found regardless of case, but both records carry the stored spelling "Bob".
  // Inner double spaces in the text are kept and the trailing space is dropped. The receiver's
  // last_dm_from is set to the sender's nick.
  type(alice, "/msg BOB hello  there ");
  const auto t = clock.utc_now();
  expect_only(bob, direct(t, "alice", "Bob", "hello  there", MessageKind::DmIn));
  expect_only(alice, direct(t, "alice", "Bob", "hello  there", MessageKind::DmOut));
  EXPECT_EQ(session(bob).last_dm_from, "alice");
}

// Any number of leading @ signs is stripped and the case is ignored. A successful /msg makes input
// return a default InputResult.
TEST_F(PersonalTest, TypedMsgStripsLeadingAtSigns) {
  for (std::string target : {"@bob", "@@BOB", "Bob"}) {
    const std::string text = "hi " + target;
    EXPECT_EQ(hub->input(alice.id, "/msg " + target + " " + text), InputResult{});
    const auto t = clock.utc_now();
    expect_only(bob, direct(t, "alice", "Bob", text, MessageKind::DmIn));
    expect_only(alice, direct(t, "alice", "Bob", text, MessageKind::DmOut));
  }
}

TEST_F(PersonalTest, MsgToOfflineNickQuotesTheNameAsTyped) {
  // An unknown target is quoted as typed, with its inner double quote escaped by a backslash, in
  // both languages.
  type(alice, "/msg ca\"rol hi");
  expect_only(alice, server(MessageKind::Error, "\"ca\\\"rol\" 不在线。",
                            "No user named \"ca\\\"rol\" online."));
  expect_nothing(bob);
}

TEST_F(PersonalTest, MsgWithoutTextOrTargetAnswersUsage) {
  // No text, text of refused characters only, and a target that is all "@".
  for (const char* line : {"/msg Bob", "/msg Bob \x01\x02 ", "/msg @ hi"}) {
    // Each form gets the same usage error. Text made only of control characters is cleaned to
    // nothing, and an all-@ target is stripped to an empty nick.
    type(alice, line);
    expect_only(alice, server(MessageKind::Error, "用法：/msg <昵称> <内容>",
                              "Usage: /msg <nick> <message>"));
  }
  expect_nothing(bob);
}

// Nick matching ignores case, so "Alice" is the sender herself and the message is refused.
TEST_F(PersonalTest, MsgToOneselfIsRefused) {
  type(alice, "/msg Alice hi");
  expect_only(alice, server(MessageKind::Error, "在跟自己说话？😄", "Talking to yourself? 😄"));
}

// Checks run in this order: target online, then mute, then flood. Taking the bucket's whole
// current level empties it, so the flood rule would also refuse; strikes staying at 0 shows it was
// never reached. 120 s of mute is shown as 2m0s.
TEST_F(PersonalTest, MutedSenderGetsTheMuteNoticeBeforeTheFloodRule) {
  session(alice).muted_until = clock.now() + 120s;
  core::TokenBucket& flood = session(alice).flood;  // emptied: the flood rule would refuse too
  ASSERT_TRUE(flood.try_take(flood.level(clock.now()), clock.now()));
  type(alice, "/msg bob hi");
  expect_only(alice, server(MessageKind::Error, "你正在禁言中，还剩 2m0s。",
                            "You are muted for 2m0s more."));
  EXPECT_EQ(session(alice).strikes, 0u);  // the flood rule was never asked
  expect_nothing(bob);

  // An offline target is answered before the mute is looked at.
  type(alice, "/msg nobody hi");
  expect_only(
      alice, server(MessageKind::Error, "\"nobody\" 不在线。", "No user named \"nobody\" online."));
}

// The repeat rule ignores case. "same" and "SAME" are both delivered as two distinct sends, and
// the third send of the same words is refused without reaching bob.
TEST_F(PersonalTest, ThirdIdenticalMessageIsRefusedByTheRepeatRule) {
  type(alice, "/msg bob same");
  type(alice, "/msg bob SAME");
  EXPECT_EQ(drain(bob).size(), 2u);
  EXPECT_EQ(drain(alice).size(), 2u);
  type(alice, "/msg bob same");
  expect_only(alice, server(MessageKind::Error, "请勿重复发送同一条消息。",
                            "Don't repeat the same message."));
  expect_nothing(bob);
}

// Ignoring is invisible to the sender: alice still gets her DmOut echo while bob receives nothing.
// bob's last_dm_from stays "carol", so an ignored message does not change his reply target.
TEST_F(PersonalTest, IgnoredSenderSeesItsEchoAndTargetGetsNothing) {
  SessionHandle carol = connect_quiet(key(3));
  set_nick(carol, "carol");
  drain(alice);
  type(carol, "/msg bob first");
  drain(bob);
  drain(carol);
  session(bob).ignored.insert(alice.id);

  type(alice, "/msg bob psst");
  expect_only(alice, direct(clock.utc_now(), "alice", "Bob", "psst", MessageKind::DmOut));
  expect_nothing(bob);
  EXPECT_EQ(session(bob).last_dm_from, "carol");
}

// With max_len 5 the escape byte is removed, but the printable rest of the sequence stays. The
// cleaned text is then cut to its first five characters, giving "[2Jab".
TEST_F(PersonalTest, MessageTextIsCleanedAndCappedAtMaxLen) {
  ChatConfig c = small_config();
  c.max_len = 5;
  make_hub(c);
  alice = connect_quiet(key(1));
  bob = connect_quiet(key(2));
  set_nick(alice, "alice");
  set_nick(bob, "bob");
  drain(alice);
  type(alice, "/msg bob \x1b[2Jabcdefgh");
  EXPECT_EQ(only(bob).text, "[2Jab");
}

// ---- /who ----

class WhoTest : public CommandTest {
 protected:
  // Raises the client, per-key and connection-rate limits to 200 so that 121 sessions on distinct
  // keys can connect in one test.
  void SetUp() override {
    ChatConfig c;
    c.max_clients = 200;
    c.max_per_ip = 200;
    c.conn_per_min = 200;
    make_hub(c);
  }
};

// /who sorts by lower-cased code points. "alpha" < "bob" < "zed" < "émile", because é is U+00E9,
// above every ASCII letter. Each name line starts with two spaces and names are separated by two
// spaces.
TEST_F(WhoTest, SortsByLowerCasedCodePoints) {
  std::vector<SessionHandle> hs;
  for (const char* n : {"Zed", "émile", "alpha", "Bob"}) {
    hs.push_back(connect_quiet(key(static_cast<int>(hs.size()))));
    set_nick(hs.back(), n);
  }
  drain(hs[0]);
  type(hs[0], "/who");
  expect_only(hs[0], server(MessageKind::Info, "#general 里有 4 人 · 共 4 人在线",
                            "4 in #general · 4 online total", {"  alpha  Bob  Zed  émile"}));
}

// Numbers are zero-padded to three digits, so sorted order equals numeric order. Odd-numbered
// nicks are capitalised to show that case is ignored. The first 120 names appear six per line on
// 20 lines, and the rest are counted in a "… +1" tail. With exactly 120 online there is no tail
// line.
TEST_F(WhoTest, ShowsTheFirst120AndCountsTheRest) {
  std::vector<SessionHandle> hs;
  for (int i = 0; i < 121; ++i) {
    hs.push_back(connect(key(i)));
    // Mixed case: sorting must ignore it.
    set_nick(hs.back(), (i % 2 ? "User" : "user") +
                            std::string(i < 10    ? "00"
                                        : i < 100 ? "0"
                                                  : "") +
                            std::to_string(i));
  }
  // Rebuilds the nick given to session i above: the same capitalisation rule and zero-padding to
  // three digits.
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return (i % 2 ? "User" : "user") + std::string(3 - n.size(), '0') + n;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 120; i += 6) {
    std::string line = "  " + name(i);
    for (int j = i + 1; j < i + 6; ++j) line += "  " + name(j);
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 20u);

  drain(hs[5]);
  type(hs[5], "/who");
  auto with_more = lines;
  with_more.push_back("  … +1");
  expect_only(hs[5], server(MessageKind::Info, "#general 里有 121 人 · 共 121 人在线",
                            "121 in #general · 121 online total", with_more));

  hub->leave(hs[120].id);
  drain(hs[5]);
  type(hs[5], "/who");
  expect_only(hs[5], server(MessageKind::Info, "#general 里有 120 人 · 共 120 人在线",
                            "120 in #general · 120 online total", lines));
}

// ---- nick rules ----

TEST(NickRules, Validity) {
  // Valid nicks are 2–16 code points, not bytes: "张三" is six bytes but two characters. Letters may
  // be non-Latin and digits may be Arabic-Indic; underscore and dash are allowed. Blanks,
  // punctuation, emoji, combining marks, ill-formed UTF-8 and the empty string are refused.
  struct Case {
    const char* name;
    std::string nick;
    bool valid;
  } cases[] = {
      {"two letters", "ab", true},
      {"one letter", "a", false},
      {"sixteen", "abcdefghijklmnop", true},
      {"seventeen", "abcdefghijklmnopq", false},
      {"chinese", "张三", true},
      {"underscore and dash", "a_b-c", true},
      {"digits", "42", true},
      {"arabic-indic digits", "١٢", true},
      {"blank inside", "ab cd", false},
      {"punctuation", "a.b", false},
      {"emoji", "ab😀", false},
      {"combining mark", "e\u0301e", false},
      {"ill-formed", "ab\xff", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_nick(c.nick), c.valid) << c.name;
}

// Reserved names match whole words in any case. Longer words that merely contain one, and the
// empty string, are not reserved.
TEST(NickRules, ReservedInAnyCase) {
  for (const char* n : {"you", "MOD", "Root", "ADMIN", "guest", "Plain", "system", "SERVER",
                        "Moderator", "anonymous", "Administrator"})
    EXPECT_TRUE(is_reserved_nick(n)) << n;
  for (const char* n : {"admins", "anonymous_1234", "bob", ""})
    EXPECT_FALSE(is_reserved_nick(n)) << n;
}

// ---- /nick ----

class NickTest : public PersonalTest {};

TEST_F(NickTest, EmptyArgumentShowsTheCurrentNick) {
  // Spaces and the BEL byte clean away to an empty argument, so the reply shows the current nick
  // with a usage hint instead of renaming.
  type(alice, "/nick   \x07 ");
  expect_only(alice, server(MessageKind::Info, "你现在叫 alice。用法：/nick <新名字>",
                            "You are alice. Usage: /nick <new name>"));
}

// Every invalid form gets the same error. last_rename stays unset, so a refused attempt does not
// start the cool-down.
TEST_F(NickTest, InvalidNamesAnswerTheValidityError) {
  for (const char* n : {"abcdefghijklmnopq", "ab cd", "x", "a!b"}) {
    type(alice, std::string("/nick ") + n);
    expect_only(alice,
                server(MessageKind::Error, "昵称要 2–16 个字，可用中文、字母、数字、_ 和 -。",
                       "Nicknames are 2–16 letters, digits, _ or -."));
  }
  EXPECT_FALSE(session(alice).last_rename.has_value());
}

// The reserved-name check applies only to ordinary users. The second argument of connect_quiet
// makes the session an administrator, and that rename goes through.
TEST_F(NickTest, ReservedNameInCapitalsIsRefusedToUsersButNotAdmins) {
  type(alice, "/nick ADMIN");
  expect_only(alice, server(MessageKind::Error, "\"ADMIN\" 是保留名字，换一个吧。",
                            "\"ADMIN\" is reserved."));
  SessionHandle root = connect_quiet(key(9), true);
  type(root, "/nick ADMIN");
  EXPECT_EQ(nick(root), "ADMIN");
}

// Retyping the same nick is silent and starts no cool-down. A change of case is a real rename: the
// room gets a System line, nick_index stays keyed by the lower-cased form for the same id, and
// last_rename is set.
TEST_F(NickTest, SameLettersIsANoOpButACaseChangeRenames) {
  type(alice, "/nick alice");
  expect_nothing(alice);
  EXPECT_FALSE(session(alice).last_rename.has_value());

  type(alice, "/nick Alice");
  const auto line = only(alice);
  EXPECT_EQ(line.kind, MessageKind::System);
  EXPECT_EQ(line.room, "general");
  EXPECT_EQ(line.text, "alice 改名为 Alice");
  EXPECT_EQ(line.en, "renamed");
  EXPECT_EQ(only(bob).text, "alice 改名为 Alice");
  EXPECT_EQ(nick(alice), "Alice");
  state([&](HubState& st) {
    ASSERT_TRUE(st.nick_index.contains("alice"));
    EXPECT_EQ(st.nick_index.at("alice"), alice.id);
  });
  EXPECT_EQ(session(alice).last_rename, clock.now());

  // The case change started the cool-down: exactly 20 s left shows 21.
  type(alice, "/nick ALICE");
  EXPECT_EQ(only(alice).en, "Wait 21s before changing nick again.");
}

// An online nick counts as taken whatever case it is typed in.
TEST_F(NickTest, NickOfAnotherOnlineSessionIsTakenInAnyCase) {
  type(alice, "/nick bob");
  expect_only(alice, server(MessageKind::Error, "\"bob\" 已经有人用了。", "\"bob\" is taken."));
}

// After its owner leaves, a nick is held for the owner's key, so another key is told it is taken.
// An administrator passes the hold, and taking the nick removes the hold entry.
TEST_F(NickTest, HeldNickIsTakenForOtherAddressesOnly) {
  SessionHandle owner = connect_quiet(key(5));
  type(owner, "/nick keeper");
  hub->leave(owner.id);
  drain(alice);

  type(alice, "/nick Keeper");  // another address
  expect_only(alice,
              server(MessageKind::Error, "\"Keeper\" 已经有人用了。", "\"Keeper\" is taken."));

  SessionHandle admin = connect_quiet(key(6), true);
  type(admin, "/nick keeper");
  EXPECT_EQ(nick(admin), "keeper");
  state([&](HubState& st) { EXPECT_FALSE(st.nick_holds.contains("keeper")); });
}

TEST_F(NickTest, CaseChangeOfANickHeldForAnotherAddressIsTaken) {
  // A generated nick can equal one another address chose and left behind.
  state([&](HubState& st) {
    // Holds "alice" for key(9) for one more second. alice is on key(1), so even a case change of
    // her own nick is refused.
    st.nick_holds.insert_or_assign("alice", NickHold{key(9), clock.now() + 1s});
  });
  type(alice, "/nick Alice");
  expect_only(alice, server(MessageKind::Error, "\"Alice\" 已经有人用了。", "\"Alice\" is taken."));
}

// A reconnect on the same key may take its held nick back, and the hold entry is removed.
TEST_F(NickTest, SameAddressTakesItsHeldNickBack) {
  SessionHandle owner = connect_quiet(key(5));
  type(owner, "/nick keeper");
  hub->leave(owner.id);
  SessionHandle again = connect_quiet(key(5));
  type(again, "/nick keeper");
  EXPECT_EQ(nick(again), "keeper");
  state([&](HubState& st) { EXPECT_FALSE(st.nick_holds.contains("keeper")); });
}

TEST_F(NickTest, HeldNickIsFreeOnceTheHoldEnds) {
  SessionHandle owner = connect_quiet(key(5));
  type(owner, "/nick keeper");
  hub->leave(owner.id);
  clock.advance(hub->config().nick_hold);  // until is reached: no longer held
  type(alice, "/nick keeper");
  EXPECT_EQ(nick(alice), "keeper");
}

TEST_F(NickTest, CooldownShowsWholeSecondsPlusOne) {
  type(alice, "/nick first");
  drain(alice);
  struct Step {
    core::Duration advance;
    const char* zh;
    const char* en;
  } steps[] = {
      {800ms, "请过 20 秒再改名。", "Wait 20s before changing nick again."},   // 19.2 s left
      {9700ms, "请过 10 秒再改名。", "Wait 10s before changing nick again."},  // 9.5 s left
      {4500ms, "请过 6 秒再改名。", "Wait 6s before changing nick again."},    // exactly 5 s left
  };
  // The total time passed is 0.8 s, 10.5 s and 15 s, leaving 19.2 s, 9.5 s and 5 s of the 20 s
  // cool-down. The shown seconds are the whole seconds left plus one.
  for (const Step& s : steps) {
    clock.advance(s.advance);
    type(alice, "/nick second");
    expect_only(alice, server(MessageKind::Error, s.zh, s.en));
  }
  clock.advance(5s);  // exactly the cool-down since the rename
  type(alice, "/nick second");
  EXPECT_EQ(nick(alice), "second");
}

// Administrators skip the cool-down, so two renames in a row both take effect.
TEST_F(NickTest, AdministratorIsNeverDelayed) {
  SessionHandle root = connect_quiet(key(9), true);
  type(root, "/nick one");
  type(root, "/nick two");
  EXPECT_EQ(nick(root), "two");
}

// A muted session cannot rename. 30 s left is shown as "30s", while 120 s is shown as "2m0s"
// earlier.
TEST_F(NickTest, MutedSessionCannotRename) {
  session(alice).muted_until = clock.now() + 30s;
  type(alice, "/nick quiet");
  expect_only(
      alice, server(MessageKind::Error, "你正在禁言中，还剩 30s。", "You are muted for 30s more."));
  EXPECT_EQ(nick(alice), "alice");
}

// A rename updates last_dm_from for bob, who had a message from alice. nick_index drops the old
// lower-cased key and adds the new one, so replies reach the renamed session.
TEST_F(NickTest, ReplyAfterARenameReachesTheNewNick) {
  type(alice, "/msg bob hi bob");
  drain(bob);
  type(alice, "/nick Alicia");
  drain(alice);
  drain(bob);
  EXPECT_EQ(session(bob).last_dm_from, "Alicia");
  // What /r does: the last sender as target.
  type(bob, "/msg " + session(bob).last_dm_from + " hi again");
  expect_only(alice, direct(clock.utc_now(), "Bob", "Alicia", "hi again", MessageKind::DmIn));
  state([&](HubState& st) {
    EXPECT_FALSE(st.nick_index.contains("alice"));
    EXPECT_EQ(st.nick_index.at("alicia"), alice.id);
  });

  // The same through the typed /r.
  EXPECT_EQ(hub->input(bob.id, "/r typed reply"), InputResult{});
  expect_only(alice, direct(clock.utc_now(), "Bob", "Alicia", "typed reply", MessageKind::DmIn));
  // The reply itself sets alice's reply target to bob's stored spelling.
  EXPECT_EQ(session(alice).last_dm_from, "Bob");
}

// ---- /ignore ----

TEST_F(PersonalTest, IgnoreAndUnignore) {
  // /ignore strips @ signs and surrounding spaces and ignores case. It stores the target's session
  // id, not the nick. /unignore gives the same answer whether or not the target was ignored.
  type(alice, "/ignore  @@BOB ");
  expect_only(alice, server(MessageKind::Info, "已屏蔽 Bob，看不到对方的消息（对方重连后失效）。",
                            "Ignoring Bob — you won't see their messages (until they reconnect)."));
  EXPECT_TRUE(session(alice).ignored.contains(bob.id));

  type(alice, "/unignore bob");
  expect_only(alice, server(MessageKind::Info, "已取消屏蔽 Bob。", "No longer ignoring Bob."));
  EXPECT_FALSE(session(alice).ignored.contains(bob.id));
  // Unignoring someone not ignored answers the same.
  type(alice, "/unignore bob");
  expect_only(alice, server(MessageKind::Info, "已取消屏蔽 Bob。", "No longer ignoring Bob."));
}

// Both /ignore and /unignore refuse the sender's own nick, in any case.
TEST_F(PersonalTest, IgnoringOneselfIsRefusedBothWays) {
  for (bool on : {true, false}) {
    type(alice, on ? "/ignore ALICE" : "/unignore ALICE");
    expect_only(alice, server(MessageKind::Error, "不能屏蔽自己。", "You can't ignore yourself."));
  }
}

TEST_F(PersonalTest, IgnoreOfflineNameIsQuoted) {
  // The offline name is quoted with its @ removed.
  type(alice, "/ignore @ghost");
  expect_only(alice,
              server(MessageKind::Error, "\"ghost\" 不在线。", "No user named \"ghost\" online."));
}

// With nothing ignored, /ignore answers with a usage hint. The list skips ignored ids whose
// session has gone and sorts nicks by bytes, so "Bob" comes before "zed". /unignore with a blank
// argument shows the same list.
TEST_F(PersonalTest, IgnoreListShowsConnectedNicksByBytes) {
  type(alice, "/ignore");
  expect_only(alice, server(MessageKind::Info, "你没有屏蔽任何人。用法：/ignore <昵称>",
                            "You aren't ignoring anyone. Usage: /ignore <nick>"));
  SessionHandle zed = connect_quiet(key(3));
  set_nick(zed, "zed");
  SessionHandle gone = connect_quiet(key(4));
  for (const auto* h : {&zed, &bob, &gone}) session(alice).ignored.insert(h->id);
  hub->leave(gone.id);
  drain(alice);
  type(alice, "/unignore   ");
  expect_only(alice, server(MessageKind::Info, "已屏蔽：Bob, zed", "Ignoring: Bob, zed"));
}

// ---- /report ----

TEST_F(PersonalTest, ReportWithoutAdministratorsIsKept) {
  // With no administrator online the report is stored in st.reports. The line holds a timestamp
  // from the test clock, the reporter, the target's stored spelling, the target's current room and
  // the reason with BEL cleaned out and trimmed.
  type(alice, "/report BOB   spam\x07 ");
  expect_only(alice, server(MessageKind::Info, "已记录，管理员上线后可见。",
                            "Report saved; no moderator is online right now."));
  state([&](HubState& st) {
    ASSERT_EQ(st.reports.size(), 1u);
    EXPECT_EQ(st.reports.front(), "[01-02 03:04Z] alice reported Bob in #general: spam");
  });
}

// Every online administrator gets a Notice holding the report line, and the reporter is told how
// many were reached. The room is the target's room, here a private one shown with its lock label.
// An empty reason leaves the line ending in ": ".
TEST_F(PersonalTest, ReportGoesToEveryAdministrator) {
  SessionHandle root1 = connect_quiet(key(7), true);
  SessionHandle root2 = connect_quiet(key(8), true);
  drain(alice);
  HubTestPeer::create_private(*hub, bob.id, "p-abc");
  for (auto* h : {&alice, &root1, &root2}) drain(*h);
  type(alice, "/report bob");
  const std::string line = "[01-02 03:04Z] alice reported Bob in 🔒p-abc: ";
  for (auto* h : {&root1, &root2})
    expect_only(*h, server(MessageKind::Notice, "举报", "Report", {line}));
  expect_only(alice,
              server(MessageKind::Info, "已通知 2 位管理员。", "Report sent to 2 moderator(s)."));
}

TEST_F(PersonalTest, ReportNeedsAnOnlineTarget) {
  // An all-@ target, an offline target and a missing argument all get the same usage error, and
  // nothing is stored.
  for (const char* line : {"/report @ why", "/report ghost why", "/report"}) {
    type(alice, line);
    expect_only(alice, server(MessageKind::Error, "用法：/report <昵称> <原因>（对方须在线）",
                              "Usage: /report <nick> <reason> (user must be online)"));
  }
  state([&](HubState& st) { EXPECT_TRUE(st.reports.empty()); });
}

TEST_F(PersonalTest, ReportCostsThreeFloodTokens) {
  type(alice, "/report bob a");  // 5 -> 2 tokens
  drain(alice);
  // The test clock has not moved, so only 2 tokens remain. This report needs 3 and is refused by
  // the flood rule, leaving one stored report.
  type(alice, "/report bob b");
  expect_only(alice, server(MessageKind::Error, "发送太快了，慢一点。",
                            "Slow down — you're sending too fast."));
  state([&](HubState& st) { EXPECT_EQ(st.reports.size(), 1u); });
}

// The report store keeps the newest 50. The 51st drops r1, so the front becomes r2.
TEST_F(PersonalTest, The51stReportDropsTheOldest) {
  SessionHandle root = connect_quiet(key(7), true);  // administrators pass the flood rule
  for (int i = 1; i <= 51; ++i) type(root, "/report bob r" + std::to_string(i));
  state([&](HubState& st) {
    ASSERT_EQ(st.reports.size(), 50u);
    EXPECT_TRUE(st.reports.front().ends_with(": r2"));
    EXPECT_TRUE(st.reports.back().ends_with(": r51"));
  });
}

// ---- /forget ----

TEST_F(PersonalTest, ForgetErasesOwnPostsFromEveryRoom) {
  // /forget removes the sender's posts from every room's history and reports how many went: 3
  // here. msg_count for english stays at 3, so it is not lowered by erasing.
  const auto t = clock.utc_now();
  HubTestPeer::store_post(*hub, "general", alice.id, "a1", t);
  HubTestPeer::store_post(*hub, "general", bob.id, "b1", t);
  HubTestPeer::store_post(*hub, "english", alice.id, "a2", t);
  HubTestPeer::store_post(*hub, "english", alice.id, "a3", t);
  const auto kept = HubTestPeer::store_post(*hub, "english", bob.id, "b2", t);

  type(alice, "/forget");
  expect_only(alice, server(MessageKind::Info,
                            "已从房间历史删除你的 3 条消息；已经显示在别人屏幕上的无法撤回。",
                            "Erased 3 of your messages from room history; lines already on others' "
                            "screens can't be recalled."));
  state([&](HubState& st) {
    EXPECT_EQ(st.room("general")->history.size(), 1u);
    EXPECT_EQ(st.room("english")->history.size(), 1u);
    EXPECT_EQ(st.room("english")->msg_count, 3u);
  });

  // A later join replays what is left.
  HubTestPeer::join_room(*hub, bob.id, "english");
  auto msgs = drain(bob);
  ASSERT_FALSE(msgs.empty());
  ASSERT_EQ(msgs.front()->kind, MessageKind::History);
  ASSERT_EQ(msgs.front()->backlog.size(), 1u);
  EXPECT_EQ(msgs.front()->backlog[0]->text, kept->text);
  drain(alice);

  // A second /forget finds nothing left and reports 0.
  type(alice, "/forget");
  EXPECT_EQ(only(alice).en.substr(0, 9), "Erased 0 ");
}

// ---- /bell ----

TEST_F(PersonalTest, BellTogglesAndTakesWordsInAnyCase) {
  const Message on = server(MessageKind::Info, "被 @ 或收到私聊时会响铃。",
                            "Bell on: you'll hear it when mentioned or messaged.");
  const Message off = server(MessageKind::Info, "响铃已关闭。", "Bell off.");
  struct Step {
    const char* arg;
    bool bell_after;
  } steps[] = {{"", false},  {"", true},  {"OFF", false}, {" On ", true},
               {"0", false}, {"1", true}, {"关", false},  {"开", true}};
  // The bell starts on, so a bare /bell first turns it off. Bare /bell toggles; on/off, 1/0 and
  // the Chinese words set it, in any case and trimmed. An unknown word gets a usage error and
  // keeps the setting.
  for (const Step& s : steps) {
    type(alice, std::string("/bell ") + s.arg);
    expect_only(alice, s.bell_after ? on : off);
    EXPECT_EQ(hub->bell_on(alice.id), s.bell_after) << s.arg;
  }
  type(alice, "/bell yes");
  expect_only(alice, server(MessageKind::Error, "用法：/bell on 或 /bell off",
                            "Usage: /bell on or /bell off"));
  EXPECT_TRUE(hub->bell_on(alice.id));
}

// ---- /theme ----

TEST(ThemeNames, WordsAndAliases) {
  struct Case {
    const char* word;
    std::optional<std::string_view> theme;
  } cases[] = {
      {"green", "green"}, {" Eye-Care ", "green"}, {"护眼绿", "green"}, {"绿", "green"},
      {"BLACK", "dark"},  {"深色", "dark"},        {"暗", "dark"},      {"White", "light"},
      {"白", "light"},    {"浅色", "light"},       {"purple", {}},      {"", {}},
      {"green dark", {}},
  };
  // parse_theme_name trims and ignores case, mapping English words and Chinese aliases onto the
  // three names green, dark and light. An unknown word, an empty string or two words give nullopt.
  for (const Case& c : cases) EXPECT_EQ(parse_theme_name(c.word), c.theme) << c.word;
}

TEST_F(PersonalTest, ThemeCyclesWithoutArgument) {
  struct Step {
    const char* theme;
    const char* zh;
    const char* en;
  } steps[] = {
      {"dark", "黑色", "black"}, {"light", "白色", "white"}, {"green", "护眼绿", "eye-care green"}};
  for (const Step& s : steps) {
    // A session starts on green, so bare /theme steps green → dark → light and then back to green.
    type(alice, "/theme  ");
    expect_only(
        alice,
        server(MessageKind::Info, std::string("背景已换成") + s.zh + "。再输入 /theme 可轮换。",
               std::string("Background is now ") + s.en + ". Type /theme again to cycle."));
    EXPECT_EQ(hub->session_view(alice.id).theme, s.theme);
  }
}

// Choosing the current theme again still answers. An unknown word gets a usage error and leaves
// the theme unchanged.
TEST_F(PersonalTest, ThemeByWord) {
  type(alice, "/theme 白");
  expect_only(alice, server(MessageKind::Info, "背景已换成白色。再输入 /theme 可轮换。",
                            "Background is now white. Type /theme again to cycle."));
  EXPECT_EQ(hub->session_view(alice.id).theme, "light");
  type(alice, "/theme white");  // the same theme again answers the same
  EXPECT_EQ(only(alice).en, "Background is now white. Type /theme again to cycle.");

  type(alice, "/theme purple");
  expect_only(alice, server(MessageKind::Error,
                            "用法：/theme black（黑）、/theme white（白）、/theme green（护眼绿）",
                            "Usage: /theme black | /theme white | /theme green"));
  EXPECT_EQ(hub->session_view(alice.id).theme, "light");
}

TEST_F(PersonalTest, SetThemeFromTheUserName) {
  // set_theme sends the session no message. With "alice", which is not a theme word, the theme
  // reads green afterwards. An unknown session id has no effect.
  hub->set_theme(alice.id, "alice");
  EXPECT_EQ(hub->session_view(alice.id).theme, "green");
  hub->set_theme(alice.id, "dark");
  EXPECT_EQ(hub->session_view(alice.id).theme, "dark");
  hub->set_theme(alice.id, "白");
  EXPECT_EQ(hub->session_view(alice.id).theme, "light");
  expect_nothing(alice);
  hub->set_theme(9999, "dark");  // an unknown session changes nothing
}

}  // namespace
}  // namespace kestro::chat
