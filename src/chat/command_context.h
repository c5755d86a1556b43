// What a command handler works on, and the handlers of the command table. Internal to the
// chat layer: handlers run inside Hub::input with the hub lock held and never lock again;
// what would hold the lock too long they leave for after its release (defer).
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

struct CommandContext {
  Hub& hub;
  HubState& st;
  SessionId id;           // the calling session; it exists when the handler starts
  std::string_view name;  // the lower-cased name as typed
  std::string_view args;  // after the first space, trimmed at both ends
  Hub::Deferred& deferred;
  core::UtcTime utc = hub.clock().utc_now();
  core::Instant instant = hub.clock().now();

  // The caller's session. Only for handlers that have not yet done anything that could
  // remove it (a kick of oneself, a room move).
  Session& self() const {
    Session* s = st.session(id);
    assert(s);
    return *s;
  }
  const ChatConfig& config() const { return hub.config(); }
  // The clock is read once, when the command starts: its replies, records and penalty
  // times all carry that one moment.
  core::UtcTime utc_now() const { return utc; }
  core::Instant now() const { return instant; }

  // One answer to the caller; nothing once its session is gone.
  void reply(MessageKind kind, std::string zh, std::string en) const {
    if (const Session* s = st.session(id))
      deliver(s->tx, Message::make(kind, std::move(zh), std::move(en), utc_now()));
  }

  // Leaves work for after the hub lock is released, through the hub's offload (the
  // blocking pool; inline when there is none): sorting, formatting or freeing what a
  // snapshot or a swapped-out table holds. The work must not touch the state; the reply it
  // returns goes to the caller under the lock again, after anything the handler sent, and
  // is lost once its session is gone. Several defers run in the order made.
  void defer(Hub::AfterUnlock work) const { deferred.push_back(std::move(work)); }

  // The hub's internal operations on the locked state. The arguments pass through as they
  // are, so each operation's signature stays its own file's business.
  template <class... A>
  void disconnect(A&&... a) const {
    hub.disconnect(st, std::forward<A>(a)...);
  }
  template <class... A>
  void post_system(A&&... a) const {
    hub.post_system(st, std::forward<A>(a)...);
  }
  template <class... A>
  void join_room(A&&... a) const {
    hub.join_room(st, id, std::forward<A>(a)...);
  }
  template <class... A>
  void post_chat(A&&... a) const {
    hub.post_chat(st, id, std::forward<A>(a)...);
  }
  template <class... A>
  bool check_flood(A&&... a) const {
    return hub.check_flood(std::forward<A>(a)...);
  }
  template <class... A>
  bool check_muted(A&&... a) const {
    return hub.check_muted(std::forward<A>(a)...);
  }
  template <class... A>
  bool check_repeat(A&&... a) const {
    return hub.check_repeat(std::forward<A>(a)...);
  }
  std::string room_label(std::string_view room) const { return Hub::room_label(st, room); }
};

// /help (help.cpp).
void cmd_help(CommandContext& c);

// Personal commands (personal.cpp).
void cmd_msg(CommandContext& c);
void cmd_reply(CommandContext& c);
void cmd_me(CommandContext& c);
void cmd_nick(CommandContext& c);
void cmd_who(CommandContext& c);
void cmd_ignore(CommandContext& c);
void cmd_unignore(CommandContext& c);
void cmd_report(CommandContext& c);
void cmd_forget(CommandContext& c);
void cmd_bell(CommandContext& c);
void cmd_theme(CommandContext& c);

// Room and privacy commands (room_cmds.cpp).
void cmd_rooms(CommandContext& c);
void cmd_whoami(CommandContext& c);
void cmd_join(CommandContext& c);
void cmd_leave(CommandContext& c);
void cmd_create(CommandContext& c);
void cmd_privacy(CommandContext& c);

// Display time zone (tz_cmd.cpp).
void cmd_tz(CommandContext& c);

// Administrator commands (admin.cpp); the dispatcher lets only administrators reach them.
void cmd_kick(CommandContext& c);
void cmd_mute(CommandContext& c);
void cmd_unmute(CommandContext& c);
void cmd_ban(CommandContext& c);
void cmd_unban(CommandContext& c);
void cmd_unbanall(CommandContext& c);
void cmd_bans(CommandContext& c);
void cmd_topic(CommandContext& c);
void cmd_reports(CommandContext& c);
void cmd_broadcast(CommandContext& c);

}  // namespace kestro::chat
