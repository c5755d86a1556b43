// Fuzz target for the full-screen interface's key decoder: keys, escape sequences, UTF-8
// and bracketed pastes. The bytes fed in pieces must give the keys they give fed at once;
// a piece never ends just after an ESC, since a lone ESC at the end of a chunk is the Esc
// key by design. Input: a piece-size byte, then the typed bytes.
#include "ui/keys.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace {

using kestro::ui::KeyDecoder;
using kestro::ui::KeyEvent;

void check_keys(const std::vector<KeyEvent>& keys) {
  for (const auto& k : keys) {
    if (k.kind == KeyEvent::Kind::Char)
      FUZZ_CHECK(k.ch >= 0x20 && k.ch <= 0x10FFFF && (k.ch < 0xD800 || k.ch > 0xDFFF) &&
                 k.ch != 0x7F);
    if (k.kind == KeyEvent::Kind::Paste) {
      FUZZ_CHECK(kestro::fuzz::is_valid_utf8(k.text));
    } else {
      FUZZ_CHECK(k.text.empty());
    }
  }
}

void check_state(const KeyDecoder& d) {
  if (!d.in_paste())
    FUZZ_CHECK(d.pending_size() <= kestro::ui::kPendingLimit);
  else
    FUZZ_CHECK(d.pending_size() <= kestro::ui::kPasteTailKept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::Bytes in(data, size);
  const std::size_t piece = 1 + in.byte() % 9;
  const std::string_view bytes = in.rest();

  KeyDecoder whole;
  std::vector<KeyEvent> all = whole.decode(bytes);
  check_keys(all);
  check_state(whole);

  KeyDecoder pieces;
  std::vector<KeyEvent> joined;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t n = piece;
    while (at + n < bytes.size() && bytes[at + n - 1] == '\x1b') ++n;
    const auto keys = pieces.decode(bytes.substr(at, n));
    check_state(pieces);
    joined.insert(joined.end(), keys.begin(), keys.end());
    at += n;
  }
  FUZZ_CHECK(joined == all);
  return 0;
}
