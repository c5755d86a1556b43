// Trimming of Unicode white space (the White_Space property) at both ends of a text.
#pragma once

#include <string_view>

namespace kestro::app {

// The text without leading and trailing White_Space characters; ill-formed bytes count
// as text, not as white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestro::app
