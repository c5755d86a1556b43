// Small text tests the hub's line input and commands share: White_Space trimming and the
// punctuation test that ends a mention. Pure functions; the rules they serve live in
// input.cpp and dispatch.cpp.
#pragma once

#include <string_view>

#include "core/unicode.h"

namespace kestro::chat {

// The text without Unicode White_Space at either end (a view into the argument).
using core::trim_white_space;

// True for the punctuation categories Pc, Pd, Ps, Pe, Pi, Pf and Po.
bool is_punctuation(char32_t c);

}  // namespace kestro::chat
