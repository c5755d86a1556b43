// Fuzz target for plain mode's input decoder, echo and raw mode: the bytes fed in pieces
// must give the same events as fed at once (partial UTF-8 and escapes are carried over).
// Input: a mode byte (echo, longest line), a piece-size byte, then the typed bytes.
#include "ui/plain.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/unicode.h"
#include "fuzz_check.h"

namespace {

using kestro::ui::PlainEvent;
using kestro::ui::PlainInput;

// The events as text, echoes joined (how they are cut follows the pieces), up to the
// first Quit, after which the front end feeds nothing more.
struct Transcript {
  std::string text;
  std::string echo;
  bool quit = false;

  void add(const std::vector<PlainEvent>& events, bool echo_mode, std::uint64_t max_chars) {
    for (const auto& e : events) {
      if (quit) return;
      if (const auto* t = std::get_if<PlainEvent::EchoText>(&e.v)) {
        FUZZ_CHECK(kestro::fuzz::is_valid_utf8(t->text));
        echo += t->text;
        continue;
      }
      flush_echo();
      if (const auto* a = std::get_if<PlainEvent::CharAdded>(&e.v)) {
        text += "+" + std::to_string(a->c);
      } else if (const auto* r = std::get_if<PlainEvent::CharErased>(&e.v)) {
        text += "-" + std::to_string(r->c);
      } else if (std::holds_alternative<PlainEvent::LineCleared>(e.v)) {
        text += "U";
      } else if (const auto* l = std::get_if<PlainEvent::Line>(&e.v)) {
        FUZZ_CHECK(kestro::fuzz::is_valid_utf8(l->text));
        if (echo_mode) FUZZ_CHECK(kestro::core::count_chars(l->text) <= max_chars);
        text += "L" + l->text + "\n";
      } else {
        text += "Q";
        quit = true;
      }
    }
  }
  void flush_echo() {
    if (!echo.empty()) text += "E" + std::exchange(echo, {}) + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::Bytes in(data, size);
  const std::uint8_t mode = in.byte();
  const bool echo = mode & 1;
  const std::uint64_t max_chars = 1 + (mode >> 1) % 40;
  const std::size_t piece = 1 + in.byte() % 7;
  const std::string_view bytes = in.rest();

  Transcript whole;
  {
    PlainInput input(max_chars, echo);
    whole.add(input.feed(bytes), echo, max_chars);
    if (auto last = input.finish()) whole.add({{PlainEvent::Line{*last}}}, echo, max_chars);
    whole.flush_echo();
  }
  Transcript pieces;
  {
    PlainInput input(max_chars, echo);
    for (std::size_t at = 0; at < bytes.size() && !pieces.quit; at += piece)
      pieces.add(input.feed(bytes.substr(at, piece)), echo, max_chars);
    if (!pieces.quit)
      if (auto last = input.finish()) pieces.add({{PlainEvent::Line{*last}}}, echo, max_chars);
    pieces.flush_echo();
  }
  FUZZ_CHECK(whole.text == pieces.text);
  return 0;
}
