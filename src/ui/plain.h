// Plain mode's pure half: the input decoder (typed bytes -> PlainEvents, echo and raw
// mode) and the view that prints messages, prompts and notices into a byte buffer. No
// Asio here; the loop that waits and writes is plain_loop.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/delivery.h"
#include "chat/hub.h"
#include "chat/message.h"
#include "core/clock.h"
#include "ui/format.h"

namespace kestro::ui {

// Bytes one raw-mode line keeps; the rest of that line is dropped.
inline constexpr std::size_t kRawLineLimit = 65536;
// Messages of a history batch that are printed; older ones become one notice.
inline constexpr std::size_t kPlainBacklogShown = 50;
// A BEL needs strictly more than this since the previous one.
inline constexpr core::Duration kPlainBellGap = std::chrono::seconds(2);

inline constexpr std::string_view kPlainBanner =
    "KESTRO（纯文本模式 plain mode）· /help 帮助 help · /quit 退出 quit";
inline constexpr std::string_view kPlainBye = "再见！Bye!";

// What PlainInput::feed produces, in input order.
struct PlainEvent {
  struct EchoText {  // characters to echo back (echo mode)
    std::string text;
  };
  struct CharAdded {
    char32_t c;
  };
  struct CharErased {
    char32_t c;
  };
  struct LineCleared {};
  struct Line {  // a finished line, valid UTF-8
    std::string text;
  };
  struct Quit {};  // Ctrl-C or Ctrl-D (echo mode)

  std::variant<EchoText, CharAdded, CharErased, LineCleared, Line, Quit> v;
};

// Turns a session's data messages into PlainEvents. Keeps a UTF-8 sequence or escape
// sequence cut at the end of one message for the next; never waits.
class PlainInput {
 public:
  // max_chars: the longest typed line in characters (the hub's max-len plus 64).
  PlainInput(std::uint64_t max_chars, bool echo) : max_chars_(max_chars), echo_(echo) {}

  std::vector<PlainEvent> feed(std::string_view bytes);

  // End of input: in raw mode a non-empty unfinished line (invalid UTF-8 as U+FFFD), which
  // is then emptied; otherwise nothing (an unfinished echo-mode line is dropped).
  std::optional<std::string> finish();

 private:
  enum class Escape : std::uint8_t { Normal, AfterEsc, InSequence };
  void feed_echo(std::string_view bytes, std::vector<PlainEvent>& out);
  void feed_raw(std::string_view bytes, std::vector<PlainEvent>& out);

  std::string pending_;   // start of a UTF-8 sequence cut off by the last feed
  std::u32string line_;   // echo mode, at most max_chars_ characters
  std::string raw_line_;  // raw mode, at most kRawLineLimit bytes
  std::uint64_t max_chars_;
  bool echo_;
  bool last_was_cr_ = false;
  Escape escape_ = Escape::Normal;
};

// The plain-mode display state. Everything goes into `output()`; the loop writes it with
// flush_output after each event and then calls clear_output().
class PlainView {
 public:
  enum class Step : std::uint8_t {
    Continue,
    End,   // the user quit (a typed quit command printed the goodbye)
    Gone,  // a typed line met a session the hub had dropped: end as on the close signal
  };

  // width 0 is taken as 80; echo is true when a pty was requested. Takes the hub lock
  // once, for the session's render cell; rendering a delivered line never takes it.
  PlainView(std::shared_ptr<chat::Hub> hub, chat::SessionId id, std::string line_ending,
            std::uint64_t width, bool echo);

  // The banner, its line ending and the prompt.
  void print_banner();
  void erase_prompt();
  void draw_prompt();
  void print_message(const chat::Message& msg);
  // More than kPlainBacklogShown messages: an omission notice, then the newest ones.
  void print_backlog(const std::vector<chat::MessagePtr>& msgs);
  // The farewell, when one is set and not empty; no prompt afterwards.
  void print_disconnect(const chat::SessionControlWatch& control);
  // Every message already waiting, printed without BEL; never waits. The queue's end is
  // left for the loop to notice.
  void drain_delivery(chat::DeliveryReceiver& rx);
  // The format view's nick and zone from the render cell (no hub lock).
  void refresh();
  void print_line(std::string_view text);

  // A message from the delivery queue: refreshed, printed (a history batch as backlog)
  // and, for a live message, the bell rule at `now`.
  void show_live(const chat::Message& msg, core::Instant now);
  // BEL when the message concerns us, our bell is on and the last BEL is more than
  // kPlainBellGap before `now`.
  void bell_rule(const chat::Message& msg, core::Instant now);

  // One decoded input event; End after a quit, Gone when the hub had dropped the session.
  // A typed line goes to Hub::input and the queue is drained before the prompt returns.
  Step apply(const PlainEvent& ev, chat::DeliveryReceiver& rx);
  // A Resize: the new column count (0 taken as 1).
  void resize(std::uint32_t cols);

  const std::string& output() const { return output_; }
  void clear_output() { output_.clear(); }
  std::uint64_t width() const { return width_; }

 private:
  void print_one(const chat::Message& msg);  // refresh, then backlog or message

  FormatView format_;
  std::u32string input_;       // copy of the line being typed, for redrawing the prompt
  bool prompt_shown_ = false;  // the prompt is the last thing written (echo mode)
  std::string output_;
  std::optional<core::Instant> last_bell_;
  std::shared_ptr<chat::Hub> hub_;
  chat::RenderWatch render_;
  std::string line_ending_;
  chat::SessionId id_;
  std::uint64_t width_;
  bool echo_;
};

}  // namespace kestro::ui
