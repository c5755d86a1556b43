// Shared by the command and line input tests: type a line through Hub::input as a user
// would, collect what the session receives and compare whole Message records; name
// sessions and place them in rooms. Builds on the hub fixture of hub_test_util.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "hub_test_util.h"

namespace kestro::chat {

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
  // Types one line and returns everything the session then has queued.
  std::vector<MessagePtr> say(SessionHandle& h, std::string_view line) {
    last_result = hub->input(h.id, line);
    return drain(h);
  }

  // Types one line that neither quits nor clears; what it queued stays queued.
  void type(const SessionHandle& h, std::string_view line) {
    EXPECT_EQ(hub->input(h.id, line), InputResult{}) << line;
  }

  // Types one line and expects exactly one answer, compared as a whole record.
  void expect_answer(SessionHandle& h, std::string_view line, const Expect& e) {
    auto got = say(h, line);
    ASSERT_EQ(got.size(), 1u) << line;
    expect_message(*got[0], e);
    EXPECT_EQ(got[0]->id, 0u);
    EXPECT_FALSE(got[0]->is_history);
    EXPECT_TRUE(got[0]->backlog.empty());
    EXPECT_EQ(got[0]->time, clock.utc_now());
  }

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

  // A connected session with the given nick, greeting drained.
  SessionHandle named(const std::string& nick, bool admin = false) {
    SessionHandle h = connect_quiet(next_key(), admin);
    set_nick(h, nick);
    return h;
  }

  // Moves a session to another room and throws away what that queued for everyone given.
  void put_in(SessionHandle& h, const std::string& room) {
    HubTestPeer::join_room(*hub, h.id, room);
    drain(h);
  }

  Session& session(const SessionHandle& h) {
    return *state([&](HubState& st) { return &st.sessions.at(h.id); });
  }

  // Distinct address keys, 24 characters each: key(n) for a chosen one, next_key() for a
  // fresh one (the two never meet).
  static std::string key(int n) {
    std::string k = std::to_string(n);
    return std::string(24 - k.size(), 'a') + k;
  }
  std::string next_key() {
    std::string k = std::to_string(++keys_);
    return std::string(24 - k.size(), 'b') + k;
  }

  InputResult last_result;

 private:
  int keys_ = 0;
};

}  // namespace kestro::chat
