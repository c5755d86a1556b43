// Key decoding for the full-screen interface: typed byte chunks -> KeyEvents (control
// keys, xterm CSI/SS3 sequences, UTF-8 characters, bracketed pastes). Keeps an unfinished
// key or paste across chunks and never waits. Knows nothing of the screen or the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::ui {

// Bytes one bracketed paste keeps; the rest of that paste is dropped.
inline constexpr std::size_t kPasteLimit = 16384;
// Undecoded bytes kept outside a paste; 65 or more are all dropped.
inline constexpr std::size_t kPendingLimit = 64;
// A CSI sequence's final byte must come within this many bytes of its ESC.
inline constexpr std::size_t kCsiFinalMaxOffset = 33;
// Bytes held back inside a paste: they may start a split end marker.
inline constexpr std::size_t kPasteTailKept = 5;

struct KeyEvent {
  // In the order of the interface's key table.
  enum class Kind : std::uint8_t {
    Char,
    Enter,
    Backspace,
    Delete,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    Esc,
    CtrlC,
    CtrlD,
    CtrlU,
    CtrlW,
    CtrlK,
    CtrlL,
    Paste,
  };

  Kind kind = Kind::Char;
  char32_t ch = 0;   // Char: one Unicode scalar value
  std::string text;  // Paste: valid UTF-8 (invalid input became U+FFFD)

  static KeyEvent key(Kind k) { return KeyEvent{k, 0, {}}; }
  static KeyEvent character(char32_t c) { return KeyEvent{Kind::Char, c, {}}; }
  static KeyEvent paste(std::string t) { return KeyEvent{Kind::Paste, 0, std::move(t)}; }

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The decoder state of one session. Holds at most kPendingLimit bytes outside a paste and
// kPasteLimit + kPasteTailKept inside one between calls.
class KeyDecoder {
 public:
  // Decodes as much of pending + `bytes` as can be decided now; keys in input order.
  // Never fails: malformed input is dropped byte by byte. A lone ESC at the end of a
  // chunk is the Esc key.
  std::vector<KeyEvent> decode(std::string_view bytes);

  // The key of one CSI or SS3 sequence (parameter text, final byte), nothing for a
  // sequence without a meaning, or the paste-start mark: a Paste with empty text.
  static std::optional<KeyEvent> csi_key(std::string_view params, char final_byte);

  std::size_t pending_size() const { return pending_.size(); }
  bool in_paste() const { return paste_.has_value(); }

 private:
  enum class Step : std::uint8_t { Go, Wait };
  Step decode_one(std::size_t& p, std::vector<KeyEvent>& out);
  Step decode_escape(std::size_t& p, std::vector<KeyEvent>& out);
  Step decode_paste(std::size_t& p, std::vector<KeyEvent>& out);

  std::string pending_;
  std::optional<std::string> paste_;  // present while inside a bracketed paste
  bool paste_overflow_ = false;       // this paste was cut and delivered; drop to its end
  bool last_cr_ = false;              // so CR | LF split over two chunks is one Enter
};

}  // namespace kestro::ui
