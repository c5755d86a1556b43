// The hub's data model: config defaults, construction, Message records, the delivery
// queue and the farewell cell.
#include <cmath>
#include <limits>
#include <thread>

#include "hub_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks what apply_defaults gives a default-constructed ChatConfig: five public rooms in a fixed
// order, each with two topic texts, and every numeric limit filled in. A zero idle_timeout and
// bot_idle_timeout come out still zero, so for those two fields zero is a value that is kept, not
// one that gets replaced.
TEST(HubConfig, EmptyConfigGetsEveryDefault) {
  const ChatConfig c = apply_defaults(ChatConfig{});
  ASSERT_EQ(c.rooms.size(), 5u);
  EXPECT_EQ(c.rooms[0].name, "general");
  EXPECT_EQ(c.rooms[0].topic_zh, "大厅 · 什么都可以聊");
  EXPECT_EQ(c.rooms[0].topic_en, "Lobby · anything goes");
  EXPECT_EQ(c.rooms[3].name, "technology");
  EXPECT_EQ(c.rooms[3].topic_en, "Programming, Linux, networks, security");
  EXPECT_EQ(c.rooms[4].name, "anonymous");
  EXPECT_EQ(c.history, 500u);
  EXPECT_EQ(c.private_history, 100u);
  EXPECT_EQ(c.history_ttl, seconds(86400));
  EXPECT_EQ(c.rename_cooldown, seconds(20));
  EXPECT_EQ(c.nick_hold, seconds(600));
  EXPECT_EQ(c.idle_timeout, seconds(0));
  EXPECT_EQ(c.bot_idle_timeout, seconds(0));
  EXPECT_EQ(c.max_len, 500u);
  EXPECT_EQ(c.max_clients, 1000u);
  EXPECT_EQ(c.max_per_ip, 3u);
  EXPECT_EQ(c.conn_per_min, 10u);
  EXPECT_EQ(c.msg_burst, 5.0);
  EXPECT_EQ(c.msg_rate, 1.0);
  EXPECT_EQ(c.max_private_rooms, 500u);
  EXPECT_EQ(c.onion_max_sessions, 300u);
  EXPECT_EQ(c.onion_conn_per_min, 120u);
  EXPECT_EQ(c.quiet_above, 20);
}

// private_history is derived from history. A zero history becomes 500 and private_history becomes
// 100. A history of 40 gives 40 for both. A history of 100000 is kept, but private_history stays
// at 100. In all three cases private_history ends up as the smaller of the final history and 100.
TEST(HubConfig, PrivateHistoryFollowsHistory) {
  struct Case {
    const char* name;
    std::uint64_t history;
    std::uint64_t want_history;
    std::uint64_t want_private;
  };
  for (const Case& tc :
       {Case{"zero", 0, 500, 100}, Case{"forty", 40, 40, 40}, Case{"huge", 100000, 100000, 100}}) {
    ChatConfig in;
    in.history = tc.history;
    const ChatConfig c = apply_defaults(in);
    EXPECT_EQ(c.history, tc.want_history) << tc.name;
    EXPECT_EQ(c.private_history, tc.want_private) << tc.name;
  }
}

// Shows which inputs apply_defaults leaves alone: a given room list (even one with an empty
// English topic), a sub-second history_ttl and a negative quiet_above. A NaN msg_burst also comes
// through unchanged. A zero msg_rate and a negative msg_burst are both replaced by their defaults.
TEST(HubConfig, KeptValues) {
  ChatConfig in;
  in.rooms = {{"lobby", "only topic", ""}};
  in.history_ttl = milliseconds(500);
  in.quiet_above = -1;
  in.msg_burst = std::numeric_limits<double>::quiet_NaN();
  in.msg_rate = 0;
  in.idle_timeout = seconds(0);
  const ChatConfig c = apply_defaults(in);
  ASSERT_EQ(c.rooms.size(), 1u);
  EXPECT_EQ(c.rooms[0].name, "lobby");
  EXPECT_EQ(c.history_ttl, milliseconds(500));
  EXPECT_EQ(c.quiet_above, -1);
  EXPECT_TRUE(std::isnan(c.msg_burst));
  EXPECT_EQ(c.msg_rate, 1.0);
  ChatConfig neg;
  neg.msg_burst = -3;
  EXPECT_EQ(apply_defaults(neg).msg_burst, 5.0);
}

// Right after construction the public rooms sit in config order, and the session counter, message
// counter and ban version are all zero. The test clock is never advanced, so start() equals the
// clock's current time.
TEST_F(HubTest, ConstructionBuildsPublicRoomsInOrder) {
  state([](HubState& st) {
    EXPECT_EQ(st.room_order, (std::vector<std::string>{"general", "chinese", "english",
                                                       "technology", "anonymous"}));
    EXPECT_EQ(st.rooms.size(), 5u);
    EXPECT_FALSE(st.rooms.at("general").is_private);
    EXPECT_EQ(st.next_session_id, 0u);
    EXPECT_EQ(st.next_message_id, 0u);
    EXPECT_EQ(st.ban_version, 0u);
  });
  EXPECT_EQ(hub->start(), clock.now());
}

TEST_F(HubTest, FirstIdsAreOne) {
  SessionHandle a = connect_quiet();
  EXPECT_EQ(a.id, 1u);
  // The lobby arrival line took id 1 even though nobody was there to read it.
  EXPECT_EQ(state([](HubState& st) { return st.next_message_id; }), 1u);
  // The lobby arrival line already used id 1, so this system post takes id 2.
  HubTestPeer::post_system(*hub, "general", "zh", "en");
  auto got = drain(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, 2u);
  HubTestPeer::post_system(*hub, "nowhere", "zh", "en");  // no room: no id used
  HubTestPeer::post_system(*hub, "general", "zh", "en");
  EXPECT_EQ(drain(a).at(0)->id, 3u);
  // Session ids count apart from message ids, so the second session gets 2 even though three
  // message ids are already used.
  EXPECT_EQ(connect_quiet("bbbbbbbbbbbbbbbbbbbbbbbb").id, 2u);
}

// Message::make fills only the kind, both texts and the time. Room, sender, target, line lists,
// backlog, id, author and the history flag all stay at their zero values, so any caller that needs
// them must set them afterwards.
TEST(HubMessage, MakeSetsOnlyKindTextsAndTime) {
  const core::UtcTime t = core::ManualClock().utc_now();
  const Message m = Message::make(MessageKind::Error, "中", "en", t);
  EXPECT_EQ(m.kind, MessageKind::Error);
  EXPECT_EQ(m.text, "中");
  EXPECT_EQ(m.en, "en");
  EXPECT_EQ(m.time, t);
  EXPECT_TRUE(m.room.empty() && m.from.empty() && m.to.empty() && m.lines.empty() &&
              m.lines_en.empty() && m.backlog.empty());
  EXPECT_EQ(m.id, 0u);
  EXPECT_EQ(m.author, 0u);
  EXPECT_FALSE(m.is_history);
}

// Pins the numeric values of a few enumerators, so inserting or reordering enumerators makes this
// test fail.
TEST(HubMessage, KindNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(MessageKind::Chat), 0);
  EXPECT_EQ(static_cast<int>(MessageKind::System), 2);
  EXPECT_EQ(static_cast<int>(MessageKind::DmOut), 4);
  EXPECT_EQ(static_cast<int>(MessageKind::Notice), 7);
  EXPECT_EQ(static_cast<int>(MessageKind::History), 9);
  EXPECT_EQ(static_cast<int>(RejectReason::TooFast), 3);
}

// Wraps an Info message with the given text and an empty English text in a shared const pointer,
// which is the form the delivery queue carries.
MessagePtr msg(const std::string& text) {
  return std::make_shared<const Message>(Message::make(MessageKind::Info, text, ""));
}

// The queue holds exactly kDeliveryCapacity messages. The next push returns false at once and the
// message is dropped, with no blocking. Pops come back in push order, then report Empty, and
// popping frees space for new pushes.
TEST(HubDelivery, FifoUpToCapacityThenDrops) {
  DeliveryPair q = DeliveryPair::make();
  for (std::size_t i = 0; i < kDeliveryCapacity; ++i)
    EXPECT_TRUE(q.tx.try_push(msg(std::to_string(i))));
  EXPECT_FALSE(q.tx.try_push(msg("lost")));
  for (std::size_t i = 0; i < kDeliveryCapacity; ++i) {
    auto p = q.rx.try_pop();
    ASSERT_EQ(p.status, DeliveryReceiver::Status::Message);
    EXPECT_EQ(p.message->text, std::to_string(i));
  }
  EXPECT_EQ(q.rx.try_pop().status, DeliveryReceiver::Status::Empty);
  EXPECT_TRUE(q.tx.try_push(msg("again")));  // room again after draining
}

// Destroying the sender does not throw away queued messages. The receiver still pops both of them,
// and only then reports Closed, which it keeps reporting on every later pop.
TEST(HubDelivery, ClosedOnlyAfterDrain) {
  DeliveryPair q = DeliveryPair::make();
  q.tx.try_push(msg("a"));
  q.tx.try_push(msg("b"));
  { DeliverySender gone = std::move(q.tx); }
  EXPECT_EQ(q.rx.try_pop().message->text, "a");
  EXPECT_EQ(q.rx.try_pop().message->text, "b");
  EXPECT_EQ(q.rx.try_pop().status, DeliveryReceiver::Status::Closed);
  EXPECT_EQ(q.rx.try_pop().status, DeliveryReceiver::Status::Closed);
}

// Once the receiver has been destroyed, try_push returns false instead of queueing into nothing.
TEST(HubDelivery, PushToGoneReceiverFails) {
  DeliveryPair q = DeliveryPair::make();
  { DeliveryReceiver gone = std::move(q.rx); }
  EXPECT_FALSE(q.tx.try_push(msg("x")));
}

// The waker runs once for each push that succeeds and once when the sender is destroyed. A second
// set_waker call has no effect.
TEST(HubDelivery, WakerAfterPushAndAtClose) {
  DeliveryPair q = DeliveryPair::make();
  auto wakes = std::make_shared<int>(0);
  q.rx.set_waker([wakes] { ++*wakes; });
  q.rx.set_waker([wakes] { *wakes += 100; });  // ignored: set once
  q.tx.try_push(msg("a"));
  EXPECT_EQ(*wakes, 1);
  // After "a" only kDeliveryCapacity − 1 slots are free. Of these kDeliveryCapacity pushes, all
  // but the last succeed, so the wake count reaches exactly kDeliveryCapacity.
  for (std::size_t i = 0; i < kDeliveryCapacity; ++i) q.tx.try_push(msg("fill"));
  EXPECT_EQ(*wakes, static_cast<int>(kDeliveryCapacity));  // the failed push woke nobody
  { DeliverySender gone = std::move(q.tx); }
  // Destroying the sender adds one more wake, even though the queue is still full.
  EXPECT_EQ(*wakes, static_cast<int>(kDeliveryCapacity) + 1);
}

// Four producers each push 2000 messages, retrying whenever the queue is full, while one consumer
// pops until it has 8000. The final Empty shows that no message was lost and none was left over.
TEST(HubDelivery, ManyProducersOneConsumer) {
  DeliveryPair q = DeliveryPair::make();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> pushed{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        while (!q.tx.try_push(msg(std::to_string(t)))) std::this_thread::yield();
        ++pushed;
      }
    });
  }
  int popped = 0;
  while (popped < kThreads * kEach) {
    auto p = q.rx.try_pop();
    if (p.status == DeliveryReceiver::Status::Message)
      ++popped;
    else
      std::this_thread::yield();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(pushed.load(), kThreads * kEach);
  EXPECT_EQ(q.rx.try_pop().status, DeliveryReceiver::Status::Empty);
}

// Only the first farewell is stored, even when its text is empty. The second call changes neither
// the text nor the version, and it does not wake the receiver. changed() stays true until
// mark_seen. Destroying the control sender wakes the receiver a second time and sets sender_gone.
TEST(HubControl, FirstFarewellWins) {
  SessionControlPair c = SessionControlPair::make();
  auto wakes = std::make_shared<int>(0);
  c.rx.set_waker([wakes] { ++*wakes; });
  EXPECT_FALSE(c.rx.changed());
  c.tx.set_farewell("");  // an empty text counts
  c.tx.set_farewell("second");
  EXPECT_EQ(*wakes, 1);
  EXPECT_TRUE(c.rx.changed());
  auto snap = c.rx.read();
  EXPECT_EQ(snap.version, 1u);
  ASSERT_TRUE(snap.farewell.has_value());
  EXPECT_EQ(*snap.farewell, "");
  EXPECT_FALSE(snap.sender_gone);
  c.rx.mark_seen();
  EXPECT_FALSE(c.rx.changed());
  { SessionControl gone = std::move(c.tx); }
  EXPECT_EQ(*wakes, 2);
  EXPECT_TRUE(c.rx.read().sender_gone);
}

// KeyHash is seeded by two values. The same seed always gives the same hash for a key, a different
// seed gives a different hash, and an empty key hashes differently from a key of one zero byte.
TEST(HubKeyHash, SeedChangesHash) {
  const KeyHash a{1, 2}, b{3, 4};
  EXPECT_EQ(a("general"), a("general"));
  EXPECT_NE(a("general"), b("general"));
  EXPECT_NE(a(""), a(std::string(1, '\0')));
  EXPECT_NE(a("abcdefgh"), a("abcdefgi"));  // a whole 8-byte block
}

}  // namespace
}  // namespace kestro::chat
