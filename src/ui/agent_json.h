// The JSON text forms of the bot protocol: reading one input object into AgentJson, with
// the error texts bots see, and the number form used in records. Pure; the records
// themselves are agent.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::ui {

// Levels of array/object nesting the reader accepts, the input object included.
inline constexpr unsigned kAgentJsonMaxDepth = 128;

// The members of a JSON input object the protocol reads; JSON null counts as absent.
struct AgentJson {
  std::optional<std::string> type;  // "ping" asks for a pong
  std::optional<std::string> text;  // chat text, paced and maybe split
  std::optional<std::string> to;    // one nick: the text goes to it privately
  std::optional<std::string> cmd;   // one slash command line, run at once
};

// Reads `text` as exactly one JSON object of the AgentJson shape (other members are
// skipped but must be well-formed; a known member twice or of a type other than string
// or null is an error; nothing but JSON whitespace may follow). The error is the reader's
// description followed by " at line 1 column {n}", n counting bytes from the start of
// `text`.
std::variant<AgentJson, std::string> read_agent_json(std::string_view text);

// A "limits" number: shortest round-trip form, "5.0" for integral values, exponent form
// below 1e-5 and from 1e16 on, "null" when not finite.
std::string agent_json_number(double value);

}  // namespace kestro::ui
