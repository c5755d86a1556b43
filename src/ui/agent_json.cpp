// The JSON text forms of the bot protocol: the reader of input objects (whose error texts
// bots see, so descriptions and positions are fixed) and the number form of records.
#include "ui/agent_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/json_reader.h"

namespace kestro::ui {
namespace {

// Shortest round-trip digits of a finite, non-negative value and the decimal exponent of
// the first digit.
std::pair<std::string, int> shortest_digits(double value) {
  std::array<char, 64> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp10);
  return {digits, exp10};
}

// A finite value in plain decimal notation from its shortest digits, padded with zeros,
// always with a decimal point: 1e20 is "100000000000000000000.0", 1e-7 "0.0000001".
std::string plain_decimal(double value) {
  std::string out = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return out + "0.0";
  const auto [digits, exp10] = shortest_digits(value);
  const int length = static_cast<int>(digits.size());
  if (exp10 >= length - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (length - 1)), '0');
    out += ".0";
  } else if (exp10 >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

// A number read where a string was expected, as the "invalid type" text names it.
std::string describe_number(const core::JsonNumber& n) {
  switch (n.kind) {
    case core::JsonNumber::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case core::JsonNumber::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case core::JsonNumber::Kind::Float:
      break;
  }
  return "floating point `" + plain_decimal(n.f) + "`";
}

// The "invalid type" error for the value at the reader; syntax errors met while reading
// that value win. Bots see the type as soon as it starts, so a sequence or map is not
// read further.
bool fail_invalid_type(core::JsonReader& r) {
  std::string found;
  const int c = r.peek();
  if (c == 't' || c == 'f') {
    if (!r.read_literal(c == 't' ? "true" : "false")) return false;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    core::JsonNumber n;
    if (!r.read_number(n)) return false;
    found = describe_number(n);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return r.fail_no_value();
  }
  return r.fail("invalid type: " + found + ", expected a string");
}

// A value where a string or null is expected.
bool read_string_member(core::JsonReader& r, std::optional<std::string>& out) {
  const int c = r.skip_ws();
  if (c == 'n') {
    if (!r.read_literal("null")) return false;
    out.reset();
    return true;
  }
  if (c < 0) return r.fail_no_value();
  if (c != '"') return fail_invalid_type(r);
  std::string text;
  if (!r.read_string(text)) return false;
  out = std::move(text);
  return true;
}

bool read_object(core::JsonReader& r, AgentJson& out) {
  if (!r.begin_object()) return false;
  std::optional<std::string>* fields[] = {&out.type, &out.text, &out.to, &out.cmd};
  static constexpr std::string_view kNames[] = {"type", "text", "to", "cmd"};
  bool seen[4] = {false, false, false, false};
  bool first = true;
  for (;;) {
    std::optional<std::string> key;
    if (!r.next_key(first, key)) return false;
    if (!key) return r.read_end();
    const auto* known = std::find(std::begin(kNames), std::end(kNames), *key);
    if (known == std::end(kNames)) {
      if (!r.read_colon() || !r.skip_value()) return false;
      continue;
    }
    const auto k = static_cast<std::size_t>(known - std::begin(kNames));
    if (seen[k]) {
      // Reported where the reader stands after looking for the object's end.
      if (r.skip_ws() == '}') r.advance();
      return r.fail("duplicate field `" + *key + "`");
    }
    seen[k] = true;
    if (!r.read_colon() || !read_string_member(r, *fields[k])) return false;
  }
}

}  // namespace

std::variant<AgentJson, std::string> read_agent_json(std::string_view text) {
  core::JsonOptions options;
  options.max_depth = kAgentJsonMaxDepth;
  core::JsonReader reader(text, options);
  AgentJson out;
  if (read_object(reader, out)) return out;
  return reader.error();
}

std::string agent_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  const auto [digits, exp10] = shortest_digits(value);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // value = 0.digits x 10^kk
  const int k = kk - length;  // value = digits x 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace kestro::ui
