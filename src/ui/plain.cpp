// Plain mode's decoder and view: how typed bytes become events and how messages, the
// prompt and notices are laid out as bytes. Waiting and writing belong to plain_loop.cpp.
#include "ui/plain.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "chat/text_rules.h"
#include "core/unicode.h"
#include "ui/text.h"

namespace kestro::ui {
namespace {

// Encodes each code point with core::append_utf8; used for the Line event text and when the prompt
// is redrawn or measured.
std::string to_utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) core::append_utf8(out, c);
  return out;
}

// Length of the UTF-8 sequence a byte starts, or 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char b) {
  // Continuation bytes 0x80–0xBF, 0xC0, 0xC1 and 0xF5 and above give 0: they either continue a
  // sequence or can only start an overlong or out-of-range one.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Lets apply hand std::visit one lambda per PlainEvent alternative; the deduction guide below
// builds it straight from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- PlainInput ----

std::vector<PlainEvent> PlainInput::feed(std::string_view bytes) {
  // Echo mode edits a line character by character and reports each change; raw mode only collects
  // bytes up to a line end.
  std::vector<PlainEvent> out;
  if (echo_)
    feed_echo(bytes, out);
  else
    feed_raw(bytes, out);
  return out;
}

void PlainInput::feed_echo(std::string_view bytes, std::vector<PlainEvent>& out) {
  // Starts from a UTF-8 sequence cut at the end of the previous chunk; pending_ is emptied so that
  // only a sequence cut at the end of this chunk goes back into it.
  std::string buf = std::exchange(pending_, {});
  buf.append(bytes);
  const std::string_view s = buf;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // escape_ survives between calls, so an escape sequence split over two chunks is still skipped
    // whole, e.g. ESC [ 1 ; 5 C up to its final byte C.
    if (escape_ == Escape::InSequence) {
      if (b >= 0x40 && b <= 0x7E) escape_ = Escape::Normal;
      ++i;
      continue;
    }
    if (escape_ == Escape::AfterEsc) {
      // A lone ESC swallows the byte after it (ESC then CR sends nothing).
      escape_ = (b == '[' || b == 'O') ? Escape::InSequence : Escape::Normal;
      ++i;
      continue;
    }
    switch (b) {
      case 0x03:
      case 0x04:
        out.push_back({PlainEvent::Quit{}});
        return;  // the rest is dropped: the session ends
      case 0x08:
      case 0x7F:
        // Backspace on an empty line emits nothing, so the view never rubs out the "> " prompt.
        if (!line_.empty()) {
          const char32_t c = line_.back();
          line_.pop_back();
          out.push_back({PlainEvent::CharErased{c}});
        }
        ++i;
        continue;
      case '\n':
      case '\r':
        // Each ends a line, so CR LF gives a second, empty line.
        out.push_back({PlainEvent::Line{to_utf8(line_)}});
        line_.clear();
        ++i;
        continue;
      case 0x15:
        line_.clear();
        out.push_back({PlainEvent::LineCleared{}});
        ++i;
        continue;
      case 0x1B:
        escape_ = Escape::AfterEsc;
        ++i;
        continue;
      default:
        break;
    }
    // Any other control byte, Tab included, is dropped.
    if (b < 0x20) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(b);
    if (len == 0) {
      ++i;
      continue;
    }
    // E.g. E4 B8 arriving alone: len is 3 with 2 bytes left, so both wait in pending_ for the
    // third byte.
    if (s.size() - i < len) {
      pending_.assign(s.substr(i));  // cut by the message boundary: wait for the rest
      return;
    }
    std::size_t used = 0;
    // Consuming fewer than len bytes is taken as an ill-formed sequence.
    const char32_t c = core::decode_utf8(s.substr(i, len), used);
    if (used != len) {  // ill-formed: skip the lead byte only
      ++i;
      continue;
    }
    i += len;
    // A character that is not printable, or one past max_chars_, is consumed silently; an accepted
    // one gives CharAdded for the view's copy of the line and EchoText with its exact bytes.
    if (chat::is_printable(c) && line_.size() < max_chars_) {
      line_.push_back(c);
      out.push_back({PlainEvent::CharAdded{c}});
      out.push_back({PlainEvent::EchoText{std::string(s.substr(i - len, len))}});
    }
  }
}

void PlainInput::feed_raw(std::string_view bytes, std::vector<PlainEvent>& out) {
  // CR ends a line; LF ends one only when it does not follow CR, also across calls, so CR LF is
  // one line. Bytes past kRawLineLimit are dropped, but the line still ends at its terminator.
  for (const char ch : bytes) {
    const bool after_cr = last_was_cr_;
    last_was_cr_ = ch == '\r';
    if (ch == '\r' || (ch == '\n' && !after_cr)) {
      out.push_back({PlainEvent::Line{core::to_valid_utf8(raw_line_)}});
      raw_line_.clear();
    } else if (ch != '\n' && raw_line_.size() < kRawLineLimit) {
      raw_line_.push_back(ch);
    }
  }
}

// In echo mode the unfinished line is thrown away; in raw mode a last line without a terminator is
// still returned.
std::optional<std::string> PlainInput::finish() {
  line_.clear();
  pending_.clear();
  if (echo_ || raw_line_.empty()) return std::nullopt;
  std::string line = core::to_valid_utf8(raw_line_);
  raw_line_.clear();
  return line;
}

// ---- PlainView ----

PlainView::PlainView(std::shared_ptr<chat::Hub> hub, chat::SessionId id, std::string line_ending,
                     std::uint64_t width, bool echo)
    : hub_(std::move(hub)),
      render_(hub_ ? hub_->render_watch(id) : chat::RenderWatch()),
      line_ending_(std::move(line_ending)),
      id_(id),
      width_(width == 0 ? 80 : width),
      echo_(echo) {
  // Loads nick and zone before anything is printed, so the first message already uses the right
  // zone and mention rule.
  refresh();
}

void PlainView::print_banner() {
  output_ += kPlainBanner;
  output_ += line_ending_;
  draw_prompt();
}

// E.g. width 80 and prompt "> hello" (7 columns): CR, 7 spaces, CR.
void PlainView::erase_prompt() {
  if (!echo_) return;
  prompt_shown_ = false;
  std::string prompt = "> ";
  prompt += to_utf8(input_);
  // Only the prompt's last terminal row can be blanked; a prompt exactly as wide as the
  // terminal leaves the cursor at the start of an empty row.
  const std::size_t n = display_width(prompt) % std::max<std::uint64_t>(width_, 1);
  output_ += '\r';
  output_.append(n, ' ');
  output_ += '\r';
}

// prompt_shown_ tells the Line handler whether a printed message has already redrawn the prompt.
void PlainView::draw_prompt() {
  if (!echo_) return;
  prompt_shown_ = true;
  output_ += "> ";
  output_ += to_utf8(input_);
}

// Erasing first and redrawing last keeps the typed input on the row after the newest message.
void PlainView::print_message(const chat::Message& msg) {
  erase_prompt();
  for (const std::string& line : format_message(format_, msg, hub_->clock())) {
    output_ += line;
    output_ += line_ending_;
  }
  draw_prompt();
}

// With N messages over the limit L, the first N − L are skipped and counted in a one-line
// bilingual note before the rest print.
void PlainView::print_backlog(const std::vector<chat::MessagePtr>& msgs) {
  std::size_t first = 0;
  if (msgs.size() > kPlainBacklogShown) {
    first = msgs.size() - kPlainBacklogShown;
    erase_prompt();
    const std::string n = std::to_string(first);
    output_ += "（省略更早的 " + n + " 条 · " + n + " earlier messages not shown）";
    output_ += line_ending_;
  }
  for (std::size_t i = first; i < msgs.size(); ++i) print_message(*msgs[i]);
}

void PlainView::print_disconnect(const chat::SessionControlWatch& control) {
  const auto snap = control.read();
  // No farewell, or an empty one, prints nothing; the prompt is not redrawn afterwards.
  if (!snap.farewell || snap.farewell->empty()) return;
  erase_prompt();
  output_ += "已断开 Disconnected: ";
  output_ += *snap.farewell;
  output_ += line_ending_;
}

// Stops at the first pop that is not a message; a closed queue is not reported here.
void PlainView::drain_delivery(chat::DeliveryReceiver& rx) {
  for (;;) {
    auto pop = rx.try_pop();
    if (pop.status != chat::DeliveryReceiver::Status::Message) return;
    print_one(*pop.message);
  }
}

void PlainView::refresh() {
  render_.update();
  const chat::RenderState& r = render_.state();
  // The comparison skips a string copy when the nick has not changed.
  if (format_.nick != r.nick) format_.nick = r.nick;
  format_.zone = r.zone;
}

void PlainView::print_line(std::string_view text) {
  erase_prompt();
  output_ += text;
  output_ += line_ending_;
}

void PlainView::print_one(const chat::Message& msg) {
  refresh();
  // A History message carries its backlog, printed as one batch.
  if (msg.kind == chat::MessageKind::History)
    print_backlog(msg.backlog);
  else
    print_message(msg);
}

void PlainView::show_live(const chat::Message& msg, core::Instant now) {
  print_one(msg);
  if (msg.kind != chat::MessageKind::History) bell_rule(msg, now);
}

// A bell within kPlainBellGap of the last one written is skipped; last_bell_ moves only when a
// bell is written, so a steady stream rings once per gap.
void PlainView::bell_rule(const chat::Message& msg, core::Instant now) {
  render_.update();  // the bell flag as the hub has it now, like the nick before printing
  if (!should_notify(msg, format_) || !render_.state().bell) return;
  if (last_bell_ && now - *last_bell_ <= kPlainBellGap) return;
  output_ += '\a';
  last_bell_ = now;
}

// Returns Gone when the hub no longer knows the session, End on quit or Ctrl-C/Ctrl-D, else
// Continue.
PlainView::Step PlainView::apply(const PlainEvent& ev, chat::DeliveryReceiver& rx) {
  return std::visit(Overloaded{
                        [&](const PlainEvent::EchoText& e) {
                          if (echo_) output_ += e.text;
                          return Step::Continue;
                        },
                        [&](const PlainEvent::CharAdded& e) {
                          input_.push_back(e.c);
                          return Step::Continue;
                        },
                        [&](const PlainEvent::CharErased& e) {
                          if (!input_.empty()) input_.pop_back();
                          // A wide character needs two columns rubbed out, e.g. 中 gives "\b\b
                          // \b\b"; zero-width characters count as one.
                          const std::size_t w = std::max(core::char_width(e.c), 1u);
                          output_.append(w, '\b');
                          output_.append(w, ' ');
                          output_.append(w, '\b');
                          return Step::Continue;
                        },
                        [&](const PlainEvent::LineCleared&) {
                          erase_prompt();
                          input_.clear();
                          draw_prompt();
                          return Step::Continue;
                        },
                        [&](const PlainEvent::Line& e) {
                          // In echo mode the line ending moves past the typed line; empty lines
                          // are never sent to the hub.
                          input_.clear();
                          if (echo_) {
                            output_ += line_ending_;
                            prompt_shown_ = false;
                          }
                          if (!e.text.empty()) {
                            const chat::InputResult r = hub_->input(id_, e.text);
                            // The echo of our own post and any command answer come before the
                            // prompt.
                            drain_delivery(rx);
                            if (r.gone) return Step::Gone;
                            if (r.quit) {
                              print_line(kPlainBye);
                              return Step::End;
                            }
                          }
                          // Printed messages already end with the prompt; a second one would show
                          // "> > ".
                          if (!prompt_shown_) draw_prompt();
                          return Step::Continue;
                        },
                        [&](const PlainEvent::Quit&) { return Step::End; },
                    },
                    ev.v);
}

// Zero columns is stored as 1, so erase_prompt never divides by zero.
void PlainView::resize(std::uint32_t cols) { width_ = std::max<std::uint32_t>(cols, 1); }

}  // namespace kestro::ui
