// Shared fixture for the full-screen interface tests: a hub on a manual clock, a fixed
// session view, the green theme's sequences and small message builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "chat/message.h"
#include "hub_test_util.h"
#include "ui/style.h"
#include "ui/term.h"

namespace kestro::ui {

// Builds on HubTest, which supplies the hub, the clock and the session helpers used here.
class TermTest : public chat::HubTest {
 protected:
  // bob in #general with two people, #dev holding 5 unread; UTC, green, up 90 s.
  static chat::SessionView fixed_view() {
    // The returned view belongs to no hub session, and make pairs it with id 999.
    chat::SessionView v;
    v.nick = "bob";
    v.room = "general";
    v.room_label = "#general";
    chat::RoomTab general;
    general.name = "general";
    general.label = "#general";
    general.members = 2;
    general.current = true;
    chat::RoomTab dev;
    dev.name = "dev";
    dev.label = "#dev";
    dev.members = 1;
    dev.unread = 5;
    v.rooms = {general, dev};
    v.uptime = std::chrono::seconds(90);
    v.zone = chat::Zone::utc();
    v.theme = "green";
    v.online = 2;
    v.here = 2;
    v.bell = true;
    return v;
  }

  TermUi make(std::uint64_t cols, std::uint64_t rows, chat::SessionView v = fixed_view()) {
    // Uses id 999 and the given view, whatever sessions the hub holds.
    return TermUi(hub, 999, std::move(v), cols, rows);
  }

  // A TermUi of a real session of the hub, greeting drained.
  TermUi make_live(chat::SessionHandle& h, std::uint64_t cols = 80, std::uint64_t rows = 24) {
    // Takes the view from the hub's own session, so state such as the nick and the bell flag
    // matches the hub.
    TermUi ui(hub, h.id, hub->session_view(h.id), cols, rows);
    return ui;
  }

  std::string paint(StyleSlot s, std::string_view text) const { return green.style(s).paint(text); }
  // Builds the expected sequence for redrawing one row: save the cursor, move to column 1 of row
  // r, write the text, restore the base style, erase to the end of the line, and restore the
  // cursor.
  std::string row(int r, std::string_view text) const {
    return "\x1b"
           "7\x1b[" +
           std::to_string(r) + ";1H" + std::string(text) + base +
           "\x1b[K\x1b"
           "8";
  }

  // Builds a Chat message in #general stamped with the manual clock, so the time shown stays the
  // same from run to run.
  chat::MessagePtr chat_line(std::string from, std::string text) const {
    chat::Message m;
    m.kind = chat::MessageKind::Chat;
    m.room = "general";
    m.from = std::move(from);
    m.text = std::move(text);
    m.time = clock.utc_now();
    return std::make_shared<const chat::Message>(std::move(m));
  }
  chat::MessagePtr system_line(std::string text) const {
    return std::make_shared<const chat::Message>(
        chat::Message::make(chat::MessageKind::System, std::move(text), "", clock.utc_now()));
  }
  // Builds one History message whose backlog holds n system lines, tag0 to tag(n-1). Both the
  // batch and each line are marked as history.
  chat::MessagePtr history_batch(std::size_t n, std::string_view tag) const {
    chat::Message batch = chat::Message::make(chat::MessageKind::History, "", "", clock.utc_now());
    batch.is_history = true;
    for (std::size_t i = 0; i < n; ++i) {
      chat::Message m = chat::Message::make(
          chat::MessageKind::System, std::string(tag) + std::to_string(i), "", clock.utc_now());
      m.is_history = true;
      batch.backlog.push_back(std::make_shared<const chat::Message>(std::move(m)));
    }
    return std::make_shared<const chat::Message>(std::move(batch));
  }

  const Theme& green = Theme::by_name("green");
  // A copy of the green theme's base sequence, which row() appends after the text.
  const std::string base = green.base;
};

}  // namespace kestro::ui
