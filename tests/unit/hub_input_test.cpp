// Line input and posting: slash forms, blank lines, the mute, flood and repetition rules,
// storing and fan-out, and the mention scan.
#include <chrono>

#include "chat/line_text.h"
#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Refusal when the flood bucket is empty; each one also adds a strike.
const Expect kSlowDown{MessageKind::Error, "发送太快了，慢一点。",
                       "Slow down — you're sending too fast."};
// Given instead of the slow-down on the eighth strike of a streak.
const Expect kFloodMuted{MessageKind::Error, "刷屏保护：禁言 2 分钟。",
                         "Flood protection: muted for 2 minutes."};
const Expect kRepeat{MessageKind::Error, "请勿重复发送同一条消息。",
                     "Don't repeat the same message."};

class HubInputTest : public CommandTest {};

// Both ends lose ASCII and non-ASCII white space alike: tab, newline, no-break, em and ideographic
// spaces; a line of nothing else becomes empty.
TEST(LineTextTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\u3000hi there\u00A0\n"), "hi there");
  EXPECT_EQ(trim_white_space("\u2003 \u2003"), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("x"), "x");
}

// A line blank after trimming, even of ideographic spaces, queues nothing, returns the default
// result and neither refreshes last_active nor spends a token, so the bucket stays full at 5.
TEST_F(HubInputTest, BlankLineTouchesNothing) {
  SessionHandle a = connect_quiet();
  const core::Instant before = session(a).last_active;
  clock.advance(seconds(5));
  EXPECT_EQ(say(a, " \t\u3000 ").size(), 0u);
  EXPECT_EQ(last_result, (InputResult{}));
  EXPECT_EQ(session(a).last_active, before);
  EXPECT_EQ(session(a).flood.tokens(), 5.0);
}

// Any non-blank line refreshes last_active, a command as well as a post.
TEST_F(HubInputTest, LinesRefreshActivityCommandsToo) {
  SessionHandle a = connect_quiet();
  clock.advance(seconds(5));
  say(a, "/whoami");
  EXPECT_EQ(session(a).last_active, clock.now());
}

// Once the session has left, any line returns quit with gone set, and nothing is posted to
// general.
TEST_F(HubInputTest, GoneSessionQuitsAsGone) {
  SessionHandle a = connect_quiet();
  hub->leave(a.id);
  EXPECT_EQ(hub->input(a.id, "hello"), (InputResult{.quit = true, .clear = false, .gone = true}));
  EXPECT_EQ(hub->input(a.id, "/quit"), (InputResult{.quit = true, .clear = false, .gone = true}));
  state([](HubState& st) { EXPECT_TRUE(st.rooms.at("general").history.empty()); });
}

// A lone "/" is an unknown command with an empty name. A leading "//" escapes: after trimming one
// slash is dropped and the rest posts as chat, so "///word" posts "//word".
TEST_F(HubInputTest, SlashForms) {
  SessionHandle a = connect_quiet();
  expect_answer(
      a, "/",
      {MessageKind::Error, "没有 / 这个命令，输入 /help 查看。", "Unknown command / — try /help"});

  struct Case {
    const char* line;
    const char* posted;
  };
  for (const Case& c : {Case{"//", "/"}, Case{"///word", "//word"}, Case{"  //x y ", "/x y"}}) {
    auto got = say(a, c.line);
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0]->kind, MessageKind::Chat);
    EXPECT_EQ(got[0]->text, c.posted);
  }
}

// The post is trimmed, carries the author's id, nick and the clock's time, and its id is one more
// than next_message_id was. The poster, the other member and the room history hold the same
// pointer, and msg_count counts it.
TEST_F(HubInputTest, ChatPostIsStoredAndSentToEveryMember) {
  SessionHandle a = named("alice");
  SessionHandle b = named("bob");
  drain(a);  // bob's arrival line
  const std::uint64_t before = state([](HubState& st) { return st.next_message_id; });
  clock.advance(seconds(1));
  auto got = say(a, "  hello there  ");
  EXPECT_EQ(last_result, (InputResult{}));
  ASSERT_EQ(got.size(), 1u);
  const Message& m = *got[0];
  EXPECT_EQ(m.kind, MessageKind::Chat);
  EXPECT_EQ(m.room, "general");
  EXPECT_EQ(m.from, "alice");
  EXPECT_EQ(m.to, "");
  EXPECT_EQ(m.text, "hello there");
  EXPECT_EQ(m.en, "");
  EXPECT_TRUE(m.lines.empty());
  EXPECT_TRUE(m.lines_en.empty());
  EXPECT_TRUE(m.backlog.empty());
  EXPECT_EQ(m.id, before + 1);
  EXPECT_EQ(m.author, a.id);
  EXPECT_EQ(m.time, clock.utc_now());
  EXPECT_FALSE(m.is_history);

  auto at_b = drain(b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0], got[0]);  // one shared record
  state([&](HubState& st) {
    const Room& r = st.rooms.at("general");
    ASSERT_EQ(r.history.size(), 1u);
    EXPECT_EQ(r.history.back(), got[0]);
    EXPECT_EQ(r.msg_count, 1u);
  });
}

TEST_F(HubInputTest, ActionPost) {
  SessionHandle a = named("alice");
  auto got = say(a, "/me waves");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->kind, MessageKind::Action);
  EXPECT_EQ(got[0]->text, "waves");
  EXPECT_EQ(got[0]->from, "alice");
  EXPECT_EQ(got[0]->author, a.id);
}

// Cleaning drops the zero-width space and the bell: a chat line left empty posts and answers
// nothing, while /me left empty gets its usage error; neither counts a message.
TEST_F(HubInputTest, NothingLeftAfterCleaning) {
  SessionHandle a = connect_quiet();
  EXPECT_TRUE(say(a, "\u200B\u0007").empty());
  const Expect usage{MessageKind::Error, "用法：/me <动作>", "Usage: /me <action>"};
  expect_answer(a, "/me", usage);
  expect_answer(a, "/me \u200B", usage);
  EXPECT_EQ(session(a).flood.tokens(), 5.0);  // no rule consulted
  state([](HubState& st) { EXPECT_EQ(st.rooms.at("general").msg_count, 0u); });
}

// max_len counts characters, not bytes: eight Han characters, three UTF-8 bytes each, are cut to
// the first five.
TEST_F(HubInputTest, PostIsCutToMaxLen) {
  ChatConfig c = small_config();
  c.max_len = 5;
  make_hub(c);
  SessionHandle a = connect_quiet();
  auto got = say(a, "中文字符测试很长");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->text, "中文字符测");
}

// With history 3, five posts leave posts 2 to 4 in the room while msg_count still counts all five.
TEST_F(HubInputTest, HistoryCapKeepsNewestButCountsAll) {
  ChatConfig c = small_config();
  c.history = 3;
  make_hub(c);
  SessionHandle a = connect_quiet();
  for (int i = 0; i < 5; ++i) {
    clock.advance(seconds(2));
    say(a, "post " + std::to_string(i));
  }
  state([](HubState& st) {
    const Room& r = st.rooms.at("general");
    ASSERT_EQ(r.history.size(), 3u);
    EXPECT_EQ(r.history.front()->text, "post 2");
    EXPECT_EQ(r.msg_count, 5u);
  });
}

// The bucket holds 5 tokens: five posts pass, the sixth is refused with one strike, and one second
// refills one token for another post.
TEST_F(HubInputTest, FloodBurstThenSlowDown) {
  SessionHandle a = connect_quiet();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(say(a, "m" + std::to_string(i)).size(), 1u);
  expect_answer(a, "m5", kSlowDown);
  EXPECT_EQ(session(a).strikes, 1u);
  clock.advance(milliseconds(1000));  // one token back
  EXPECT_EQ(say(a, "m6")[0]->kind, MessageKind::Chat);
}

// Strikes 1 to 7 each answer slow-down; the eighth mutes for 120 s from now instead and sets the
// strike count back to 0.
TEST_F(HubInputTest, EighthStrikeMutesForTwoMinutes) {
  SessionHandle a = connect_quiet();
  for (int i = 0; i < 5; ++i) say(a, "m" + std::to_string(i));
  for (int i = 1; i <= 7; ++i) {
    expect_answer(a, "x" + std::to_string(i), kSlowDown);
    EXPECT_EQ(session(a).strikes, static_cast<std::uint32_t>(i));
  }
  expect_answer(a, "x8", kFloodMuted);
  EXPECT_EQ(session(a).strikes, 0u);
  ASSERT_TRUE(session(a).muted_until.has_value());
  EXPECT_EQ(*session(a).muted_until, clock.now() + seconds(120));

  // Muted: refused before the flood rule, so the refill is not even taken.
  clock.advance(milliseconds(400));
  // Recorded to prove that the refused line leaves the bucket untouched.
  const double tokens = session(a).flood.tokens();
  // 119.6 s remain, shown rounded to the nearest second as 2m0s; at 119.4 s the next answer reads
  // 1m59s.
  expect_answer(a, "later",
                {MessageKind::Error, "你正在禁言中，还剩 2m0s。", "You are muted for 2m0s more."});
  EXPECT_EQ(session(a).flood.tokens(), tokens);
  EXPECT_EQ(session(a).strikes, 0u);
  clock.advance(milliseconds(200));  // 119.4 s left
  expect_answer(
      a, "later",
      {MessageKind::Error, "你正在禁言中，还剩 1m59s。", "You are muted for 1m59s more."});
  // 400 + 200 + 119400 ms is exactly 120 s: the mute ends at its instant, not after it.
  clock.advance(milliseconds(119400));  // exactly at the end: free again
  EXPECT_EQ(say(a, "free")[0]->kind, MessageKind::Chat);
}

// Burst 1: "one" spends the only token and "two" is strike 1. After exactly 60 s only 0.06 tokens
// are back, so "three" is strike 2 of the same streak; 61 s later the streak restarts and "four"
// is strike 1.
TEST_F(HubInputTest, StrikeStreakResetsAfterMoreThanSixtySeconds) {
  ChatConfig c = small_config();
  c.msg_burst = 1;
  c.msg_rate = 0.001;  // a minute refills only 0.06 tokens
  make_hub(c);
  SessionHandle a = connect_quiet();
  say(a, "one");
  say(a, "two");
  EXPECT_EQ(session(a).strikes, 1u);
  clock.advance(seconds(60));  // exactly 60 s is still the same streak
  say(a, "three");
  EXPECT_EQ(session(a).strikes, 2u);
  clock.advance(seconds(61));
  expect_answer(a, "four", kSlowDown);
  EXPECT_EQ(session(a).strikes, 1u);
}

// Copies compare without case: the third is refused yet spends a token, so 5 - 3 leaves 2, and
// last_text keeps the first spelling. A different text posts, becomes last_text and resets the
// repeat count; three posts were counted.
TEST_F(HubInputTest, RefusedRepeatStillSpendsItsToken) {
  SessionHandle a = connect_quiet();
  EXPECT_EQ(say(a, "Hello").size(), 1u);
  EXPECT_EQ(say(a, "hello").size(), 1u);
  expect_answer(a, "HELLO", kRepeat);
  EXPECT_EQ(session(a).flood.tokens(), 2.0);
  EXPECT_EQ(session(a).last_text, "Hello");
  expect_answer(a, "hello", kRepeat);
  EXPECT_EQ(say(a, "other").size(), 1u);  // a different text starts over
  EXPECT_EQ(session(a).last_text, "other");
  EXPECT_EQ(session(a).repeat, 0u);
  state([](HubState& st) { EXPECT_EQ(st.rooms.at("general").msg_count, 3u); });
}

// An administrator's twelve identical posts pass without spending tokens or earning strikes, but a
// mute set directly on the session still refuses, here with 30 s left.
TEST_F(HubInputTest, AdminPassesFloodAndRepeatButNotMute) {
  SessionHandle a = named("boss", true);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(say(a, "same").size(), 1u) << i;
  EXPECT_EQ(session(a).flood.tokens(), 5.0);
  EXPECT_EQ(session(a).strikes, 0u);
  session(a).muted_until = clock.now() + seconds(30);
  expect_answer(a, "same",
                {MessageKind::Error, "你正在禁言中，还剩 30s。", "You are muted for 30s more."});
}

// Ignoring filters delivery only: bob, who ignores alice, gets nothing, carol gets the post, and
// history stores it once.
TEST_F(HubInputTest, IgnoringMemberDoesNotReceiveButPostIsStored) {
  SessionHandle a = named("alice");
  SessionHandle b = named("bob");
  SessionHandle c = named("carol");
  session(b).ignored.insert(a.id);
  drain(b);
  drain(c);
  say(a, "hi all");
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(drain(c).size(), 1u);
  state([](HubState& st) { EXPECT_EQ(st.rooms.at("general").history.size(), 1u); });
}

// Mentions go from general to sessions placed in english, since a member of the poster's room gets
// no notice.
class HubMentionTest : public CommandTest {
 protected:
  // A session with that nick sitting in english, away from the posters in general.
  SessionHandle away(const std::string& nick) {
    SessionHandle h = named(nick);
    put_in(h, "english");
    return h;
  }
  // Mention notices queued for a session.
  std::vector<MessagePtr> notices(SessionHandle& h) {
    std::vector<MessagePtr> out;
    for (auto& m : drain(h))
      if (m->kind == MessageKind::Mention) out.push_back(m);
    return out;
  }
};

// @Bob matches bob without case and the comma ends the name. The notice copies the post's room,
// nick, text and time, but has id 0 and author 0, unlike the stored post, and marks general in
// bob's mentions.
TEST_F(HubMentionTest, NoticeRecordAndRoomMark) {
  SessionHandle a = named("alice");
  SessionHandle b = away("bob");
  drain(a);  // bob's departure line
  clock.advance(seconds(3));
  auto posted = say(a, "hey @Bob, look");
  auto got = notices(b);
  ASSERT_EQ(got.size(), 1u);
  const Message& n = *got[0];
  EXPECT_EQ(n.kind, MessageKind::Mention);
  EXPECT_EQ(n.room, "general");
  EXPECT_EQ(n.from, "alice");
  EXPECT_EQ(n.to, "");
  EXPECT_EQ(n.text, "hey @Bob, look");
  EXPECT_EQ(n.en, "");
  EXPECT_EQ(n.id, 0u);
  EXPECT_EQ(n.author, 0u);
  EXPECT_EQ(n.time, posted[0]->time);
  EXPECT_TRUE(session(b).mentions.contains("general"));
}

// Among online nicks that are prefixes of the run after @, the longest wins: "@bobby!" reaches
// bobb, not bo, and "@boz" reaches bo. A long run is cut at 16 characters, which still begins with
// bobb.
TEST_F(HubMentionTest, LongestOnlinePrefixWins) {
  SessionHandle a = named("alice");
  SessionHandle bo = away("bo");
  SessionHandle bobb = away("bobb");
  say(a, "@bobby!");
  EXPECT_EQ(notices(bobb).size(), 1u);
  EXPECT_TRUE(notices(bo).empty());
  say(a, "@boz");
  EXPECT_EQ(notices(bo).size(), 1u);
  // A run longer than 16 characters is cut; prefixes of it still match.
  say(a, "@bobbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(notices(bobb).size(), 1u);
}

// A nick must be a whole prefix of the run ("@b" names nobody), and the run must start right after
// @ with a name character; "_" is one. The appended clock count keeps each text new for the
// repetition rule.
TEST_F(HubMentionTest, WhatNamesNobody) {
  SessionHandle a = named("alice");
  SessionHandle b = away("bo");
  SessionHandle x = away("x_");
  for (const char* line : {"@b", "@ bo", "@(bo)", "@.bo", "mail@ x", "@"}) {
    say(a, std::string(line) + " " + std::to_string(clock.now().time_since_epoch().count()));
    clock.advance(seconds(2));
    EXPECT_TRUE(notices(b).empty()) << line;
  }
  say(a, "@x_");
  EXPECT_EQ(notices(x).size(), 1u);
}

// Extra @ signs are skipped, a mention can end at the next @, and one post sends each nick at most
// one notice.
TEST_F(HubMentionTest, DoubleAtAndBackToBack) {
  SessionHandle a = named("alice");
  SessionHandle b = away("bob");
  SessionHandle c = away("carol");
  say(a, "@@bob");
  EXPECT_EQ(notices(b).size(), 1u);
  clock.advance(seconds(2));
  say(a, "@bob@carol");
  EXPECT_EQ(notices(b).size(), 1u);
  EXPECT_EQ(notices(c).size(), 1u);
  clock.advance(seconds(2));
  say(a, "@bob @BOB @bob");  // one notice per post
  EXPECT_EQ(notices(b).size(), 1u);
}

// The poster, a member of the posting room and a session ignoring the poster are skipped without
// using up the limit of five: u1 to u5 get notices, u6 gets none and no mark.
TEST_F(HubMentionTest, SkippedTargetsDoNotCountTowardsFive) {
  SessionHandle a = named("alice");
  SessionHandle same = named("same");  // in general with the poster
  SessionHandle ign = away("ign");
  session(ign).ignored.insert(a.id);
  std::vector<SessionHandle> far;
  std::string line = "@alice @same @ign";
  for (int i = 1; i <= 6; ++i) {
    far.push_back(away("u" + std::to_string(i)));
    line += " @u" + std::to_string(i);
  }
  say(a, line);
  EXPECT_TRUE(notices(same).empty());
  EXPECT_TRUE(notices(ign).empty());
  EXPECT_FALSE(session(ign).mentions.contains("general"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(notices(far[i]).size(), 1u) << i;
  EXPECT_TRUE(notices(far[5]).empty());
  EXPECT_FALSE(session(far[5]).mentions.contains("general"));
}

// A post in a private room sends no notices and marks no room.
TEST_F(HubMentionTest, PrivateRoomSendsNoNotices) {
  SessionHandle a = named("alice");
  SessionHandle b = away("bob");
  HubTestPeer::create_private(*hub, a.id, "p-secret");
  drain(a);
  say(a, "@bob psst");
  EXPECT_TRUE(notices(b).empty());
  EXPECT_TRUE(session(b).mentions.empty());
}

}  // namespace
}  // namespace kestro::chat
