// Fuzz target for everything a user can type: Hub::input (the dispatcher and every
// command) on a hub with a manual clock, an administrator session A and a user session B.
// The input is split at '\n'; a line is A's, except that a first byte of
//   \x01  sends the rest as B's line      \x02  advances the clock by (next byte) seconds
//   \x03  runs the sweep                  \x04  flushes the join/leave summaries
//   \x05  ends B and connects it again    \x06  makes B a bot session
//   \x07  B's SSH user name picks its theme
// Every message is also formatted for its reader. Checks: no crash, every message and
// display line is valid UTF-8 and, unless it answers its own reader's line, free of
// controls (one user's bytes never reach another's terminal raw), and the counts agree
// with the sessions that exist.
#include "chat/hub.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/quote.h"
#include "fuzz_check.h"
#include "ui/format.h"
#include "ui/style.h"

namespace {

using namespace kestro::chat;

// Text a client may be shown: valid UTF-8, and no control but the line feed (which
// separates lines of a multi-line notice). Escape sequences would reach terminals.
bool is_clean(std::string_view s) {
  if (!kestro::fuzz::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

// Replies to the one who typed may echo what was typed (an unknown command name); only
// text shown to anyone else must be clean.
void check_shown(std::string_view s, bool own = false) {
  if (own) {
    FUZZ_CHECK(kestro::fuzz::is_valid_utf8(s));
    return;
  }
  if (!is_clean(s)) std::fprintf(stderr, "shown: %s\n", kestro::core::quote_text(s).c_str());
  FUZZ_CHECK(is_clean(s));
}

void check_message(const Message& m, bool own) {
  check_shown(m.room, own);
  check_shown(m.from, own);
  check_shown(m.to, own);
  check_shown(m.text, own);
  check_shown(m.en, own);
  for (const auto& l : m.lines) check_shown(l, own);
  for (const auto& l : m.lines_en) check_shown(l, own);
  for (const auto& b : m.backlog) {
    FUZZ_CHECK(b != nullptr);
    check_message(*b, own);
  }
}

struct Client {
  SessionHandle handle;
  bool live = false;
};

class World {
 public:
  World() : hub_(Hub::make(config(), clock_)) {
    connect(a_, true);
    connect(b_, false);
  }

  void line(std::string_view l) {
    typist_ = nullptr;
    if (!l.empty() && l[0] >= '\x01' && l[0] <= '\x07') {
      const char op = l[0];
      l.remove_prefix(1);
      switch (op) {
        case '\x01':
          type(b_, l);
          break;
        case '\x02':
          clock_.advance(std::chrono::seconds(l.empty() ? 1 : static_cast<unsigned char>(l[0])));
          break;
        case '\x03':
          hub_->sweep();
          break;
        case '\x04':
          hub_->flush_summaries();
          break;
        case '\x05':
          if (b_.live) hub_->leave(b_.handle.id);
          b_.live = false;
          connect(b_, false);
          break;
        case '\x06':
          if (b_.live) hub_->set_bot(b_.handle.id);
          break;
        case '\x07':
          if (b_.live) hub_->set_theme(b_.handle.id, l);
          break;
      }
    } else {
      type(a_, l);
    }
    clock_.advance(std::chrono::milliseconds(250));
    drain(a_);
    drain(b_);
    check_counts();
  }

 private:
  static ChatConfig config() {
    ChatConfig c;
    c.history = 8;  // small, so that history is cut and replayed often
    c.max_len = 80;
    c.quiet_above = 1;
    c.idle_timeout = std::chrono::seconds(600);
    c.bot_idle_timeout = std::chrono::seconds(60);
    c.max_private_rooms = 4;
    c.ban_file_enabled = true;
    return c;
  }

  void connect(Client& c, bool admin) {
    auto r = hub_->connect(admin ? "key-a" : "key-b", admin);
    if (auto* h = std::get_if<SessionHandle>(&r)) {
      c.handle = std::move(*h);
      c.live = true;
    }
  }

  void type(Client& c, std::string_view l) {
    if (!c.live) return;
    typist_ = &c;
    const InputResult r = hub_->input(c.handle.id, l);
    FUZZ_CHECK(!(r.quit && r.clear));
    if (r.quit) {
      hub_->leave(c.handle.id);
      c.live = false;
    }
  }

  void drain(Client& c) {
    if (!c.live) return;
    // A's screen has colour, B's has none; both see each message as their front end would.
    const SessionView v = hub_->session_view(c.handle.id);
    kestro::ui::FormatView fv;
    fv.nick = v.nick;
    fv.zone = v.zone;
    fv.theme = &kestro::ui::Theme::by_name(v.theme);
    fv.colour = &c == &a_;
    for (;;) {
      auto p = c.handle.rx.try_pop();
      if (p.status != DeliveryReceiver::Status::Message) break;
      FUZZ_CHECK(p.message != nullptr);
      const bool own = &c == typist_;
      check_message(*p.message, own);
      const auto lines = kestro::ui::format_message(fv, *p.message, clock_.utc_now());
      FUZZ_CHECK(!lines.empty());
      for (const auto& l : lines) {
        FUZZ_CHECK(kestro::fuzz::is_valid_utf8(l));
        if (!fv.colour && !own) FUZZ_CHECK(l.find('\x1b') == std::string::npos);
      }
      (void)kestro::ui::should_notify(*p.message, fv.nick);
    }
    // A session the hub ended (kick, ban, idle) is left by its front end.
    const auto ctl = c.handle.control.read();
    if (ctl.farewell || ctl.sender_gone) {
      if (ctl.farewell) check_shown(*ctl.farewell);
      hub_->leave(c.handle.id);
      c.live = false;
    }
  }

  void check_counts() {
    std::size_t known = 0;
    for (const Client* c : {&a_, &b_}) {
      if (!c->live) continue;
      const std::string nick = hub_->nick_of(c->handle.id);
      if (nick.empty()) continue;  // ended by the hub; its farewell comes with the next drain
      ++known;
      check_shown(nick);
      const SessionView v = hub_->session_view(c->handle.id);
      FUZZ_CHECK(v.nick == nick);
      FUZZ_CHECK(!v.room.empty());
      FUZZ_CHECK(v.here >= 1 && v.here <= v.online);
      check_shown(v.topic);
      std::size_t current = 0;
      for (const auto& tab : v.rooms) current += tab.current ? 1 : 0;
      FUZZ_CHECK(current == 1);
    }
    const HealthCounts h = hub_->health_counts();
    FUZZ_CHECK(h.online == known);
    const auto nicks = hub_->nicknames();
    FUZZ_CHECK(nicks.size() == h.online);
    FUZZ_CHECK(std::set<std::string>(nicks.begin(), nicks.end()).size() == nicks.size());
    FUZZ_CHECK(h.private_rooms <= config().max_private_rooms);
  }

  kestro::core::ManualClock clock_;
  std::shared_ptr<Hub> hub_;
  Client a_;
  Client b_;
  const Client* typist_ = nullptr;  // whose line the last step was
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  World world;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    world.line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return 0;
}
