// Queries and maintenance: session views and the room bar, health counts, ban snapshot
// and load, the sweep and the shutdown.
#include <algorithm>
#include <functional>
#include <vector>

#include "hub_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Pads the number with leading zeros to 24 characters, so every key has the same length and
// different numbers never give the same key.
std::string key(int i) {
  std::string k = std::to_string(i);
  return std::string(24 - k.size(), '0') + k;
}

// Returns the first tab with the given name, or nullptr when there is none.
const RoomTab* tab(const SessionView& v, const std::string& name) {
  for (const RoomTab& t : v.rooms)
    if (t.name == name) return &t;
  return nullptr;
}

// The topic joins the Chinese and English texts with " · ". Uptime counts from the hub's start,
// here 7 s. The theme defaults to green and the bell to on. The five public tabs come in config
// order, and only the current room is flagged.
TEST_F(HubTest, ViewInPublicRoom) {
  SessionHandle a = connect_quiet(key(1), true);
  SessionHandle b = connect_quiet(key(2));
  clock.advance(seconds(7));
  const SessionView v = hub->session_view(a.id);
  EXPECT_EQ(v.nick, nick(a));
  EXPECT_EQ(v.room, "general");
  EXPECT_EQ(v.room_label, "#general");
  EXPECT_EQ(v.topic, "大厅 · 什么都可以聊 · Lobby · anything goes");
  EXPECT_EQ(v.uptime, seconds(7));
  EXPECT_EQ(v.zone, Zone{});
  EXPECT_EQ(v.theme, "green");
  EXPECT_EQ(v.online, 2u);
  EXPECT_EQ(v.here, 2u);
  EXPECT_TRUE(v.admin);
  EXPECT_FALSE(v.muted);
  EXPECT_TRUE(v.bell);
  ASSERT_EQ(v.rooms.size(), 5u);
  EXPECT_EQ(v.rooms[0].name, "general");
  EXPECT_EQ(v.rooms[0].label, "#general");
  EXPECT_EQ(v.rooms[0].members, 2u);
  EXPECT_TRUE(v.rooms[0].current);
  EXPECT_EQ(v.rooms[4].name, "anonymous");
  EXPECT_FALSE(v.rooms[4].current);
  for (const RoomTab& t : v.rooms) EXPECT_FALSE(t.is_private);
}

// A private room the session is in is added as the last tab, with a lock label and a fixed
// two-language topic. The current flag moves from general to that tab.
TEST_F(HubTest, ViewInPrivateRoomAddsItsTab) {
  SessionHandle a = connect_quiet(key(1));
  HubTestPeer::create_private(*hub, a.id, "p-x7");
  const SessionView v = hub->session_view(a.id);
  EXPECT_EQ(v.room_label, "🔒p-x7");
  EXPECT_EQ(v.topic, "私人房间 · private room");
  ASSERT_EQ(v.rooms.size(), 6u);
  const RoomTab& t = v.rooms.back();
  EXPECT_EQ(t.name, "p-x7");
  EXPECT_EQ(t.label, "🔒p-x7");
  EXPECT_EQ(t.members, 1u);
  EXPECT_EQ(t.unread, 0u);
  EXPECT_TRUE(t.current);
  EXPECT_TRUE(t.is_private);
  EXPECT_FALSE(t.mentioned);
  EXPECT_FALSE(v.rooms[0].current);
}

// Unread counts only posts stored after the session connected, so the earlier post is left out.
// Joining the room clears both its unread count and its mention. Moving away again does not bring
// either back.
TEST_F(HubTest, UnreadCountsAndMentions) {
  HubTestPeer::store_post(*hub, "english", 99, "before connect", clock.utc_now());
  SessionHandle a = connect_quiet(key(1));
  for (int i = 0; i < 3; ++i) HubTestPeer::store_post(*hub, "english", 99, "post", clock.utc_now());
  state([&](HubState& st) { st.session(a.id)->mentions.insert("english"); });
  SessionView v = hub->session_view(a.id);
  EXPECT_EQ(tab(v, "english")->unread, 3u);  // only the posts since connecting
  EXPECT_TRUE(tab(v, "english")->mentioned);
  EXPECT_EQ(tab(v, "general")->unread, 0u);
  HubTestPeer::join_room(*hub, a.id, "english");
  v = hub->session_view(a.id);
  EXPECT_EQ(tab(v, "english")->unread, 0u);
  EXPECT_FALSE(tab(v, "english")->mentioned);
  HubTestPeer::join_room(*hub, a.id, "general");
  v = hub->session_view(a.id);
  EXPECT_EQ(tab(v, "english")->unread, 0u);
  EXPECT_FALSE(tab(v, "english")->mentioned);
}

// Identical Chinese and English topics are shown once. When one text is empty the other is shown
// alone, and when both are empty the topic is empty.
TEST_F(HubTest, TopicTexts) {
  ChatConfig c = small_config();
  c.rooms = {{"same", "话题", "话题"}, {"single", "only one", ""}, {"none", "", ""}};
  make_hub(c);
  SessionHandle a = connect_quiet(key(1));
  EXPECT_EQ(hub->session_view(a.id).topic, "话题");
  HubTestPeer::join_room(*hub, a.id, "single");
  EXPECT_EQ(hub->session_view(a.id).topic, "only one");
  HubTestPeer::join_room(*hub, a.id, "none");
  EXPECT_EQ(hub->session_view(a.id).topic, "");
}

// A session id that has left gives an all-empty view: zero counts, a Local zone and every flag
// false. nick_of returns "" and bell_on returns false. set_bot changes nothing.
TEST_F(HubTest, EmptyViewForUnknownId) {
  SessionHandle a = connect_quiet(key(1));
  hub->leave(a.id);
  const SessionView v = hub->session_view(a.id);
  EXPECT_TRUE(v.nick.empty() && v.room.empty() && v.room_label.empty() && v.topic.empty());
  EXPECT_TRUE(v.rooms.empty());
  EXPECT_EQ(v.uptime, seconds(0));
  EXPECT_EQ(v.zone.kind, Zone::Kind::Local);
  EXPECT_TRUE(v.theme.empty());
  EXPECT_EQ(v.online, 0u);
  EXPECT_FALSE(v.admin || v.muted || v.bell);
  EXPECT_EQ(hub->nick_of(a.id), "");
  EXPECT_FALSE(hub->bell_on(a.id));
  hub->set_bot(a.id);  // harmless
}

// muted is strict. It holds while now is before muted_until and ends at that exact instant.
TEST_F(HubTest, MutedUntilTheInstant) {
  SessionHandle a = connect_quiet(key(1));
  state([&](HubState& st) { st.session(a.id)->muted_until = clock.now() + seconds(5); });
  EXPECT_TRUE(hub->session_view(a.id).muted);
  clock.advance(seconds(5) - nanoseconds(1));
  EXPECT_TRUE(hub->session_view(a.id).muted);
  clock.advance(nanoseconds(1));
  EXPECT_FALSE(hub->session_view(a.id).muted);
}

TEST_F(HubTest, SmallQueries) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  // nicknames() returns no particular order, so both lists are sorted before they are compared.
  auto names = hub->nicknames();
  std::sort(names.begin(), names.end());
  std::vector<std::string> want{nick(a), nick(b)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_TRUE(hub->bell_on(a.id));
  state([&](HubState& st) { st.session(a.id)->bell_off = true; });
  EXPECT_FALSE(hub->bell_on(a.id));
  hub->set_bot(b.id);
  state([&](HubState& st) { EXPECT_TRUE(st.session(b.id)->is_bot); });
}

// uptime_seconds drops the fraction, so 2.5 s reports 2. After shutdown no sessions remain and the
// private room, now without members, is gone, while the public rooms stay.
TEST_F(HubTest, HealthCounts) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  HubTestPeer::create_private(*hub, a.id, "p-1");
  clock.advance(std::chrono::milliseconds(2500));
  HealthCounts h = hub->health_counts();
  EXPECT_EQ(h.online, 2u);
  EXPECT_EQ(h.rooms, 5u);
  EXPECT_EQ(h.private_rooms, 1u);
  EXPECT_EQ(h.uptime_seconds, 2u);
  hub->shutdown("bye");
  h = hub->health_counts();
  EXPECT_EQ(h.online, 0u);
  EXPECT_EQ(h.rooms, 5u);
  EXPECT_EQ(h.private_rooms, 0u);  // its last member left
}

// ban_snapshot leaves out bans whose end has been reached, even one ending exactly now, but
// st.bans keeps them until sweep. The sweep removes them and raises the version by one.
TEST_F(HubTest, BanSnapshotLeavesOutEndedUntilSweep) {
  hub->load_bans({{key(1), clock.utc_now() + seconds(10)}, {key(2), clock.utc_now() + hours(1)}});
  clock.advance(seconds(10));
  BanSnapshot snap = hub->ban_snapshot();
  ASSERT_EQ(snap.running().size(), 1u);
  EXPECT_EQ(snap.running()[0].key, key(2));
  EXPECT_EQ(snap.version, 0u);
  state([](HubState& st) { EXPECT_EQ(st.bans.size(), 2u); });
  hub->sweep();
  EXPECT_EQ(hub->ban_snapshot().version, 1u);
  state([](HubState& st) { EXPECT_EQ(st.bans.size(), 1u); });
}

// Removing several ended bans in one sweep raises the version only once. A sweep with nothing to
// remove leaves it as it is.
TEST_F(HubTest, SweepRaisesBanVersionOnce) {
  const auto soon = clock.utc_now() + seconds(1);
  hub->load_bans({{key(1), soon}, {key(2), soon}, {key(3), soon}});
  clock.advance(seconds(2));
  hub->sweep();
  EXPECT_EQ(hub->ban_snapshot().version, 1u);
  hub->sweep();  // nothing left to remove
  EXPECT_EQ(hub->ban_snapshot().version, 1u);
}

// The sweep rebuilds the buckets through the offload, off the lock, and swaps them in
// later; a ban made in one of them meanwhile survives, and the version rises at the swap.
TEST_F(HubTest, SweepSwapsItsBucketsInLaterAndKeepsABanMadeMeanwhile) {
  std::vector<std::function<void()>> jobs;
  // Stores each offloaded job instead of running it, so the test decides when the rebuilt buckets
  // are swapped in.
  hub->set_offload([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
  const auto soon = clock.utc_now() + seconds(1);
  hub->load_bans({{"abc0000000000000", soon},
                  {"abc1111111111111", clock.utc_now() + hours(1)},
                  {"def0000000000000", soon}});
  clock.advance(seconds(2));
  hub->sweep();
  ASSERT_EQ(jobs.size(), 1u);
  state([&](HubState& st) {
    EXPECT_EQ(st.bans.size(), 3u);  // nothing swapped in yet
    EXPECT_EQ(st.ban_version, 0u);
    st.bans.insert_or_assign("abc2222222222222", clock.utc_now() + hours(1));  // as /ban does
    ++st.ban_version;
  });
  // Running the job swaps in the rebuilt buckets. Both ended bans are gone, the ban added
  // meanwhile survives, and the version goes from 1 to 2.
  jobs[0]();
  EXPECT_EQ(hub->ban_version(), 2u);
  state([&](HubState& st) {
    EXPECT_EQ(st.bans.size(), 2u);
    EXPECT_EQ(st.bans.count("abc1111111111111"), 1u);
    EXPECT_EQ(st.bans.count("abc2222222222222"), 1u);
  });
  hub->sweep();  // nothing ended: no job
  EXPECT_EQ(jobs.size(), 1u);
}

// load_bans skips the "onion" key and every ban ending now or earlier. It returns the number
// loaded, 0 here, and leaves the version unchanged.
TEST_F(HubTest, LoadBansSkipsOnionAndEnded) {
  EXPECT_EQ(hub->load_bans({{"onion", clock.utc_now() + hours(1)},
                            {key(1), clock.utc_now()},
                            {key(2), clock.utc_now() - seconds(1)}}),
            0u);
  state([](HubState& st) {
    EXPECT_TRUE(st.bans.empty());
    EXPECT_EQ(st.ban_version, 0u);
  });
}

// Timeline: "old" is stored at 0 s, "new" and the connect at 10 s, and the hold runs until 35 s.
// The sweep at 30 s keeps "old", which is exactly 30 s old. The sweep at 35 s removes "old" and
// the hold. Connect records survive at exactly 60 s old and go 1 ns later.
TEST_F(HubTest, SweepPrunesHistoryHoldsAndConnects) {
  ChatConfig c = small_config();
  c.history_ttl = seconds(30);
  make_hub(c);
  HubTestPeer::store_post(*hub, "english", 99, "old", clock.utc_now());
  clock.advance(seconds(10));
  HubTestPeer::store_post(*hub, "english", 99, "new", clock.utc_now());
  SessionHandle a = connect_quiet(key(1));
  state([&](HubState& st) {
    st.nick_holds.insert_or_assign("held", NickHold{key(1), clock.now() + seconds(25)});
  });
  clock.advance(seconds(20));  // "old" is exactly 30 s old
  hub->sweep();
  state([](HubState& st) {
    EXPECT_EQ(st.rooms.at("english").history.size(), 2u);
    EXPECT_EQ(st.addr_connects.size(), 1u);
    EXPECT_EQ(st.nick_holds.size(), 1u);
  });
  clock.advance(seconds(5));  // the hold ends now; the connect is 25 s old
  hub->sweep();
  state([](HubState& st) {
    EXPECT_EQ(st.rooms.at("english").history.size(), 1u);
    EXPECT_TRUE(st.nick_holds.empty());
    EXPECT_EQ(st.addr_connects.size(), 1u);
  });
  clock.advance(seconds(35));
  hub->sweep();  // exactly 60 s old stays
  state([](HubState& st) { EXPECT_EQ(st.addr_connects.size(), 1u); });
  clock.advance(nanoseconds(1));
  hub->sweep();
  state([](HubState& st) { EXPECT_TRUE(st.addr_connects.empty()); });
}

// Exactly the timeout is not idle; 1 ns more disconnects the quiet session. The administrator and
// the bot both stay, so the online count drops from 3 to 2. The quiet session gets a two-language
// farewell, and the room gets a System line naming it.
TEST_F(HubTest, SweepDisconnectsIdleTerminalSessions) {
  ChatConfig c = small_config();
  c.idle_timeout = minutes(10);
  make_hub(c);
  SessionHandle quiet = connect_quiet(key(1));
  SessionHandle admin = connect_quiet(key(2), true);
  SessionHandle bot = connect_quiet(key(3));
  hub->set_bot(bot.id);
  drain(admin);
  const std::string nq = nick(quiet);
  clock.advance(minutes(10));
  hub->sweep();  // exactly the timeout is not idle
  EXPECT_EQ(hub->health_counts().online, 3u);
  clock.advance(nanoseconds(1));
  hub->sweep();
  EXPECT_EQ(hub->health_counts().online, 2u);
  EXPECT_EQ(*quiet.control.read().farewell, "10 分钟 未发言，已断开 · idle for 10m");
  auto got = drain(admin);
  ASSERT_EQ(got.size(), 1u);
  expect_message(
      *got[0], {MessageKind::System, nq + " 长时间未发言，已断开", "timed out", {}, {}, "general"});
}

// An idle_timeout of zero leaves terminal sessions alone. bot_idle_timeout disconnects only the
// plain bot, while the administrator bot stays. The farewell shows 90 s as 1m30s.
TEST_F(HubTest, SweepDisconnectsIdleBotsOnly) {
  ChatConfig c = small_config();
  c.idle_timeout = seconds(0);
  c.bot_idle_timeout = seconds(90);
  make_hub(c);
  SessionHandle term = connect_quiet(key(1));
  SessionHandle bot = connect_quiet(key(2));
  SessionHandle admin_bot = connect_quiet(key(3), true);
  hub->set_bot(bot.id);
  hub->set_bot(admin_bot.id);
  clock.advance(hours(5));
  hub->sweep();
  EXPECT_EQ(hub->nick_of(bot.id), "");
  EXPECT_NE(hub->nick_of(term.id), "");
  EXPECT_NE(hub->nick_of(admin_bot.id), "");
  EXPECT_EQ(*bot.control.read().farewell, "1m30s 未发言，已断开 · idle for 1m30s");
}

// Shutdown sends every session a Notice whose Chinese text goes with the given English reason,
// then closes its queue and sets its farewell. After that even an administrator's connect is
// rejected, and every session index and room member list is empty.
TEST_F(HubTest, ShutdownNoticesFarewellsAndRefuses) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  drain(a);
  hub->shutdown("Server is restarting — please reconnect in a moment.");
  for (SessionHandle* h : {&a, &b}) {
    auto got = drain(*h);
    ASSERT_GE(got.size(), 1u);
    expect_message(*got[0], {MessageKind::Notice, "服务器正在重启，请稍后重新连接。",
                             "Server is restarting — please reconnect in a moment."});
    EXPECT_EQ(h->rx.try_pop().status, DeliveryReceiver::Status::Closed);
    EXPECT_EQ(*h->control.read().farewell,
              "服务器重启 · Server is restarting — please reconnect in a moment.");
  }
  EXPECT_TRUE(std::holds_alternative<RejectReason>(hub->connect(key(3), true)));
  state([](HubState& st) {
    EXPECT_TRUE(st.sessions.empty());
    EXPECT_TRUE(st.nick_index.empty());
    EXPECT_TRUE(st.addr_sessions.empty());
    EXPECT_TRUE(st.rooms.at("general").members.empty());
  });
}

}  // namespace
}  // namespace kestro::chat
