// Writing a text as a JSON string literal; reading JSON is json_reader.h.
#pragma once

#include <string>
#include <string_view>

namespace kestro::core {

// Appends s to out as a quoted JSON string. '"', '\\' and the controls below U+0020 are
// escaped (\b \t \n \f \r by name, the rest as \u00xx with lower-case hex); every other
// byte, DEL and non-ASCII included, is copied as it is, so well-formed UTF-8 stays so.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kestro::core
