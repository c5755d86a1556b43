// The key decoder: one token at a time from the pending bytes; a token that cannot be
// decided yet stays pending for the next chunk.
#include "ui/keys.h"

#include <algorithm>

#include "core/unicode.h"

namespace kestro::ui {
namespace {

using Kind = KeyEvent::Kind;

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kLf = 0x0A;
constexpr std::string_view kPasteEnd = "\x1b[201~";

// The key of a control byte other than ESC and LF; nothing for the dropped ones.
std::optional<Kind> control_key(unsigned char b) {
  switch (b) {
    case 0x01:
      return Kind::Home;
    case 0x02:
      return Kind::Left;
    case 0x03:
      return Kind::CtrlC;
    case 0x04:
      return Kind::CtrlD;
    case 0x05:
      return Kind::End;
    case 0x06:
      return Kind::Right;
    case 0x08:
    case 0x7F:
      return Kind::Backspace;
    case 0x09:
      return Kind::Tab;
    case 0x0B:
      return Kind::CtrlK;
    case 0x0C:
      return Kind::CtrlL;
    case 0x0D:
      return Kind::Enter;
    case 0x0E:
      return Kind::Down;
    case 0x10:
      return Kind::Up;
    case 0x15:
      return Kind::CtrlU;
    case 0x17:
      return Kind::CtrlW;
    default:
      return std::nullopt;
  }
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
std::size_t utf8_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(s, pos);
    if (c == core::kReplacementChar && s.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// Every ill-formed sequence as U+FFFD.
std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(s, pos);
    if (c == core::kReplacementChar && s.substr(start, pos - start) != "\xEF\xBF\xBD")
      core::append_utf8(out, c);
    else
      out.append(s.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::optional<KeyEvent> KeyDecoder::csi_key(std::string_view params, char final_byte) {
  switch (final_byte) {
    case 'A':
      return KeyEvent::key(Kind::Up);
    case 'B':
      return KeyEvent::key(Kind::Down);
    case 'C':
      return KeyEvent::key(Kind::Right);
    case 'D':
      return KeyEvent::key(Kind::Left);
    case 'F':
      return KeyEvent::key(Kind::End);
    case 'H':
      return KeyEvent::key(Kind::Home);
    case 'Z':
      return KeyEvent::key(Kind::Tab);
    case '~':
      break;
    default:
      return std::nullopt;
  }
  const std::string_view first = params.substr(0, params.find(';'));
  if (first == "1" || first == "7") return KeyEvent::key(Kind::Home);
  if (first == "3") return KeyEvent::key(Kind::Delete);
  if (first == "4" || first == "8") return KeyEvent::key(Kind::End);
  if (first == "5") return KeyEvent::key(Kind::PageUp);
  if (first == "6") return KeyEvent::key(Kind::PageDown);
  if (first == "200") return KeyEvent::paste({});
  return std::nullopt;
}

std::vector<KeyEvent> KeyDecoder::decode(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<KeyEvent> out;
  std::size_t p = 0;
  for (;;) {
    const Step step = paste_ ? decode_paste(p, out) : decode_one(p, out);
    if (step == Step::Wait) break;
  }
  pending_.erase(0, p);
  // A client that never finishes a sequence must not make this grow.
  if (!paste_ && pending_.size() > kPendingLimit) pending_.clear();
  return out;
}

KeyDecoder::Step KeyDecoder::decode_paste(std::size_t& p, std::vector<KeyEvent>& out) {
  const std::size_t end = pending_.find(kPasteEnd, p);
  const std::size_t n =
      end != std::string::npos
          ? end - p
          : (pending_.size() - p > kPasteTailKept ? pending_.size() - p - kPasteTailKept : 0);
  if (!paste_overflow_) {
    const std::size_t take = std::min(n, kPasteLimit - paste_->size());
    paste_->append(pending_, p, take);
  }
  if (end != std::string::npos) {
    if (!paste_overflow_) out.push_back(KeyEvent::paste(decode_lossy(*paste_)));
    paste_.reset();
    paste_overflow_ = false;
    p = end + kPasteEnd.size();
    return Step::Go;
  }
  p += n;
  if (!paste_overflow_ && paste_->size() >= kPasteLimit) {
    // Delivered now; the rest of this paste is dropped up to its end marker.
    out.push_back(KeyEvent::paste(decode_lossy(*paste_)));
    paste_->clear();
    paste_overflow_ = true;
  }
  return Step::Wait;
}

KeyDecoder::Step KeyDecoder::decode_one(std::size_t& p, std::vector<KeyEvent>& out) {
  if (p >= pending_.size()) return Step::Wait;
  const auto b = static_cast<unsigned char>(pending_[p]);
  const bool old_cr = last_cr_;
  last_cr_ = b == kCr;

  if (b == kEsc) return decode_escape(p, out);
  if (b == kLf) {
    if (!old_cr) out.push_back(KeyEvent::key(Kind::Enter));
    ++p;
    return Step::Go;
  }
  if (b < 0x20 || b == 0x7F) {
    if (const auto k = control_key(b)) out.push_back(KeyEvent::key(*k));
    ++p;
    return Step::Go;
  }
  if (b < 0x80) {
    out.push_back(KeyEvent::character(b));
    ++p;
    return Step::Go;
  }
  const std::size_t len = utf8_length(b);
  if (len == 0) {
    ++p;
    return Step::Go;
  }
  if (pending_.size() - p < len) return Step::Wait;
  const std::string_view seq = std::string_view(pending_).substr(p, len);
  if (is_valid_utf8(seq)) {
    std::size_t pos = 0;
    out.push_back(KeyEvent::character(core::decode_utf8(seq, pos)));
    p += len;
  } else {
    ++p;  // the lead byte only; what follows is looked at afresh
  }
  return Step::Go;
}

KeyDecoder::Step KeyDecoder::decode_escape(std::size_t& p, std::vector<KeyEvent>& out) {
  const std::size_t left = pending_.size() - p;
  if (left == 1) {
    // Nothing follows in this chunk: we never wait on a clock, so this is the Esc key.
    out.push_back(KeyEvent::key(Kind::Esc));
    ++p;
    return Step::Go;
  }
  const char next = pending_[p + 1];
  if (next == '\x1b') {
    out.push_back(KeyEvent::key(Kind::Esc));
    ++p;
    return Step::Go;
  }
  if (next == 'O') {
    if (left < 3) return Step::Wait;
    if (auto k = csi_key({}, pending_[p + 2])) out.push_back(std::move(*k));
    p += 3;
    return Step::Go;
  }
  if (next != '[') {
    p += 2;  // Alt combinations mean nothing here
    return Step::Go;
  }
  if (left < 3) return Step::Wait;
  const std::size_t last = std::min(left - 1, kCsiFinalMaxOffset);
  for (std::size_t k = 2; k <= last; ++k) {
    const auto f = static_cast<unsigned char>(pending_[p + k]);
    if (f < 0x40 || f > 0x7E) continue;
    std::string_view params = std::string_view(pending_).substr(p + 2, k - 2);
    if (!is_valid_utf8(params)) params = {};
    std::optional<KeyEvent> key = csi_key(params, static_cast<char>(f));
    p += k + 1;
    if (key && key->kind == Kind::Paste) {
      paste_.emplace();
      paste_overflow_ = false;
    } else if (key) {
      out.push_back(std::move(*key));
    }
    return Step::Go;
  }
  if (left <= kCsiFinalMaxOffset) return Step::Wait;
  p += 2;  // no final byte in reach: drop ESC [ and read on
  return Step::Go;
}

}  // namespace kestro::ui
