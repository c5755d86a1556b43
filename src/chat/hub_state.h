// The hub's mutable state and its records (sessions, rooms, holds). Internal to the chat
// layer: only chat sources (and chat unit tests) include it; everything here is guarded
// by the hub lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat/ban_table.h"
#include "chat/delivery.h"
#include "chat/hub.h"
#include "chat/message.h"
#include "chat/zone.h"
#include "core/clock.h"
#include "core/token_bucket.h"

namespace kestro::chat {

// Keyed hash for maps whose keys a client chooses (nicks, address keys, room names): a
// per-hub random seed keeps collision floods from being planned offline. SipHash-1-3.
struct KeyHash {
  using is_transparent = void;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(std::string_view s) const noexcept;
};

struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, KeyHash, KeyEq>;
using TextSet = std::unordered_set<std::string, KeyHash, KeyEq>;
using IdSet = std::unordered_set<SessionId>;

// A chosen nick reserved for its address key after its owner left.
struct NickHold {
  std::string addr_key;
  core::Instant until{};
};

struct Room {
  std::string name;
  std::string topic_zh;
  std::string topic_en;            // may be empty
  std::deque<MessagePtr> history;  // stored chat/action posts, oldest first
  IdSet members;
  std::uint64_t msg_count = 0;      // posts ever stored; base of unread counts
  std::uint64_t pending_joins = 0;  // counted instead of posted, until the next summary
  std::uint64_t pending_leaves = 0;
  bool is_private = false;  // deleted as soon as it has no member

  // The hub's `Room::new`.
  static Room make(std::string name, std::string topic_zh, std::string topic_en, bool is_private);
};

struct Session {
  std::string addr_key;
  std::string nick;
  std::string room;          // "" until the lobby join
  std::string last_dm_from;  // for /r
  std::string last_text;     // repeat rule
  // The flood rule's bucket (msg_rate, msg_burst), set up on admission.
  core::TokenBucket flood{0, 0, core::Instant{}};
  core::Instant last_active{};  // last non-empty input line; the idle rule
  std::optional<core::Instant> last_strike;
  std::optional<core::Instant> muted_until;
  std::optional<core::Instant> last_rename;  // present: the nick was chosen, held on leave
  Zone zone{};                               // Local
  DeliverySender tx;
  SessionControl control;
  RenderPublisher render;  // publish_render after every change of nick, zone, theme, bell_off
  IdSet ignored;
  TextMap<std::uint64_t> read_counts;  // room -> its msg_count when last entered or left
  TextSet mentions;                    // rooms mentioned in since last entered
  ThemeName theme = kDefaultTheme;
  std::uint32_t repeat = 0;
  std::uint32_t strikes = 0;
  bool is_admin = false;
  bool bell_off = false;
  bool is_bot = false;

  explicit Session(const KeyHash& h) : read_counts(0, h), mentions(0, h) {}

  // Copies nick, zone, theme and bell into the render cell. Called in the critical section
  // that made the change and before anything that follows from it is delivered.
  void publish_render() const { render.publish(RenderState{nick, zone, theme, !bell_off}); }
};

struct HubState {
  explicit HubState(const KeyHash& h)
      : hash(h),
        nick_index(0, h),
        rooms(0, h),
        addr_sessions(0, h),
        addr_connects(0, h),
        nick_holds(0, h) {}

  KeyHash hash;  // the seeded hasher every text-keyed map here (and in Sessions) uses
  std::vector<std::string> room_order;  // public rooms; [0] is the lobby
  std::deque<std::string> reports;      // at most kMaxReports, oldest first
  std::unordered_map<SessionId, Session> sessions;
  TextMap<SessionId> nick_index;  // lower-cased nick -> id
  TextMap<Room> rooms;
  BanTable bans;                                     // address key -> end of ban
  TextMap<std::uint64_t> addr_sessions;              // address key -> connected sessions
  TextMap<std::deque<core::Instant>> addr_connects;  // address key -> connects of last 60 s
  TextMap<NickHold> nick_holds;                      // lower-cased nick -> hold
  std::uint64_t next_session_id = 0;                 // last handed out
  std::uint64_t next_message_id = 0;                 // last handed out
  std::uint64_t ban_version = 0;
  bool closing = false;

  static constexpr std::size_t kMaxReports = 50;

  // Lookups that return null when absent.
  Session* session(SessionId id) {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
  }
  const Session* session(SessionId id) const {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second;
  }
  Room* room(std::string_view name) {
    auto it = rooms.find(name);
    return it == rooms.end() ? nullptr : &it->second;
  }
  const Room* room(std::string_view name) const {
    auto it = rooms.find(name);
    return it == rooms.end() ? nullptr : &it->second;
  }
  // The next message id (pre-incremented).
  std::uint64_t take_message_id() { return ++next_message_id; }
};

// Drops stored posts from the front while they are older than ttl (exactly ttl stays).
void prune_history(Room& room, core::UtcTime utc_now, core::Duration ttl);

// Instant + d without running past the clock's range.
core::Instant saturating_add(core::Instant t, core::Duration d);

}  // namespace kestro::chat
