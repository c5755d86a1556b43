// The render cell: what a front end needs to render a delivered line for its session (own
// nick, display zone, theme, bell), copied by the hub into a small cell whenever one of
// them changes, so that the per-line path of a front end never takes the hub lock.
// Ignores need no copy here: the hub applies them at delivery. No Asio here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "chat/zone.h"

namespace kestro::chat {

// A theme is one of the three constant names "green", "dark", "light".
using ThemeName = std::string_view;
inline constexpr ThemeName kDefaultTheme = "green";

// The session's values as Hub::session_view would show them; all defaults (nick "",
// zone Local, theme "", bell off) for a session that is gone, as its empty view.
struct RenderState {
  std::string nick;
  Zone zone{};
  ThemeName theme{};
  bool bell = false;
  friend bool operator==(const RenderState&, const RenderState&) = default;
};

namespace detail {

struct RenderCellState {
  std::mutex mu;  // guards state; taken under the hub lock by the publisher, never the reverse
  RenderState state;
  std::atomic<std::uint64_t> version{0};  // bumped under mu by every publish
};

}  // namespace detail

// The hub's side, kept in the Session. The hub publishes in the same critical section as
// the change and before it delivers anything that follows from it, so a front end that
// pops a message also sees every value published before that message was queued.
class RenderPublisher {
 public:
  RenderPublisher() = default;

  // Stores `s` and bumps the version. Takes only the cell's own short lock; wakes nobody
  // (a front end picks the values up with its next line).
  void publish(RenderState s) const;

 private:
  friend struct RenderCellPair;
  explicit RenderPublisher(std::shared_ptr<detail::RenderCellState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RenderCellState> s_;
};

// The front end's side: a copy of the cell's values, refreshed without the hub lock. A
// default-constructed watch belongs to no session and always holds the gone state.
// Copies watch the same cell, each with its own copy.
class RenderWatch {
 public:
  RenderWatch() = default;

  // Copies the cell when its version moved since the last copy (one atomic load when it
  // did not); true when it copied.
  bool update();
  // The values as of the last update; the gone state before the first.
  const RenderState& state() const { return copy_; }
  // The cell's values now, under its lock, leaving this watch's copy alone.
  RenderState read() const;

 private:
  friend struct RenderCellPair;
  explicit RenderWatch(std::shared_ptr<detail::RenderCellState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RenderCellState> s_;
  RenderState copy_;
  std::uint64_t seen_ = 0;
};

struct RenderCellPair {
  RenderPublisher tx;
  RenderWatch rx;
  static RenderCellPair make();  // the gone state, version 0
  // Another watch of the cell `tx` publishes to (a default watch for a default publisher).
  static RenderWatch watch(const RenderPublisher& tx) { return RenderWatch(tx.s_); }
};

}  // namespace kestro::chat
