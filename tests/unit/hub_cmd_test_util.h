// Helpers for the tests of line input and commands: type a line, collect the answers,
// name sessions and place them in rooms. Builds on the hub fixture of hub_test_util.h.
#pragma once

#include <string>
#include <vector>

#include "core/unicode.h"
#include "hub_test_util.h"

namespace kestro::chat {

class HubCmdTest : public HubTest {
 protected:
  // Types one line and returns everything the session then has queued.
  std::vector<MessagePtr> say(SessionHandle& h, std::string_view line) {
    last_result = hub->input(h.id, line);
    return drain(h);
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

  // A connected session with the given nick, greeting drained.
  SessionHandle named(const std::string& nick, bool admin = false) {
    SessionHandle h = connect_quiet(next_key(), admin);
    state([&](HubState& st) {
      Session& s = st.sessions.at(h.id);
      st.nick_index.erase(core::to_lower(s.nick));
      s.nick = nick;
      st.nick_index.insert_or_assign(core::to_lower(nick), h.id);
    });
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

  std::string next_key() {
    std::string k = std::to_string(++keys_);
    return std::string(24 - k.size(), 'b') + k;
  }

  InputResult last_result;

 private:
  int keys_ = 0;
};

}  // namespace kestro::chat
