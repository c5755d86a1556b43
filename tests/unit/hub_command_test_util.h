// Shared by the personal and administrator command tests: a peer that calls the command
// handlers under the hub lock, and helpers that compare whole Message records.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "hub_test_util.h"

namespace kestro::chat {

struct CommandTestPeer {
  template <class F>
  static void locked(Hub& hub, F&& f) {
    std::lock_guard lock(hub.mu_);
    f(hub, *hub.state_);
  }
  static void msg(Hub& hub, SessionId id, std::string_view target, std::string_view text) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_msg(st, id, target, text); });
  }
  static void who(Hub& hub, SessionId id) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_who(st, id); });
  }
  static void nick(Hub& hub, SessionId id, std::string_view args) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_nick(st, id, args); });
  }
  static void ignore(Hub& hub, SessionId id, std::string_view args, bool on) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_ignore(st, id, args, on); });
  }
  static void report(Hub& hub, SessionId id, std::string_view target, std::string_view why) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_report(st, id, target, why); });
  }
  static void forget(Hub& hub, SessionId id) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_forget(st, id); });
  }
  static void bell(Hub& hub, SessionId id, std::string_view args) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_bell(st, id, args); });
  }
  static void theme(Hub& hub, SessionId id, std::string_view args) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_theme(st, id, args); });
  }
  static void admin(Hub& hub, SessionId id, std::string_view name, std::string_view args) {
    locked(hub, [&](Hub& h, HubState& st) { h.cmd_admin(st, id, name, args); });
  }
};

// Every field of two records, backlog by content.
inline void expect_same(const Message& got, const Message& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.room, want.room);
  EXPECT_EQ(got.from, want.from);
  EXPECT_EQ(got.to, want.to);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.lines, want.lines);
  EXPECT_EQ(got.en, want.en);
  EXPECT_EQ(got.lines_en, want.lines_en);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.author, want.author);
  EXPECT_EQ(got.time, want.time);
  EXPECT_EQ(got.is_history, want.is_history);
  ASSERT_EQ(got.backlog.size(), want.backlog.size());
  for (std::size_t i = 0; i < got.backlog.size(); ++i)
    expect_same(*got.backlog[i], *want.backlog[i]);
}

class CommandTest : public HubTest {
 protected:
  // A server answer as the hub builds it now.
  Message server(MessageKind kind, std::string zh, std::string en,
                 std::vector<std::string> lines = {}) {
    Message m = Message::make(kind, std::move(zh), std::move(en), clock.utc_now());
    m.lines = std::move(lines);
    return m;
  }

  // The one message queued for h; fails unless there is exactly one.
  Message only(SessionHandle& h) {
    auto all = drain(h);
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return Message::make(MessageKind::Info, "<nothing>", "<nothing>", {});
    return *all.front();
  }

  void expect_only(SessionHandle& h, const Message& want) {
    auto all = drain(h);
    ASSERT_EQ(all.size(), 1u) << (all.empty() ? "nothing" : all.front()->en);
    expect_same(*all.front(), want);
  }

  void expect_nothing(SessionHandle& h) {
    auto all = drain(h);
    EXPECT_TRUE(all.empty()) << all.front()->en;
  }

  // Renames through the state, without the rules, posts or holds.
  void set_nick(const SessionHandle& h, const std::string& nick) {
    state([&](HubState& st) {
      Session& s = *st.session(h.id);
      st.nick_index.erase(core::to_lower(s.nick));
      s.nick = nick;
      st.nick_index.insert_or_assign(core::to_lower(nick), h.id);
    });
  }

  Session& session(const SessionHandle& h) {
    return *state([&](HubState& st) { return st.session(h.id); });
  }

  // Distinct address keys, 24 hex digits each.
  static std::string key(int n) {
    std::string k = std::to_string(n);
    return std::string(24 - k.size(), 'a') + k;
  }
};

}  // namespace kestro::chat
