// Administrator commands, typed as lines through Hub::input, and their pure helpers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/admin.h"
#include "chat/text_rules.h"
#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

using namespace std::chrono_literals;

// Every test starts with root, an administrator named root1 on key(1) (the true argument marks
// administrators), and bob, named Bob on key(2); root's queue is drained so setup messages do not
// count against the first expectation.
class AdminTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    root = connect_quiet(key(1), true);
    bob = connect_quiet(key(2));
    set_nick(root, "root1");
    set_nick(bob, "Bob");
    drain(root);
  }

  // A session counts as online while it has a nick; the kick and ban tests read it as empty once
  // the hub has ended the session.
  bool online(const SessionHandle& h) { return !nick(h).empty(); }

  // The farewell is the text a session was sent off with, read from its control state.
  std::optional<std::string> farewell(const SessionHandle& h) { return h.control.read().farewell; }

  // Read under the hub state; in the tests that check it, each change to the ban table raises it
  // by one and refused commands leave it alone.
  std::uint64_t ban_version() {
    return state([](HubState& st) { return st.ban_version; });
  }

  SessionHandle root, bob;
};

// ---- targets ----

TEST_F(AdminTest, KickFindsTheNickWithAtAndInAnyCase) {
  // A leading @, a repeated @ and any letter case all resolve to the same nick, and the command
  // word itself is matched in any case.
  for (const char* line : {"/kick @Bob", "/kick bob", "/KICK BOB", "/kick @@bob"}) {
    SessionHandle target = connect_quiet(key(2));
    set_nick(target, "Bob");
    drain(root);
    type(root, line);
    EXPECT_FALSE(online(target)) << line;
    EXPECT_EQ(farewell(target), "被管理员踢出 · kicked by admin") << line;
    // The kicker gets only the room's kick line, with no separate confirmation.
    const auto seen = only(root);  // the kick line in the room; no reply
    EXPECT_EQ(seen.kind, MessageKind::System);
    EXPECT_EQ(seen.text, "Bob 被管理员踢出");
    EXPECT_EQ(seen.en, "was kicked");
    hub->leave(bob.id);
    drain(root);
  }
}

TEST_F(AdminTest, KickWithReason) {
  // Traced: the reason is trimmed at both ends and the bell character is dropped, which leaves the
  // two spaces around it, as the expected farewell shows.
  type(root, "/kick bob   spamming \x07 links  ");
  EXPECT_EQ(farewell(bob), "被踢出 · kicked：spamming  links");
}

TEST_F(AdminTest, KickReasonOfOnlyRefusedCharactersCountsAsNone) {
  type(root, "/kick bob \x1b\x07");
  EXPECT_EQ(farewell(bob), "被管理员踢出 · kicked by admin");
}

TEST_F(AdminTest, UnknownTargetAnswersUsageWithTheCommandName) {
  for (const char* cmd : {"kick", "mute", "unmute", "ban"}) {
    // ghost matches no one, and the usage text names whichever command was typed.
    type(root, std::string("/") + cmd + " ghost 5");
    expect_only(
        root, server(MessageKind::Error, std::string("用法：/") + cmd + " <昵称> …（找不到这个人）",
                     std::string("Usage: /") + cmd + " <nick> … (user not found)"));
  }
  // No nick at all gets the same usage answer, and bob is left alone.
  type(root, "/kick");
  EXPECT_EQ(only(root).en, "Usage: /kick <nick> … (user not found)");
  EXPECT_TRUE(online(bob));
}

TEST_F(AdminTest, AnotherAdministratorCannotBeTargeted) {
  SessionHandle root2 = connect_quiet(key(3), true);
  set_nick(root2, "root2");
  drain(root);
  type(root, "/mute root2");
  expect_only(root, server(MessageKind::Error, "不能对另一位管理员用 /mute。",
                           "Cannot /mute another admin."));
  type(root, "/ban @ROOT2");
  expect_only(root, server(MessageKind::Error, "不能对另一位管理员用 /ban。",
                           "Cannot /ban another admin."));
  EXPECT_FALSE(session(root2).muted_until.has_value());
  EXPECT_TRUE(online(root2));

  // Targeting oneself is allowed; the fixed test clock makes the end exactly one minute from now.
  type(root, "/mute root1 1");  // oneself is allowed
  EXPECT_EQ(session(root).muted_until, clock.now() + 1min);
}

// ---- /mute, /unmute ----

TEST_F(AdminTest, MuteCounts) {
  struct Case {
    const char* args;
    int minutes;
  } cases[] = {{"", 10},   {" 0", 10}, {" -3", 10},    {" x", 10},
               {" 5m", 5}, {" +5", 5}, {" 30min", 30}, {" 99999999999999999999", 10}};
  // Traced: an empty, zero, negative or non-numeric count, and one too large for parse_count, all
  // fall back to 10 minutes; leading digits still count with a trailing unit or a plus sign. Each
  // row's mute replaces the previous one.
  for (const Case& c : cases) {
    type(root, std::string("/mute bob") + c.args);
    const std::string m = std::to_string(c.minutes);
    expect_only(bob, server(MessageKind::Error, "你被管理员禁言 " + m + " 分钟。",
                            "You were muted for " + m + " min by an admin."));
    expect_only(root, server(MessageKind::Info, "已禁言 Bob " + m + " 分钟。",
                             "Muted Bob for " + m + " min."));
    EXPECT_EQ(session(bob).muted_until, clock.now() + std::chrono::minutes(c.minutes)) << c.args;
  }
}

TEST_F(AdminTest, MuteReplacesAnEarlierLongerMute) {
  // The later, shorter mute replaces the earlier one rather than keeping the longer end.
  type(root, "/mute bob 60");
  type(root, "/mute bob 2");
  EXPECT_EQ(session(bob).muted_until, clock.now() + 2min);
}

TEST_F(AdminTest, HugeMuteIsCappedAndTheHubStaysUsable) {
  // The count fits parse_count but exceeds the cap, so the mute lasts kMaxPenaltyMinutes; bob is
  // then checked to show his session still works and can be unmuted.
  type(root, "/mute bob 99999999999999");
  const std::string m = std::to_string(kMaxPenaltyMinutes);
  EXPECT_EQ(only(root).en, "Muted Bob for " + m + " min.");
  EXPECT_EQ(session(bob).muted_until, clock.now() + std::chrono::minutes(kMaxPenaltyMinutes));
  drain(bob);
  type(bob, "hello");
  // Only the fixed start is compared, because the rest names the time left.
  EXPECT_EQ(only(bob).en.substr(0, 18), "You are muted for ");
  EXPECT_TRUE(hub->session_view(bob.id).muted);
  type(root, "/unmute bob");
  type(bob, "hello");
  EXPECT_FALSE(hub->session_view(bob.id).muted);
}

TEST_F(AdminTest, UnmuteClearsMuteAndStrikes) {
  // Set directly on the session; /unmute must clear both the mute end and the strike count.
  session(bob).muted_until = clock.now() + 120s;
  session(bob).strikes = 5;
  type(root, "/unmute @bob");
  expect_only(bob, server(MessageKind::Info, "你已解除禁言。", "You can talk again."));
  expect_only(root, server(MessageKind::Info, "已解除 Bob 的禁言。", "Unmuted Bob."));
  EXPECT_FALSE(session(bob).muted_until.has_value());
  EXPECT_EQ(session(bob).strikes, 0u);
}

// ---- /ban ----

TEST_F(AdminTest, BanDisconnectsEveryNonAdminSessionOfTheKey) {
  // twin shares bob's key, boss shares it but is an administrator, and other has its own key: only
  // bob and twin may go.
  SessionHandle twin = connect_quiet(key(2));
  SessionHandle boss = connect_quiet(key(2), true);  // an administrator on the same address
  SessionHandle other = connect_quiet(key(4));
  drain(root);
  const auto before = ban_version();

  type(root, "/ban @Bob");
  for (auto* h : {&bob, &twin}) {
    EXPECT_FALSE(online(*h));
    EXPECT_EQ(farewell(*h), "被封禁 60 分钟 · banned for 60 min");
  }
  EXPECT_TRUE(online(boss));
  EXPECT_TRUE(online(other));
  EXPECT_EQ(ban_version(), before + 1);
  state([&](HubState& st) {
    ASSERT_EQ(st.bans.size(), 1u);
    // No count was given, so the ban runs the default 60 minutes from the test clock's UTC time.
    EXPECT_EQ(st.bans.at(key(2)), clock.utc_now() + 60min);
  });
  auto msgs = drain(root);
  ASSERT_EQ(msgs.size(), 3u);  // two ban lines, then the reply
  EXPECT_EQ(msgs[0]->en, "was banned");
  EXPECT_EQ(msgs[1]->en, "was banned");
  expect_same(*msgs[2], server(MessageKind::Info, "已封禁 @Bob 的地址 60 分钟。",
                               "Banned @Bob's address for 60 min."));
  // The ban table now refuses a new connection from bob's key.
  EXPECT_TRUE(std::holds_alternative<RejectReason>(try_connect(key(2))));
}

TEST_F(AdminTest, BanOfAnOnionSessionKicksOnlyThatSession) {
  // Both sessions use the onion key, so banning by key would hit tor2 too; instead only tor1 is
  // kicked, no ban entry is stored, and the ban version stays.
  SessionHandle tor1 = connect_quiet("onion");
  SessionHandle tor2 = connect_quiet("onion");
  set_nick(tor1, "Shadow");
  drain(root);
  const auto before = ban_version();
  type(root, "/ban @shadow 30");
  EXPECT_FALSE(online(tor1));
  EXPECT_EQ(farewell(tor1), "被管理员踢出 · kicked by admin");
  EXPECT_TRUE(online(tor2));
  EXPECT_EQ(ban_version(), before);
  state([](HubState& st) { EXPECT_TRUE(st.bans.empty()); });
  auto msgs = drain(root);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]->en, "was kicked");
  expect_same(*msgs[1],
              server(MessageKind::Info,
                     "@shadow 通过 Tor 连接，无法按地址封禁，已改为踢出。屡犯可用 /mute。",
                     "@shadow came via Tor and can't be banned by address — kicked instead. Use "
                     "/mute for repeat offenders."));
}

TEST_F(AdminTest, BanCountAndReplacement) {
  // Traced: 5 gives a 5-minute ban; later, -1 is not positive and falls back to 60 minutes, and
  // that end replaces carol's 1000-hour ban.
  type(root, "/ban bob 5");
  EXPECT_EQ(farewell(bob), "被封禁 5 分钟 · banned for 5 min");
  drain(root);
  SessionHandle carol = connect_quiet(key(5));
  set_nick(carol, "carol");
  state([&](HubState& st) { st.bans.insert_or_assign(key(5), clock.utc_now() + 1000h); });
  drain(root);
  type(root, "/ban carol -1");  // 60 minutes, replacing the longer ban
  state([&](HubState& st) { EXPECT_EQ(st.bans.at(key(5)), clock.utc_now() + 60min); });
}

TEST_F(AdminTest, HugeBanIsCappedAndTheBanTableStaysUsable) {
  // INT64_MAX minutes is capped; the list shows 876000h0m0s, which is 52,560,000 minutes, so the
  // cap must be that for the line to match, and the id column shows the key's first eight
  // characters.
  type(root, "/ban bob 9223372036854775807");
  const std::string m = std::to_string(kMaxPenaltyMinutes);
  EXPECT_EQ(farewell(bob), "被封禁 " + m + " 分钟 · banned for " + m + " min");
  const auto end = clock.utc_now() + std::chrono::minutes(kMaxPenaltyMinutes);
  const BanSnapshot snap = hub->ban_snapshot();
  ASSERT_EQ(snap.running().size(), 1u);
  EXPECT_EQ(snap.running()[0].end, end);
  EXPECT_EQ(core::rfc3339_utc(end), "2125-12-09T03:04:05Z");
  drain(root);
  type(root, "/bans");
  EXPECT_EQ(only(root).lines, std::vector<std::string>{"  aaaaaaaa   876000h0m0s"});
}

TEST_F(AdminTest, BanUnderAClockNearTheEndOfTheDateRangeStopsAtItsEnd) {
  // With the clock at the year 2250, now plus the capped ban runs past the range of UtcTime, so
  // the stored end stops at UtcTime::max() and /bans can still format it.
  clock.set_utc(std::chrono::sys_days{std::chrono::year{2250} / 1 / 1});
  type(root, "/ban bob 99999999999999");
  state([&](HubState& st) { EXPECT_EQ(st.bans.at(key(2)), core::UtcTime::max()); });
  drain(root);
  type(root, "/bans");
  EXPECT_EQ(only(root).lines.size(), 1u);
}

// ---- /bans, /unban, /unbanall ----

TEST(BanListLines, RoundsToTheNearestMinute) {
  const core::UtcTime now = core::UtcTime{} + 1000h;
  struct Case {
    core::Duration left;
    const char* shown;
  } cases[] = {
      {-5s, "0s"},       {0s, "0s"},        {20s, "0s"},       {29900ms, "0s"},
      {30s, "1m0s"},     {45s, "1m0s"},     {89s, "1m0s"},     {90s, "2m0s"},
      {3600s, "1h0m0s"}, {3629s, "1h0m0s"}, {3630s, "1h1m0s"},
  };
  // Traced for time left: under 30 seconds shows 0s, 30 to 89 seconds shows 1m0s, and 90 seconds
  // shows 2m0s; 3629 seconds is 60.48 minutes, so 1h0m0s, while 3630 is 60.5 and rounds up to
  // 1h1m0s; negative time shows 0s.
  for (const Case& c : cases) {
    const auto lines = ban_list_lines({{"0123456789abcdef01234567", now + c.left}}, now);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("  01234567   ") + c.shown) << c.shown;
  }
  // A key shorter than eight characters is shown whole.
  EXPECT_EQ(ban_list_lines({{"short", now}}, now), std::vector<std::string>{"  short   0s"});
}

TEST_F(AdminTest, BansListsTheEarliestEndFirst) {
  type(root, "/bans");
  expect_only(root, server(MessageKind::Info, "当前没有封禁。", "No active bans."));

  const auto now = clock.utc_now();
  state([&](HubState& st) {
    st.bans.insert_or_assign("cccccccc0000000000000000", now + 3600s);
    st.bans.insert_or_assign("aaaaaaaa0000000000000000", now + 45s);
    st.bans.insert_or_assign("bbbbbbbb0000000000000000", now + 20s);
    st.bans.insert_or_assign("dddddddd0000000000000000", now - 10s);  // ended, not yet swept
  });
  // Lines are ordered by end time, not by id, so the ended ban leads with 0s.
  type(root, "/bans");
  expect_only(
      root,
      server(MessageKind::Info, "4 条封禁（id 是匿名地址哈希，后面是剩余时间）· /unban <id>",
             "4 active bans (id = anonymous address hash, then time left) · /unban <id>",
             {"  dddddddd   0s", "  bbbbbbbb   0s", "  aaaaaaaa   1m0s", "  cccccccc   1h0m0s"}));
}

TEST_F(AdminTest, UnbanTakesTheEightCharacterIdInAnyCase) {
  const std::string k = "abcdef0123456789abcdef01";
  state([&](HubState& st) { st.bans.insert_or_assign(k, clock.utc_now() + 1h); });
  const auto before = ban_version();

  type(root, "/unban " + k);  // the full key is not an id
  expect_only(root, server(MessageKind::Error, "没有 id 为 " + k + " 的封禁，见 /bans",
                           "No ban with id " + k + " — see /bans"));
  // An empty id is echoed as empty in the error.
  type(root, "/unban");
  expect_only(root, server(MessageKind::Error, "没有 id 为  的封禁，见 /bans",
                           "No ban with id  — see /bans"));
  // Failed unbans leave the version unchanged.
  EXPECT_EQ(ban_version(), before);

  // The id is lowered before matching and is echoed in lower case.
  type(root, "/unban ABCDEF01");
  expect_only(root, server(MessageKind::Info, "已解封 abcdef01。", "Unbanned abcdef01."));
  EXPECT_EQ(ban_version(), before + 1);
  state([](HubState& st) { EXPECT_TRUE(st.bans.empty()); });
}

TEST_F(AdminTest, UnbanRemovesOnlyOneOfTwoKeysWithTheSameId) {
  state([&](HubState& st) {
    st.bans.insert_or_assign("abcdef01aaaaaaaaaaaaaaaa", clock.utc_now() + 1h);
    st.bans.insert_or_assign("abcdef01bbbbbbbbbbbbbbbb", clock.utc_now() + 1h);
  });
  // Both keys share the id abcdef01; one command removes just one of them, and the test does not
  // fix which.
  type(root, "/unban abcdef01");
  state([](HubState& st) { EXPECT_EQ(st.bans.size(), 1u); });
}

TEST_F(AdminTest, UnbanAllOnAnEmptyTableStillRaisesTheVersion) {
  const auto before = ban_version();
  type(root, "/unbanall");
  expect_only(root, server(MessageKind::Info, "已清除 0 条封禁。", "Cleared 0 bans."));
  EXPECT_EQ(ban_version(), before + 1);

  state([&](HubState& st) {
    st.bans.insert_or_assign(key(7), clock.utc_now() + 1h);
    st.bans.insert_or_assign(key(8), clock.utc_now() - 1h);
  });
  // The ban that ended an hour ago still sits in the table and is counted, giving 2.
  type(root, "/unbanall");
  expect_only(root, server(MessageKind::Info, "已清除 2 条封禁。", "Cleared 2 bans."));
  EXPECT_EQ(ban_version(), before + 2);
  state([](HubState& st) { EXPECT_TRUE(st.bans.empty()); });
}

// The heavy part of /bans runs after the lock is released, on the table as the command
// found it and with the command's time; the reply then arrives under the lock.
TEST_F(AdminTest, BansBuildsItsListAfterTheLockFromTheTableAsItWas) {
  const auto now = clock.utc_now();
  state([&](HubState& st) {
    st.bans.insert_or_assign("aaaaaaaa0000000000000000", now + 45s);
    st.bans.insert_or_assign("bbbbbbbb0000000000000000", now + 20s);
  });
  // dispatch returns the work the command left, without running it and without any reply yet; the
  // table is then cleared and the clock moved on an hour before the work runs.
  const auto deferred = HubTestPeer::dispatch(*hub, root.id, "/bans");
  ASSERT_EQ(deferred.size(), 1u);
  const auto& work = deferred[0];
  expect_nothing(root);
  type(root, "/unbanall");
  drain(root);
  clock.advance(1h);

  bool unlocked = false;
  // Checked from inside the work: the hub's lock is free while it runs.
  HubTestPeer::run_after_unlock(*hub, root.id, [&] {
    unlocked = HubTestPeer::lock_is_free(*hub);
    return work();
  });
  EXPECT_TRUE(unlocked);
  // The reply still lists both bans with the time left as of the command, 20s rounding to 0s and
  // 45s to 1m0s, and carries the command's time.
  Message want = Message::make(
      MessageKind::Info, "2 条封禁（id 是匿名地址哈希，后面是剩余时间）· /unban <id>",
      "2 active bans (id = anonymous address hash, then time left) · /unban <id>", now);
  want.lines = {"  bbbbbbbb   0s", "  aaaaaaaa   1m0s"};
  expect_only(root, want);
}

TEST_F(AdminTest, ALateBansReplyIsDroppedOnceTheCallerLeft) {
  state([&](HubState& st) { st.bans.insert_or_assign(key(7), clock.utc_now() + 1h); });
  const auto deferred = HubTestPeer::dispatch(*hub, root.id, "/bans");
  ASSERT_EQ(deferred.size(), 1u);
  // The caller leaves before its work runs, so nothing is delivered.
  hub->leave(root.id);
  HubTestPeer::run_after_unlock(*hub, root.id, deferred[0]);
  expect_nothing(root);
}

// Under the lock /unbanall only swaps the table out; its reply, count and version are
// there at once, and freeing the old bans is left for after the release.
TEST_F(AdminTest, UnbanAllLeavesOnlyTheFreeingForAfterTheLock) {
  state([&](HubState& st) {
    st.bans.insert_or_assign(key(7), clock.utc_now() + 1h);
    st.bans.insert_or_assign(key(8), clock.utc_now() + 1h);
  });
  const auto before = ban_version();
  const auto deferred = HubTestPeer::dispatch(*hub, root.id, "/unbanall");
  expect_only(root, server(MessageKind::Info, "已清除 2 条封禁。", "Cleared 2 bans."));
  EXPECT_EQ(ban_version(), before + 1);
  state([](HubState& st) { EXPECT_TRUE(st.bans.empty()); });
  ASSERT_EQ(deferred.size(), 1u);
  // The deferred freeing produces no message.
  EXPECT_FALSE(deferred[0]().has_value());
}

// With an offload installed (the server's blocking pool), /bans returns at once and its
// list arrives when the job runs; the job is dropped quietly once the caller has left or
// the hub is gone.
TEST_F(AdminTest, OffloadedBansReplyArrivesWhenItsJobRuns) {
  std::vector<std::function<void()>> jobs;
  // The offload only collects jobs, so each runs when the test calls it.
  hub->set_offload([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  const auto now = clock.utc_now();
  state([&](HubState& st) { st.bans.insert_or_assign("aaaaaaaa0000000000000000", now + 45s); });

  type(root, "/bans");
  expect_nothing(root);
  ASSERT_EQ(jobs.size(), 1u);
  type(root, "/unbanall");  // its reply is at once; only the freeing waits for the pool
  expect_only(root, server(MessageKind::Info, "已清除 1 条封禁。", "Cleared 1 bans."));
  ASSERT_EQ(jobs.size(), 2u);

  // Running both jobs after the table was cleared still gives the one ban, as the table was at the
  // /bans command.
  for (auto& job : jobs) job();
  Message want = Message::make(
      MessageKind::Info, "1 条封禁（id 是匿名地址哈希，后面是剩余时间）· /unban <id>",
      "1 active bans (id = anonymous address hash, then time left) · /unban <id>", now);
  want.lines = {"  aaaaaaaa   1m0s"};
  expect_only(root, want);
}

TEST_F(AdminTest, OffloadedBansReplyIsDroppedOnceTheCallerOrTheHubIsGone) {
  std::vector<std::function<void()>> jobs;
  hub->set_offload([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  state([&](HubState& st) { st.bans.insert_or_assign(key(7), clock.utc_now() + 1h); });
  type(root, "/bans");
  hub->leave(root.id);
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  expect_nothing(root);

  SessionHandle admin = connect_quiet(key(3), true);
  type(admin, "/bans");
  ASSERT_EQ(jobs.size(), 2u);
  // The offload is removed before the hub is destroyed; the job left in jobs then runs with no hub
  // and delivers nothing.
  hub->set_offload(nullptr);
  hub.reset();
  jobs[1]();  // nothing to deliver to, and nothing touched
  expect_nothing(admin);
}

// Work a command left does not run once its caller has gone or the hub is closing: at a
// stop, lists queued for sessions that are gone would hold up the last ban save.
TEST_F(AdminTest, DeferredWorkRunsOnlyForACallerStillThereInAnOpenHub) {
  int runs = 0;
  // Runs a handler that defers one counting job, capturing the time at which it defers.
  const auto defer_list = [&](SessionId id) {
    return HubTestPeer::run_handler(*hub, id, [&](CommandContext& c) {
      c.defer([&runs, t = clock.utc_now()]() -> std::optional<Message> {
        ++runs;
        return Message::make(MessageKind::Info, "list", "list", t);
      });
    });
  };
  const auto for_root = defer_list(root.id);
  const auto for_bob = defer_list(bob.id);
  // bob is gone before his work runs, so it is skipped and runs stays 0.
  hub->leave(bob.id);
  drain(root);  // bob's leaving
  HubTestPeer::run_after_unlock(*hub, bob.id, for_bob.at(0));
  EXPECT_EQ(runs, 0);
  HubTestPeer::run_after_unlock(*hub, root.id, for_root.at(0));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(only(root).en, "list");

  const auto at_stop = defer_list(root.id);
  // After shutdown even root's work is skipped, leaving runs at 1.
  hub->shutdown("restarting");
  HubTestPeer::run_after_unlock(*hub, root.id, at_stop.at(0));
  EXPECT_EQ(runs, 1);
}

// A handler that defers twice gets both pieces of work, in order.
TEST_F(AdminTest, EveryDeferredWorkRunsInTheOrderLeft) {
  const auto reply = [&](std::string en) {
    return [en, t = clock.utc_now()]() -> std::optional<Message> {
      return Message::make(MessageKind::Info, en, en, t);
    };
  };
  const auto deferred = HubTestPeer::run_handler(*hub, root.id, [&](CommandContext& c) {
    c.defer(reply("first"));
    c.defer(reply("second"));
  });
  ASSERT_EQ(deferred.size(), 2u);
  // Each work is run separately, in the order the handler deferred it, and the replies arrive in
  // that order.
  for (const auto& work : deferred) HubTestPeer::run_after_unlock(*hub, root.id, work);
  const auto got = drain(root);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->en, "first");
  EXPECT_EQ(got[1]->en, "second");
}

// An id shorter than eight characters can only be a whole key: a key it merely begins
// is not its ban.
TEST_F(AdminTest, UnbanWithAShortIdTakesOnlyTheKeyEqualToIt) {
  state([&](HubState& st) {
    for (const char* k : {"abc", "abcdef0", "abcdef0123456789abcdef01"})
      st.bans.insert_or_assign(k, clock.utc_now() + 1h);
  });
  struct Case {
    const char* id;
    bool found;
  };
  // Traced against the keys abc, abcdef0 and a 24-character key: ab matches no whole key; abc
  // removes abc, so the second abc finds nothing; ABCDEF0 lowers to abcdef0 and removes that key;
  // abcde only begins a key, so it fails; abcdef01 has eight characters and matches the long key's
  // start. The table ends empty.
  for (const Case& c : {Case{"ab", false}, Case{"abc", true}, Case{"abc", false},
                        Case{"ABCDEF0", true}, Case{"abcde", false}, Case{"abcdef01", true}}) {
    type(root, std::string("/unban ") + c.id);
    const std::string id = core::to_lower(c.id);
    if (c.found) {
      expect_only(root, server(MessageKind::Info, "已解封 " + id + "。", "Unbanned " + id + "."));
    } else {
      expect_only(root, server(MessageKind::Error, "没有 id 为 " + id + " 的封禁，见 /bans",
                               "No ban with id " + id + " — see /bans"));
    }
  }
  state([](HubState& st) { EXPECT_TRUE(st.bans.empty()); });
}

// ---- /topic, /reports, /broadcast ----

TEST_F(AdminTest, TopicSetsAndClearsTheCurrentRoomsTopics) {
  // Traced: the text is trimmed and the bell dropped, leaving two spaces, and the room's topics
  // take the result.
  type(root, "/topic  Rust \x07 only ");
  // Read after the command: the topic line carries this id, and the clearing line below gets the
  // next one.
  const std::uint64_t id = state([](HubState& st) { return st.next_message_id; });
  Message line = server(MessageKind::System, "房间主题改为：Rust  only", "topic changed");
  line.room = "general";
  line.id = id;
  expect_only(bob, line);
  expect_only(root, line);
  EXPECT_EQ(hub->session_view(bob.id).topic, "Rust  only");
  state([](HubState& st) {
    EXPECT_EQ(st.room("general")->topic_en, "Rust  only");
    // Topic lines are sent to the room but not stored in its history.
    EXPECT_TRUE(st.room("general")->history.empty());
  });

  // /topic with no text clears both topics.
  type(root, "/topic");
  line.text = "房间主题改为：";
  line.id = id + 1;
  expect_only(bob, line);
  state([](HubState& st) {
    EXPECT_EQ(st.room("general")->topic_zh, "");
    EXPECT_EQ(st.room("general")->topic_en, "");
  });
}

TEST_F(AdminTest, TopicInAPrivateRoom) {
  // The topic line goes to p-x, where root now is, and bob in general keeps the lobby topic.
  HubTestPeer::create_private(*hub, root.id, "p-x");
  drain(root);
  type(root, "/topic secret plans");
  EXPECT_EQ(only(root).room, "p-x");
  state([](HubState& st) { EXPECT_EQ(st.room("p-x")->topic_zh, "secret plans"); });
  EXPECT_EQ(hub->session_view(bob.id).topic, "大厅 · 什么都可以聊 · Lobby · anything goes");
}

TEST_F(AdminTest, ReportsListsStoredLinesOldestFirst) {
  type(root, "/reports");
  expect_only(root, server(MessageKind::Info, "暂无举报。", "No reports."));
  type(bob, "/report root1 first");
  clock.advance(1s);  // a report costs three flood tokens
  type(bob, "/report root1 second");
  drain(root);
  type(root, "/reports");
  // Each stored line starts with the report's UTC time as month-day and hour:minute, then the
  // reporter, the target and the room.
  const std::string head = "[01-02 03:04Z] Bob reported root1 in #general: ";
  expect_only(root, server(MessageKind::Info, "最近 2 条举报", "2 recent reports",
                           {head + "first", head + "second"}));
}

TEST_F(AdminTest, BroadcastReachesEveryoneAsANoticeFromTheSender) {
  SessionHandle far = connect_quiet(key(6));
  HubTestPeer::create_private(*hub, far.id, "p-far");
  for (auto* h : {&root, &bob, &far}) drain(*h);
  // /announce is taken like /broadcast; the trimmed text reaches root, bob and far in its private
  // room alike, as a Notice from root1 with no English text.
  type(root, "/announce  hello all ");
  Message want = server(MessageKind::Notice, "hello all", "");
  want.from = "root1";
  want.id = state([](HubState& st) { return st.next_message_id; });
  for (auto* h : {&root, &bob, &far}) expect_only(*h, want);
}

TEST_F(AdminTest, BroadcastOfNothingAnswersUsage) {
  // No text, only control characters, or only spaces all count as nothing to send.
  for (const char* line : {"/broadcast", "/broadcast \x01\x02", "/announce  "}) {
    type(root, line);
    expect_only(root,
                server(MessageKind::Error, "用法：/broadcast <内容>", "Usage: /broadcast <text>"));
  }
  expect_nothing(bob);
}

TEST_F(AdminTest, CommandsAreUnknownToOthers) {
  // To a non-administrator the command is unknown, and the named admin stays online.
  type(bob, "/ban root1");
  expect_only(bob, server(MessageKind::Error, "没有 /ban 这个命令，输入 /help 查看。",
                          "Unknown command /ban — try /help"));
  EXPECT_TRUE(online(root));
}

// ---- helpers ----

TEST(ParseCount, Table) {
  // Traced: leading spaces are skipped, one optional sign may come first, digits are read and any
  // trailing text ignored; no digits, a doubled sign, a leading letter or a value outside int64
  // give no count. Both int64 limits parse exactly.
  struct Case {
    const char* text;
    std::optional<std::int64_t> n;
  } cases[] = {
      {"30", 30},
      {"30min", 30},
      {"+5", 5},
      {"-5", -5},
      {"  7 days", 7},
      {"abc", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"+-3", {}},
      {"x5", {}},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_count(c.text), c.n) << c.text;
}

TEST_F(AdminTest, BanTargetsSkipsAdministratorsAndOtherKeys) {
  SessionHandle twin = connect_quiet(key(2));
  connect_quiet(key(2), true);
  connect_quiet(key(3));
  // ban_targets returns the ids of non-administrator sessions on the key, which the test sorts
  // before comparing.
  auto ids = state([](HubState& st) { return ban_targets(st.sessions, key(2)); });
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<SessionId>{bob.id, twin.id}));
}

}  // namespace
}  // namespace kestro::chat
