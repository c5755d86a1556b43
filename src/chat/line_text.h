// White_Space trimming, which the hub's line input and commands share. The character
// rules (punctuation, names) are text_rules.h's.
#pragma once

#include <string_view>

#include "core/unicode.h"

namespace kestro::chat {

// The text without Unicode White_Space at either end (a view into the argument).
using core::trim_white_space;

}  // namespace kestro::chat
