// Admission, delivery and disconnect: refusals in order, the greeting of a new session,
// the bounded queue, the farewell and what a departure leaves behind.
#include <regex>

#include "hub_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Returns the refusal held by an attempt, or a value cast from 255 when a session was admitted, so
// an EXPECT_EQ against a named reason fails with a readable value instead of the throw std::get
// would give.
RejectReason reason_of(const std::variant<SessionHandle, RejectReason>& r) {
  const auto* p = std::get_if<RejectReason>(&r);
  return p ? *p : static_cast<RejectReason>(255);
}

bool admitted(const std::variant<SessionHandle, RejectReason>& r) {
  return std::holds_alternative<SessionHandle>(r);
}

// Counts the connect times recorded for a key, giving 0 when the key has no entry, so tests can
// show that a refusal added nothing without needing the key to exist.
std::size_t connects_of(const HubState& st, const std::string& key) {
  auto it = st.addr_connects.find(key);
  return it == st.addr_connects.end() ? 0 : it->second.size();
}

// Once the hub is closing, administrators are refused too, and the reason is Full rather than a
// separate closing reason.
TEST_F(HubTest, ClosingRefusesEveryoneWithFull) {
  hub->shutdown("bye");
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::Full);
  EXPECT_EQ(reason_of(try_connect(kA, true)), RejectReason::Full);
}

TEST_F(HubTest, ActiveBanRefusesUserButAdmitsAdmin) {
  // load_bans reports how many bans it took, here one ban running for 30 more seconds.
  EXPECT_EQ(hub->load_bans({{kA, clock.utc_now() + seconds(30)}}), 1u);
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::Banned);
  auto admin = try_connect(kA, true);
  ASSERT_TRUE(admitted(admin));
  // Admitting an administrator past a ban neither lifts the ban nor bumps the ban version, which
  // stays at 0.
  EXPECT_EQ(hub->ban_snapshot().running(),
            (std::vector<Ban>{{kA, clock.utc_now() + seconds(30)}}));  // the ban stays
  EXPECT_EQ(hub->ban_snapshot().version, 0u);
  // A refused attempt is not counted as a connect.
  state([&](HubState& st) { EXPECT_EQ(connects_of(st, kA), 0u); });
}

// A ban whose end equals the current time counts as over: the connect removes it, which empties
// the list and raises ban_version from 0 to 1.
TEST_F(HubTest, BanEndingExactlyNowIsRemovedAndAdmits) {
  hub->load_bans({{kA, clock.utc_now() + seconds(10)}});
  clock.advance(seconds(10));
  EXPECT_TRUE(admitted(try_connect(kA)));
  state([](HubState& st) {
    EXPECT_TRUE(st.bans.empty());
    EXPECT_EQ(st.ban_version, 1u);
  });
}

// With max_clients 2, a and b fill the hub, so a third ordinary attempt from kA is refused Full
// even though max_per_ip 1 and conn_per_min 1 would also refuse it; the administrator then gets in
// past all three limits.
TEST_F(HubTest, AdminIgnoresCapacityAndAddressLimits) {
  ChatConfig c = small_config();
  c.max_clients = 2;
  c.max_per_ip = 1;
  c.conn_per_min = 1;
  make_hub(c);
  SessionHandle a = connect_quiet(kA);
  SessionHandle b = connect_quiet(kB);
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::Full);
  auto admin = try_connect(kA, true);
  ASSERT_TRUE(admitted(admin));
  state([&](HubState& st) {
    EXPECT_EQ(st.addr_sessions.at(kA), 2u);  // administrators count per address
    EXPECT_EQ(connects_of(st, kA), 1u);      // but never as connects
  });
}

// Capacity is freed by leave: after a departs, the same third key that was refused Full is
// admitted.
TEST_F(HubTest, FullAtMaxClients) {
  ChatConfig c = small_config();
  c.max_clients = 2;
  make_hub(c);
  SessionHandle a = connect_quiet(kA);
  SessionHandle b = connect_quiet(kB);
  EXPECT_EQ(reason_of(try_connect("cccccccccccccccccccccccc")), RejectReason::Full);
  hub->leave(a.id);
  EXPECT_TRUE(admitted(try_connect("cccccccccccccccccccccccc")));
}

// With max_per_ip 3, a fourth session from kA is refused; repeating the refusal leaves the connect
// count at 3, so the session limit is checked without recording an attempt.
TEST_F(HubTest, TooManySessionsDoesNotUseAConnectSlot) {
  std::vector<SessionHandle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(connect_quiet(kA));
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::TooManySessions);
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::TooManySessions);
  state([&](HubState& st) { EXPECT_EQ(connects_of(st, kA), 3u); });
  EXPECT_TRUE(admitted(try_connect(kB)));  // other keys are unaffected
  hub->leave(hs[0].id);
  EXPECT_TRUE(admitted(try_connect(kA)));
}

// Each session leaves at once so the per-address session limit never interferes; connects land at
// t = 0 s through 9 s, and the eleventh at t = 10 s exceeds conn_per_min 10.
TEST_F(HubTest, ConnectRateWindow) {
  const core::Instant first = clock.now();
  for (int i = 0; i < 10; ++i) {
    auto r = try_connect(kA);
    ASSERT_TRUE(admitted(r)) << i;
    hub->leave(std::get<SessionHandle>(r).id);
    clock.advance(seconds(1));
  }
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::TooFast);  // the eleventh
  state([&](HubState& st) { EXPECT_EQ(connects_of(st, kA), 10u); });
  // Advances to exactly t = 60 s: the first connect is then exactly 60 s old and still inside the
  // window.
  clock.advance((first + seconds(60)) - clock.now());
  EXPECT_EQ(reason_of(try_connect(kA)), RejectReason::TooFast);  // exactly 60 s old stays
  clock.advance(nanoseconds(1));
  // One nanosecond later the t = 0 entry drops out and the new connect takes its place, so the
  // count is 10 again.
  EXPECT_TRUE(admitted(try_connect(kA)));
  state([&](HubState& st) { EXPECT_EQ(connects_of(st, kA), 10u); });
}

TEST_F(HubTest, OnionHasItsOwnLimits) {
  // small_config: max_per_ip 3, conn_per_min 10; onion 5 sessions, 6 connects.
  std::vector<SessionHandle> hs;
  // The sixth attempt is refused TooManySessions and is not recorded, so five connects are on
  // record at this point.
  for (int i = 0; i < 5; ++i) hs.push_back(connect_quiet("onion"));
  EXPECT_EQ(reason_of(try_connect("onion")), RejectReason::TooManySessions);
  hub->leave(hs[0].id);
  hs.push_back(connect_quiet("onion"));  // the sixth connect
  // After this leave only four sessions are open, so the next refusal can only come from the
  // six-connect rate limit.
  hub->leave(hs[1].id);
  EXPECT_EQ(reason_of(try_connect("onion")), RejectReason::TooFast);
  // The onion limits apply to that exact key only.
  EXPECT_TRUE(admitted(try_connect("Onion")));
}

// The first generated nick carries exactly four digits; a later one may carry four or five but
// never repeats the first.
TEST_F(HubTest, FirstNickHasFourDigits) {
  SessionHandle a = connect_quiet();
  EXPECT_TRUE(std::regex_match(nick(a), std::regex("anonymous_[0-9]{4}"))) << nick(a);
  SessionHandle b = connect_quiet(kB);
  EXPECT_NE(nick(a), nick(b));
  EXPECT_TRUE(std::regex_match(nick(b), std::regex("anonymous_[0-9]{4,5}"))) << nick(b);
}

// The greeting comes in a fixed order: welcome, message of the day, room history, then the room
// line.
TEST_F(HubTest, GreetingInOrder) {
  ChatConfig c = small_config();
  c.motd = {"第一行", "second", "third"};
  make_hub(c);
  // Stored before the connect, this post shows up in the joiner's history message.
  HubTestPeer::store_post(*hub, "general", 99, "earlier post", clock.utc_now());
  SessionHandle a = connect();
  const std::string n = nick(a);
  auto got = drain(a);
  ASSERT_EQ(got.size(), 4u);
  expect_message(*got[0],
                 {MessageKind::Info,
                  "欢迎，" + n + "！直接打字就能聊天，/help 查看命令。",
                  "Welcome, " + n + "! Just type to chat; /help lists commands.",
                  {"服务器能看到聊天内容，别发能认出你的信息 · /privacy"},
                  {"The server can read messages — don't post anything that identifies you · "
                   "/privacy"}});
  // The first motd line becomes the main text, the rest become extra lines, and the English text
  // stays empty.
  expect_message(*got[1], {MessageKind::Notice, "第一行", "", {"second", "third"}});
  expect_message(*got[2], {MessageKind::History, "", "", {}, {}, "general"});
  EXPECT_TRUE(got[2]->is_history);
  ASSERT_EQ(got[2]->backlog.size(), 1u);
  EXPECT_EQ(got[2]->backlog[0]->text, "earlier post");
  EXPECT_TRUE(got[2]->backlog[0]->is_history);
  // Only this one session: the lobby has history, but the joiner is alone in a public room.
  expect_message(*got[3], {MessageKind::Info,
                           "已进入 #general · 大厅 · 什么都可以聊 · 1 人",
                           "Now in #general · Lobby · anything goes · 1 here",
                           {"暂时只有你在线，有人进来会显示在这里 · you're the only one online "
                            "for now; arrivals show up here"},
                           {},
                           "general"});
  // Nothing is queued after the four greeting messages.
  EXPECT_EQ(drain(a).size(), 0u);
}

// Without a motd or stored posts, only the welcome and the room line are sent.
TEST_F(HubTest, NoMotdNoHistoryMeansTwoMessages) {
  SessionHandle a = connect();
  auto got = drain(a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->kind, MessageKind::Info);
  EXPECT_EQ(got[1]->en.substr(0, 15), "Now in #general");
}

// slow never reads while fast reads after every post, so only slow's bounded queue fills up.
TEST_F(HubTest, HundredTwentyNinthMessageLostForThatSessionOnly) {
  SessionHandle slow = connect_quiet(kA);
  SessionHandle fast = connect_quiet(kB);
  drain(slow);  // fast's arrival line
  for (int i = 0; i < 129; ++i) {
    HubTestPeer::post_system(*hub, "general", "zh" + std::to_string(i), "en");
    auto got = drain(fast);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0]->text, "zh" + std::to_string(i));
  }
  auto got = drain(slow);
  // The first 128 posts are kept and zh128 is the one dropped, so a full queue loses the newest
  // message, not the oldest.
  ASSERT_EQ(got.size(), kDeliveryCapacity);
  EXPECT_EQ(got.front()->text, "zh0");
  EXPECT_EQ(got.back()->text, "zh127");
  HubTestPeer::post_system(*hub, "general", "after", "en");  // room again once read
  EXPECT_EQ(drain(slow).at(0)->text, "after");
}

// leave closes the channel only after what was already queued: the two greeting messages still
// arrive before Closed.
TEST_F(HubTest, LeaveDrainsThenClosesWithEmptyFarewell) {
  SessionHandle a = connect(kA);
  hub->leave(a.id);
  EXPECT_EQ(drain(a).size(), 2u);  // the greeting is still delivered
  EXPECT_EQ(a.rx.try_pop().status, DeliveryReceiver::Status::Closed);
  auto snap = a.control.read();
  // The farewell is set once, to an empty string, raising the control version to 1 and marking the
  // sender gone; nick_of then returns an empty nick.
  EXPECT_EQ(snap.version, 1u);
  EXPECT_EQ(snap.farewell, std::optional<std::string>(""));
  EXPECT_TRUE(snap.sender_gone);
  EXPECT_EQ(hub->nick_of(a.id), "");
}

TEST_F(HubTest, KickFarewellWinsOverLaterLeave) {
  SessionHandle a = connect_quiet(kA);
  SessionHandle b = connect_quiet(kB);
  drain(a);
  const std::string nb = nick(b);
  // The kick sets the farewell first; the later leave neither replaces it nor raises the version
  // past 1.
  HubTestPeer::disconnect(*hub, b.id, "被管理员踢出 · kicked by admin", RoomEvent::Kicked);
  hub->leave(b.id);
  EXPECT_EQ(*b.control.read().farewell, "被管理员踢出 · kicked by admin");
  EXPECT_EQ(b.control.read().version, 1u);
  auto got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  expect_message(*got[0],
                 {MessageKind::System, nb + " 被管理员踢出", "was kicked", {}, {}, "general"});
  // The kick notice is a room message with a nonzero id, unlike direct answers, which carry id 0.
  EXPECT_NE(got[0]->id, 0u);
}

// Two sessions share kA, so the first departure lowers its count to 1 instead of removing the key.
TEST_F(HubTest, DepartureUpdatesCountersAndIndexes) {
  SessionHandle a = connect_quiet(kA);
  SessionHandle a2 = connect_quiet(kA);
  const std::string na = nick(a);
  hub->leave(a.id);
  state([&](HubState& st) {
    EXPECT_EQ(st.addr_sessions.at(kA), 1u);
    EXPECT_FALSE(st.nick_index.contains(na));
    EXPECT_FALSE(st.rooms.at("general").members.contains(a.id));
    EXPECT_TRUE(st.nick_holds.empty());  // a generated nick is never held
  });
  auto got = drain(a2);
  ASSERT_EQ(got.size(), 1u);
  expect_message(*got[0], {MessageKind::System, na + " 离开了", "left", {}, {}, "general"});
  // When the last session of a key leaves, the key is erased from addr_sessions instead of being
  // kept at 0.
  hub->leave(a2.id);
  state([&](HubState& st) {
    EXPECT_FALSE(st.addr_sessions.contains(kA));
    EXPECT_TRUE(st.sessions.empty());
    EXPECT_TRUE(st.nick_index.empty());
  });
}

// Sets a chosen nick by editing the state directly, with the index keyed in lowercase and
// last_rename marking it as chosen.
TEST_F(HubTest, ChosenNickIsHeld) {
  SessionHandle a = connect_quiet(kA);
  state([&](HubState& st) {
    Session& s = *st.session(a.id);
    st.nick_index.erase(s.nick);
    s.nick = "Alice";
    st.nick_index.insert_or_assign("alice", a.id);
    s.last_rename = clock.now();
  });
  clock.advance(seconds(5));
  hub->leave(a.id);
  state([&](HubState& st) {
    ASSERT_TRUE(st.nick_holds.contains("alice"));
    EXPECT_EQ(st.nick_holds.at("alice").addr_key, kA);
    // The hold on the lowercase key runs 600 s from the departure, not from the rename five
    // seconds earlier.
    EXPECT_EQ(st.nick_holds.at("alice").until, clock.now() + seconds(600));
    EXPECT_TRUE(st.nick_index.empty());
  });
}

// The departure of its only member deletes the private room together with its stored post.
TEST_F(HubTest, LastMemberLeavingPrivateRoomDeletesIt) {
  SessionHandle a = connect_quiet(kA);
  HubTestPeer::create_private(*hub, a.id, "p-abc");
  HubTestPeer::store_post(*hub, "p-abc", a.id, "secret", clock.utc_now());
  EXPECT_EQ(HubTestPeer::room_label(*hub, "p-abc"), "🔒p-abc");
  hub->leave(a.id);
  state([](HubState& st) {
    EXPECT_FALSE(st.rooms.contains("p-abc"));
    EXPECT_TRUE(st.rooms.contains("general"));  // an empty public room stays
  });
  // Once the room is gone, its label falls back to the plain # form.
  EXPECT_EQ(HubTestPeer::room_label(*hub, "p-abc"), "#p-abc");
}

}  // namespace
}  // namespace kestro::chat
