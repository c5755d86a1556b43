// Trimming of Unicode white space, by decoding characters from the front.
#include "app/trim.h"

#include <cstddef>

#include "core/unicode.h"

namespace kestro::app {

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();  // start of the first non-blank character
  std::size_t end = 0;              // end of the last non-blank character
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (!core::is_white_space(c)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace kestro::app
