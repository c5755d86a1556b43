// The chat hub's public face: construction, admission, the queries the front ends and
// the server use, maintenance, and line input. All chat state lives behind one mutex in
// HubState (hub_state.h, internal); front ends only see snapshots and shared Messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/ban_table.h"
#include "chat/config.h"
#include "chat/delivery.h"
#include "chat/message.h"
#include "chat/render_state.h"
#include "chat/room_event.h"
#include "chat/zone.h"
#include "core/clock.h"

namespace kestro::chat {

struct HubState;
struct Session;

// Why Hub::connect refused; one byte, numbers fixed.
enum class RejectReason : std::uint8_t {
  Banned = 0,           // an active ban on the key, and not an administrator
  Full = 1,             // closing, or max_clients sessions connected
  TooManySessions = 2,  // the key has its limit of connected sessions
  TooFast = 3,          // the key had its limit of accepted connects in the last 60 s
};

// One entry of the room bar.
struct RoomTab {
  std::string name;
  std::string label;  // "#name", or "🔒name" for the private tab
  std::uint64_t members = 0;
  std::uint64_t unread = 0;  // 0 for the current room
  bool current = false;
  bool is_private = false;
  bool mentioned = false;  // false for the current room
};

// A snapshot of one session, copied out under the lock. For an unknown id every field
// keeps its default (zone Local, theme empty).
struct SessionView {
  std::string nick;
  std::string room;
  std::string room_label;
  std::string topic;
  std::vector<RoomTab> rooms;  // every public room in order, then the private tab if current
  core::Duration uptime{0};
  Zone zone{};
  ThemeName theme{};
  std::uint64_t online = 0;
  std::uint64_t here = 0;
  bool admin = false;
  bool muted = false;
  bool bell = false;
};

struct HealthCounts {
  std::uint64_t online = 0;
  std::uint64_t rooms = 0;  // public rooms
  std::uint64_t private_rooms = 0;
  std::uint64_t uptime_seconds = 0;
};

// The ban table and the ban version at one moment. Taken under the hub lock in
// O(buckets), read anywhere without it. Ended bans still in the table are in `table`
// until the sweep removes them; running() and for_each_running() leave them out.
struct BanSnapshot {
  BanTable::Snapshot table;
  core::UtcTime at{};  // the UTC time of the snapshot: a ban runs when its end is later
  std::uint64_t version = 0;

  // f(BanView) for every ban running at `at`, in ascending byte order of keys.
  template <class F>
  void for_each_running(F&& f) const {
    table.for_each([&](const BanView& b) {
      if (b.end > at) f(b);
    });
  }
  std::vector<Ban> running() const;
};

// The answer to one input line; the hub never sets quit and clear together.
struct InputResult {
  bool quit = false;   // the front end ends the session
  bool clear = false;  // the front end clears its screen
  // With quit: the hub had already dropped the session, so the user did not ask to leave;
  // the front end ends as on the close signal, with the farewell its cell holds.
  bool gone = false;
  friend bool operator==(const InputResult&, const InputResult&) = default;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // The hub's `new`: applies the config defaults, builds the public rooms, records the
  // start. Exactly one per process. `clock` must outlive the hub (tests pass a ManualClock).
  static std::shared_ptr<Hub> make(ChatConfig config,
                                   const core::Clock& clock = core::Clock::system());

  struct Token {  // only make() can build a Hub
   private:
    friend class Hub;
    Token() = default;
  };
  Hub(Token, ChatConfig config, const core::Clock& clock);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Where the hub sends work too long to run on a session's event loop: building a /bans
  // list, freeing a table /unbanall swapped out, rebuilding the buckets the sweep empties.
  // The offload runs the job later on another thread, or destroys it unrun (at shutdown);
  // either is safe at any time, and a job whose hub is gone does nothing. The app installs
  // its blocking pool before the first session and removes it before the pool goes.
  // Without one (the default, and in tests) the work runs on the caller's thread, after
  // the hub lock is released and before the call returns.
  using Offload = std::function<void(std::function<void()> job)>;
  void set_offload(Offload offload);

  // Read without the lock: neither changes after make.
  const ChatConfig& config() const { return config_; }
  core::Instant start() const { return start_; }
  const core::Clock& clock() const { return clock_; }

  // ---- Public operations: each takes the hub lock itself and never waits. ----

  // Admission: a handle for a new session (already greeted and in the lobby), or why not.
  std::variant<SessionHandle, RejectReason> connect(std::string_view addr_key, bool is_admin);
  // The session's front end ended; nothing for an id already gone.
  void leave(SessionId id);
  // Posts the counted join/leave summaries of crowded rooms (every 30 s).
  void flush_summaries();

  SessionView session_view(SessionId id) const;
  std::vector<std::string> nicknames() const;
  std::string nick_of(SessionId id) const;  // "" for an unknown id
  bool bell_on(SessionId id) const;         // false for an unknown id
  // Another watch of the session's render cell, for a front end that was handed only the
  // id (SessionHandle::render is the same cell); a default watch for an unknown id.
  RenderWatch render_watch(SessionId id) const;
  void set_bot(SessionId id);
  HealthCounts health_counts() const;
  // Holds the lock for a copy of the table's bucket pointers, not for the bans.
  BanSnapshot ban_snapshot() const;
  // Raised by every change of the ban table; the saver compares it before taking a
  // snapshot.
  std::uint64_t ban_version() const;
  // Bans read from the ban file at start; ended ones and "onion" are skipped; the ban
  // version is left alone. Returns how many were taken. Takes the map by value to hand its
  // keys over without copies.
  std::uint64_t load_bans(std::map<std::string, core::UtcTime> loaded);
  // Maintenance (every 60 s): history age, ended bans, idle sessions, nick holds,
  // connect counters. The buckets that lose ended bans are rebuilt through the offload and
  // swapped in under the lock afterwards; the ban version rises then, if a ban went.
  void sweep();
  // Refuses new sessions from now on, tells everyone and disconnects them.
  void shutdown(std::string_view en);

  // Every completed input line of a session (input.cpp). A session the hub no longer
  // holds answers quit and gone. The reply of a command that defers work (/bans) comes
  // through the offload, after the call; it is not even built if, when its job starts, the
  // session has gone or the hub is closing.
  InputResult input(SessionId id, std::string_view line);
  // Start-of-session theme from the SSH user name; unknown words change nothing (personal.cpp).
  void set_theme(SessionId id, std::string_view name);

 private:
  friend struct HubTestPeer;     // unit tests reach the locked state through this
  friend struct CommandContext;  // command handlers reach the internal operations through it

  // ---- Internal operations: called WITH THE HUB LOCK HELD on the locked state; they
  // never lock again. ----

  // Admission, delivery and disconnect (admission.cpp).
  void disconnect(HubState& st, SessionId id, std::string_view farewell, RoomEvent event);
  static void drop_room_if_empty(HubState& st, const std::string& name);
  std::string generate_nick(const HubState& st) const;

  // Rooms (rooms.cpp). join_room: the room and the session exist.
  void join_room(HubState& st, SessionId id, const std::string& room);
  void room_event(HubState& st, const std::string& room, std::string_view nick, RoomEvent event);
  void post_system(HubState& st, const std::string& room, std::string text, std::string en);
  static std::string room_label(const HubState& st, std::string_view name);

  // Line input and posting (input.cpp).
  void post_chat(HubState& st, SessionId id, std::string_view text, bool action);
  bool check_flood(Session& s, double cost);             // true: may proceed
  bool check_muted(Session& s);                          // true: muted, caller stops
  bool check_repeat(Session& s, std::string_view text);  // true: refused, caller stops

  // Work a command leaves for after the hub lock is released (CommandContext::defer); it
  // returns the caller's reply, if there is one. A command may leave several; they run in
  // the order left.
  using AfterUnlock = std::function<std::optional<Message>()>;
  using Deferred = std::vector<AfterUnlock>;

  // Dispatcher (dispatch.cpp); the commands themselves are the table's (commands.h). A
  // handler may leave work in `after`.
  InputResult dispatch(HubState& st, SessionId id, std::string_view line, Deferred& after);
  void reply_unknown_command(HubState& st, SessionId id, std::string_view name);

  // Called WITHOUT the hub lock (input.cpp): hands the work a command of `id` left to the
  // offload, or runs it here when there is none.
  void run_deferred(SessionId id, Deferred work);
  // Called WITHOUT the hub lock (input.cpp): runs the work, then takes the lock to deliver
  // its reply, if any, to the session. Skipped, unrun, once the session is gone or the hub
  // is closing.
  void run_after_unlock(SessionId id, const AfterUnlock& work);

  // Called WITHOUT the hub lock: hands `job` to `offload` (read from offload_ under the
  // lock), or runs it here when there is none. The job gets the hub if it still exists.
  void run_off_lock(std::shared_ptr<const Offload> offload, std::function<void(Hub&)> job);
  // Called WITHOUT the hub lock (maintenance.cpp): swaps a rebuilt sweep in under it.
  void finish_ban_sweep(const BanTable::Sweep& sweep);

  const ChatConfig config_;
  const core::Clock& clock_;
  const core::Instant start_;
  mutable std::mutex mu_;  // the hub lock: guards *state_ and offload_
  const std::unique_ptr<HubState> state_;
  std::shared_ptr<const Offload> offload_;  // null: inline
};

}  // namespace kestro::chat
