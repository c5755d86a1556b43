// Shared fixture for the hub's unit tests: a manual clock, a hub with small limits, and
// helpers to connect sessions, drain their queues and reach the locked state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "chat/command_context.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "core/clock.h"

namespace kestro::chat {

// The one door into the hub's private state for tests.
struct HubTestPeer {
  template <class F>
  static auto with_state(Hub& hub, F&& f) {
    std::lock_guard lock(hub.mu_);
    return f(*hub.state_);
  }
  static void join_room(Hub& hub, SessionId id, const std::string& room) {
    std::lock_guard lock(hub.mu_);
    hub.join_room(*hub.state_, id, room);
  }
  static void disconnect(Hub& hub, SessionId id, std::string_view farewell, RoomEvent event) {
    std::lock_guard lock(hub.mu_);
    hub.disconnect(*hub.state_, id, farewell, event);
  }
  static void post_system(Hub& hub, const std::string& room, std::string zh, std::string en) {
    std::lock_guard lock(hub.mu_);
    hub.post_system(*hub.state_, room, std::move(zh), std::move(en));
  }
  static void room_event(Hub& hub, const std::string& room, std::string_view nick,
                         RoomEvent event) {
    std::lock_guard lock(hub.mu_);
    hub.room_event(*hub.state_, room, nick, event);
  }
  static std::string room_label(Hub& hub, std::string_view name) {
    std::lock_guard lock(hub.mu_);
    return Hub::room_label(*hub.state_, name);
  }
  // Stores a chat post as posting does (id, msg_count, cap) without the rules or fan-out.
  static MessagePtr store_post(Hub& hub, const std::string& room, SessionId author,
                               std::string text, core::UtcTime time) {
    std::lock_guard lock(hub.mu_);
    HubState& st = *hub.state_;
    Room& r = *st.room(room);
    Message m;
    m.kind = MessageKind::Chat;
    m.room = room;
    m.text = std::move(text);
    m.author = author;
    m.time = time;
    m.id = st.take_message_id();
    if (const Session* s = st.session(author)) m.from = s->nick;
    auto p = std::make_shared<const Message>(std::move(m));
    ++r.msg_count;
    r.history.push_back(p);
    const std::uint64_t cap = r.is_private ? hub.config().private_history : hub.config().history;
    while (r.history.size() > cap) r.history.pop_front();
    return p;
  }
  // Runs one command line under the lock as Hub::input does and hands back the work it left
  // for after the release, without running it.
  static Hub::Deferred dispatch(Hub& hub, SessionId id, std::string_view line) {
    std::lock_guard lock(hub.mu_);
    Hub::Deferred after;
    hub.dispatch(*hub.state_, id, line, after);
    return after;
  }
  // Runs f(CommandContext&) under the lock as a handler of `id` and hands back what it
  // deferred, without running it.
  template <class F>
  static Hub::Deferred run_handler(Hub& hub, SessionId id, F&& f) {
    std::lock_guard lock(hub.mu_);
    Hub::Deferred after;
    CommandContext c{hub, *hub.state_, id, "test", "", after};
    f(c);
    return after;
  }
  static void run_after_unlock(Hub& hub, SessionId id, const Hub::AfterUnlock& work) {
    hub.run_after_unlock(id, work);
  }
  // Hands work to the offload as Hub::input does with what a command of `id` left.
  static void run_deferred(Hub& hub, SessionId id, Hub::AfterUnlock work) {
    hub.run_deferred(id, Hub::Deferred{std::move(work)});
  }
  // Whether another thread could take the hub lock at this moment.
  static bool lock_is_free(Hub& hub) {
    return std::async(std::launch::async,
                      [&hub] {
                        if (!hub.mu_.try_lock()) return false;
                        hub.mu_.unlock();
                        return true;
                      })
        .get();
  }
  // Makes a private room (as /create would) and moves the session into it.
  static void create_private(Hub& hub, SessionId id, const std::string& name) {
    std::lock_guard lock(hub.mu_);
    HubState& st = *hub.state_;
    st.rooms.try_emplace(name, Room::make(name, "", "", true));  // joins it if it exists
    hub.join_room(st, id, name);
  }
};

// Whether `f` runs to its end within two seconds while another thread holds the hub lock,
// i.e. without taking it. Either way `f` has ended when this returns.
inline bool runs_while_hub_locked(Hub& hub, const std::function<void()>& f) {
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    HubTestPeer::with_state(hub, [&](HubState&) {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  std::future<void> done = std::async(std::launch::async, f);
  const bool in_time = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release.set_value();
  holder.join();
  done.get();  // had it waited for the lock, it has it now and ends
  return in_time;
}

// What a test expects of a message; compared field by field with the whole record.
struct Expect {
  MessageKind kind;
  std::string text;
  std::string en;
  std::vector<std::string> lines{};
  std::vector<std::string> lines_en{};
  std::string room{};
};

inline void expect_message(const Message& m, const Expect& e) {
  EXPECT_EQ(m.kind, e.kind);
  EXPECT_EQ(m.text, e.text);
  EXPECT_EQ(m.en, e.en);
  EXPECT_EQ(m.lines, e.lines);
  EXPECT_EQ(m.lines_en, e.lines_en);
  EXPECT_EQ(m.room, e.room);
  EXPECT_EQ(m.from, "");
  EXPECT_EQ(m.to, "");
  EXPECT_EQ(m.author, 0u);
}

class HubTest : public ::testing::Test {
 protected:
  // Small limits so every edge is cheap to reach.
  static ChatConfig small_config() {
    ChatConfig c;
    c.max_clients = 20;
    c.max_per_ip = 3;
    c.conn_per_min = 10;
    c.onion_max_sessions = 5;
    c.onion_conn_per_min = 6;
    return c;
  }

  void SetUp() override { make_hub(small_config()); }
  void make_hub(ChatConfig c) { hub = Hub::make(std::move(c), clock); }

  std::variant<SessionHandle, RejectReason> try_connect(const std::string& key,
                                                        bool admin = false) {
    return hub->connect(key, admin);
  }

  // Connects and asserts success; the welcome messages stay queued.
  SessionHandle connect(const std::string& key = "aaaaaaaaaaaaaaaaaaaaaaaa", bool admin = false) {
    auto r = hub->connect(key, admin);
    if (auto* reason = std::get_if<RejectReason>(&r)) {
      ADD_FAILURE() << "refused with " << static_cast<int>(*reason);
      return {};
    }
    return std::move(std::get<SessionHandle>(r));
  }

  // Connects and throws away the greeting.
  SessionHandle connect_quiet(const std::string& key = "aaaaaaaaaaaaaaaaaaaaaaaa",
                              bool admin = false) {
    SessionHandle h = connect(key, admin);
    drain(h);
    return h;
  }

  // Everything queued right now (stops at Empty or Closed).
  static std::vector<MessagePtr> drain(SessionHandle& h) {
    std::vector<MessagePtr> out;
    for (;;) {
      auto p = h.rx.try_pop();
      if (p.status != DeliveryReceiver::Status::Message) return out;
      out.push_back(std::move(p.message));
    }
  }

  std::string nick(const SessionHandle& h) { return hub->nick_of(h.id); }

  template <class F>
  auto state(F&& f) {
    return HubTestPeer::with_state(*hub, std::forward<F>(f));
  }

  core::ManualClock clock;
  std::shared_ptr<Hub> hub;
};

}  // namespace kestro::chat
