// Pure helpers of the personal commands: nick validity, reserved nicks and theme words.
// The commands themselves are table handlers (personal.cpp, commands.h).
#pragma once

#include <optional>
#include <string_view>

#include "chat/hub.h"

namespace kestro::chat {

// 2 to 16 characters, each a letter (Lu, Ll, Lt, Lm, Lo), a decimal digit (Nd), "_" or "-".
// Ill-formed UTF-8 is never valid.
bool is_valid_nick(std::string_view nick);

// One of the eleven names nobody but an administrator may take, in any letter case.
bool is_reserved_nick(std::string_view nick);

// "green", "dark" or "light" for a theme word or alias (trimmed, any letter case);
// nullopt for anything else. The view points at a constant.
std::optional<ThemeName> parse_theme_name(std::string_view text);

}  // namespace kestro::chat
