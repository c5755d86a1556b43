// Rooms: joining, history replay, arrival hints, room events and their summaries.
#include "hub_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Tests room membership inside the hub: history replay on join (TTL boundary, replay cap, ignored
// authors), the hint lines attached to the closing "Now in" message, membership event lines sent
// to the rooms a session leaves and enters, read counts and mention flags kept when a session
// moves, deletion of a private room when its last member leaves, and the join and leave counts
// that crowded rooms collect instead of posting event lines. HubTestPeer stores posts, moves
// sessions and raises events directly, so no command parsing is involved. key(i) zero-pads i to 24
// characters (key(7) is 23 zeros then 7) to give each connection a distinct key. HubQuietTest
// rebuilds the hub with quiet_above set to 2 for the summary tests.
std::string key(int i) {
  std::string k = std::to_string(i);
  return std::string(24 - k.size(), '0') + k;
}

class HubRoomsTest : public HubTest {
 protected:
  // The "Now in" message is always the last one of a join.
  MessagePtr last_of(SessionHandle& h) {
    // Returns nullptr when nothing was queued, so callers that dereference it rely on the join
    // having produced messages.
    auto got = drain(h);
    return got.empty() ? nullptr : got.back();
  }
};

// The cutoff is inclusive: a post exactly history_ttl old is replayed, and one a nanosecond older
// is dropped. The older post is also removed from stored history at join time, leaving one entry.
// The History batch is the second of three messages and carries the join time.
TEST_F(HubRoomsTest, HistoryTtlBoundaryAtJoin) {
  ChatConfig c = small_config();
  c.history_ttl = seconds(10);
  make_hub(c);
  const core::UtcTime now = clock.utc_now();
  HubTestPeer::store_post(*hub, "general", 99, "too old", now - seconds(10) - nanoseconds(1));
  HubTestPeer::store_post(*hub, "general", 99, "just in time", now - seconds(10));
  SessionHandle a = connect();
  auto got = drain(a);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got[1]->kind, MessageKind::History);
  ASSERT_EQ(got[1]->backlog.size(), 1u);
  EXPECT_EQ(got[1]->backlog[0]->text, "just in time");
  EXPECT_EQ(got[1]->time, now);
  state([](HubState& st) { EXPECT_EQ(st.rooms.at("general").history.size(), 1u); });
}

TEST_F(HubRoomsTest, ReplayIsCappedToNewest) {
  ChatConfig c = small_config();
  c.history = 3;
  make_hub(c);
  // Five posts are stored directly under a cap of 3, so replay keeps the newest three, oldest
  // first: "2", "3", "4".
  state([&](HubState& st) {  // more stored than the cap, as after a lowered limit
    for (int i = 0; i < 5; ++i) {
      Message m;
      m.text = std::to_string(i);
      m.time = clock.utc_now();
      st.rooms.at("general").history.push_back(std::make_shared<const Message>(m));
    }
  });
  SessionHandle a = connect();
  auto got = drain(a);
  ASSERT_EQ(got[1]->kind, MessageKind::History);
  ASSERT_EQ(got[1]->backlog.size(), 3u);
  EXPECT_EQ(got[1]->backlog[0]->text, "2");
  EXPECT_EQ(got[1]->backlog[2]->text, "4");
}

// b first moves to #english so that returning to #general is a real join. Once a's post is
// filtered out the replay is empty, so no History batch is sent. The "no messages yet" hint is not
// sent either, because the room does have history.
TEST_F(HubRoomsTest, ReplaySkipsIgnoredAuthorsAndGivesNoHint) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  HubTestPeer::store_post(*hub, "general", a.id, "from a", clock.utc_now());
  HubTestPeer::join_room(*hub, b.id, "english");
  state([&](HubState& st) { st.session(b.id)->ignored.insert(a.id); });
  drain(b);
  HubTestPeer::join_room(*hub, b.id, "general");
  auto got = drain(b);
  ASSERT_EQ(got.size(), 1u);  // no History batch, and no "no messages yet" hint either
  expect_message(*got[0], {MessageKind::Info,
                           "已进入 #general · 大厅 · 什么都可以聊 · 2 人",
                           "Now in #general · Lobby · anything goes · 2 here",
                           {},
                           {},
                           "general"});
}

// Three sessions sit in #english and three in #chinese. With a tie, the hint names the room that
// comes earlier in room order, #chinese, as the /rooms listing shows.
TEST_F(HubRoomsTest, HintNamesBusiestRoomEarlierOnTie) {
  std::vector<SessionHandle> hs;
  for (int i = 0; i < 6; ++i) {
    hs.push_back(connect_quiet(key(i)));
    HubTestPeer::join_room(*hub, hs.back().id, i < 3 ? "english" : "chinese");
  }
  SessionHandle me = connect(key(9));
  auto info = last_of(me);
  expect_message(*info, {MessageKind::Info,
                         "已进入 #general · 大厅 · 什么都可以聊 · 1 人",
                         "Now in #general · Lobby · anything goes · 1 here",
                         {"这里暂时只有你；#chinese 有 3 人，/join chinese · only you here; "
                          "#chinese has 3 — /join chinese"},
                         {},
                         "general"});
}

// The only other person is in a private room, so the hint names no room and only says arrivals
// will appear here.
TEST_F(HubRoomsTest, HintWhenOthersAreAllInPrivateRooms) {
  SessionHandle a = connect_quiet(key(1));
  HubTestPeer::create_private(*hub, a.id, "p-x");
  SessionHandle b = connect(key(2));
  EXPECT_EQ(last_of(b)->lines,
            (std::vector<std::string>{"这里暂时只有你，有人进来会显示在这里 · only you here for "
                                      "now; arrivals show up here"}));
}

// With a present, b gets the "say something" hint only while #general has no history. In #english,
// which holds one post, the "Now in" message has no hint lines at all.
TEST_F(HubRoomsTest, HintWithCompanyDependsOnHistory) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect(key(2));
  EXPECT_EQ(
      last_of(b)->lines,
      (std::vector<std::string>{"这里还没有消息，说第一句吧 · no messages yet — say something"}));
  HubTestPeer::store_post(*hub, "english", a.id, "hello", clock.utc_now());
  HubTestPeer::join_room(*hub, a.id, "english");
  HubTestPeer::join_room(*hub, b.id, "english");
  auto got = drain(b);
  EXPECT_EQ(got.back()->en, "Now in #english · English channel · 2 here");
  EXPECT_TRUE(got.back()->lines.empty());
}

TEST_F(HubRoomsTest, PrivateRoomInfo) {
  SessionHandle a = connect_quiet(key(1));
  HubTestPeer::create_private(*hub, a.id, "p-x7");
  expect_message(*last_of(a), {MessageKind::Info,
                               "已进入 🔒p-x7 · 私人房间 · 1 人",
                               "Now in 🔒p-x7 · private room · 1 here",
                               {"这里还没有消息，说第一句吧 · no messages yet — say something"},
                               {},
                               "p-x7"});
}

// Moving tells the old room "left for another room" and the new room "joined", one line each. Both
// read counts are set to the rooms' history sizes (one post each), and the mention flag for the
// entered room is cleared.
TEST_F(HubRoomsTest, MovingTellsBothRoomsAndRecordsReadCounts) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  SessionHandle c = connect_quiet(key(3));
  HubTestPeer::join_room(*hub, c.id, "english");
  drain(a);
  drain(b);
  drain(c);
  const std::string nb = nick(b);
  HubTestPeer::store_post(*hub, "general", a.id, "one", clock.utc_now());
  HubTestPeer::store_post(*hub, "english", c.id, "two", clock.utc_now());
  state([&](HubState& st) { st.session(b.id)->mentions.insert("english"); });
  HubTestPeer::join_room(*hub, b.id, "english");
  auto to_a = drain(a);
  ASSERT_EQ(to_a.size(), 1u);
  expect_message(
      *to_a[0],
      {MessageKind::System, nb + " 去了别的房间", "left for another room", {}, {}, "general"});
  auto to_c = drain(c);
  ASSERT_EQ(to_c.size(), 1u);
  expect_message(*to_c[0], {MessageKind::System, nb + " 进入了房间", "joined", {}, {}, "english"});
  state([&](HubState& st) {
    const Session& s = *st.session(b.id);
    EXPECT_EQ(s.room, "english");
    EXPECT_EQ(s.read_counts.at("general"), 1u);
    EXPECT_EQ(s.read_counts.at("english"), 1u);
    EXPECT_FALSE(s.mentions.contains("english"));
  });
}

TEST_F(HubRoomsTest, LeavingPrivateRoomAsLastDeletesIt) {
  SessionHandle a = connect_quiet(key(1));
  HubTestPeer::create_private(*hub, a.id, "p-q");
  HubTestPeer::join_room(*hub, a.id, "general");
  state([](HubState& st) { EXPECT_FALSE(st.rooms.contains("p-q")); });
}

// Every room event: its line, and whether a crowded room counts it instead of posting it.
struct EventCase {
  RoomEvent event;
  const char* zh;
  const char* en;
  bool counted_when_crowded;
};
// Kicks and bans are always posted as lines; the other four events are only counted once a room is
// crowded.
const EventCase kEvents[] = {
    {RoomEvent::Joined, "bob 进入了房间", "joined", true},
    {RoomEvent::LeftForAnotherRoom, "bob 去了别的房间", "left for another room", true},
    {RoomEvent::Left, "bob 离开了", "left", true},
    {RoomEvent::TimedOut, "bob 长时间未发言，已断开", "timed out", true},
    {RoomEvent::Kicked, "bob 被管理员踢出", "was kicked", false},
    {RoomEvent::Banned, "bob 被管理员封禁", "was banned", false},
};

// With a the only member, every event is posted as its own line; an event for an unknown room is
// dropped without error.
TEST_F(HubRoomsTest, EventTexts) {
  SessionHandle a = connect_quiet(key(1));
  for (const EventCase& tc : kEvents) {
    HubTestPeer::room_event(*hub, "general", "bob", tc.event);
    auto got = drain(a);
    ASSERT_EQ(got.size(), 1u) << tc.en;
    expect_message(*got[0], {MessageKind::System, tc.zh, tc.en, {}, {}, "general"});
  }
  HubTestPeer::room_event(*hub, "gone", "bob", RoomEvent::Left);  // no such room: nothing
  EXPECT_TRUE(drain(a).empty());
}

class HubQuietTest : public HubRoomsTest {
 protected:
  void SetUp() override {
    ChatConfig c = small_config();
    c.quiet_above = 2;
    make_hub(c);
  }
};

// A crowded room is judged by members other than the arriving or leaving one. c finds 2, not above
// 2, so its join is posted; d and e find 3 and 4 and are counted. flush_summaries posts the
// pending count and clears it, so a second flush posts nothing. The kick goes out at once while
// the leave waits for the next flush.
TEST_F(HubQuietTest, CrowdedRoomsCountArrivalsAndDepartures) {
  SessionHandle a = connect_quiet(key(1));
  SessionHandle b = connect_quiet(key(2));
  drain(a);
  SessionHandle c = connect_quiet(key(3));  // 2 members before: posted
  EXPECT_EQ(drain(a).size(), 1u);
  SessionHandle d = connect_quiet(key(4));  // 3 before: counted
  SessionHandle e = connect_quiet(key(5));
  EXPECT_TRUE(drain(a).empty());
  state([](HubState& st) { EXPECT_EQ(st.rooms.at("general").pending_joins, 2u); });
  hub->flush_summaries();
  auto got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  expect_message(*got[0], {MessageKind::System, "2 人进入", "2 joined", {}, {}, "general"});
  hub->flush_summaries();  // nothing pending: nothing posted
  EXPECT_TRUE(drain(a).empty());

  hub->leave(e.id);  // 4 left behind > 2: counted
  EXPECT_TRUE(drain(a).empty());
  const std::string nd = nick(d);
  HubTestPeer::disconnect(*hub, d.id, "kick", RoomEvent::Kicked);  // never summarised
  got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->text, nd + " 被管理员踢出");
  hub->flush_summaries();
  got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  expect_message(*got[0], {MessageKind::System, "1 人离开", "1 left", {}, {}, "general"});
}

// Among the counted events, Joined adds to pending_joins and the other three (left for another
// room, left, timed out) add to pending_leaves, giving 1 and 3.
TEST_F(HubQuietTest, CrowdedRoomCountsOnlySummarisableEvents) {
  std::vector<SessionHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(connect_quiet(key(i)));  // 3 members > 2
  drain(hs[0]);
  for (const EventCase& tc : kEvents) {
    HubTestPeer::room_event(*hub, "general", "bob", tc.event);
    auto got = drain(hs[0]);
    ASSERT_EQ(got.size(), tc.counted_when_crowded ? 0u : 1u) << tc.en;
    if (!got.empty()) {
      EXPECT_EQ(got[0]->text, tc.zh);
    }
  }
  state([](HubState& st) {
    EXPECT_EQ(st.rooms.at("general").pending_joins, 1u);
    EXPECT_EQ(st.rooms.at("general").pending_leaves, 3u);
  });
}

// When both counts are pending, one line carries both, joins first: "3 joined, 1 left".
TEST_F(HubQuietTest, SummaryOfBoth) {
  std::vector<SessionHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(connect_quiet(key(i)));
  drain(hs[0]);
  state([](HubState& st) {
    st.rooms.at("general").pending_joins = 3;
    st.rooms.at("general").pending_leaves = 1;
  });
  hub->flush_summaries();
  auto got = drain(hs[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->text, "3 人进入、1 人离开");
  EXPECT_EQ(got[0]->en, "3 joined, 1 left");
}

// A negative quiet_above turns counting off: each of 14 arrivals is posted to a as its own line,
// however full #general gets.
TEST_F(HubRoomsTest, NegativeQuietAboveNeverSummarises) {
  ChatConfig c = small_config();
  c.quiet_above = -1;
  make_hub(c);
  SessionHandle a = connect_quiet(key(0));
  for (int i = 1; i < 15; ++i) {
    connect_quiet(key(i));
    EXPECT_EQ(drain(a).size(), 1u) << i;
  }
}

}  // namespace
}  // namespace kestro::chat
