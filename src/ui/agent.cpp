// The bot protocol's records: the JSON input reader, line parsing and splitting, the
// effect of each input, the record writer, the pacer and the line assembler.
#include "ui/agent.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "chat/line_text.h"
#include "core/unicode.h"
#include "ui/format.h"

namespace kestro::ui {
namespace {

// ---- The JSON reader ----
//
// Bots see its error texts, so descriptions and positions follow one fixed reader's
// behaviour exactly: a position is the count of bytes consumed ("error") or one more when
// the offending byte was only looked at ("peek error"), capped at the input's length.

constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// 1e0 .. 1e308, each correctly rounded.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k < 309; ++k) {
      const std::string text = "1e" + std::to_string(k);
      std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(k)]);
    }
    return t;
  }();
  return table;
}

// A number read where a string was expected, kept for the error text.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // The whole input as one AgentJson object; on failure error() holds the text.
  std::optional<AgentJson> read_object();
  const std::string& error() const { return err_; }

 private:
  // ---- positions and failures ----
  bool fail_at(std::string_view what, std::size_t column) {
    err_ = std::string(what) + " at line 1 column " + std::to_string(column);
    return false;
  }
  bool fail(std::string_view what) { return fail_at(what, i_); }
  bool peek_fail(std::string_view what) { return fail_at(what, std::min(s_.size(), i_ + 1)); }

  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  int peek_or_null() const { return at_end() ? 0 : peek(); }
  // Skips JSON whitespace; the next byte, or -1 at the end.
  int skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
    return peek();
  }

  // ---- strings ----
  bool parse_str(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_str();
  bool ignore_escape();

  // ---- scalars ----
  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out);
  bool parse_exponent(bool positive, std::uint64_t significand, int starting, double& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent,
                              double& out);
  bool f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();

  // ---- values ----
  bool parse_colon();
  bool read_string_member(std::optional<std::string>& out);
  bool invalid_type();
  bool ignore_value();
  bool enter_level();

  std::string_view s_;
  std::size_t i_ = 0;
  unsigned depth_ = 0;
  std::string err_;
};

bool JsonReader::parse_str(std::string& out) {
  for (;;) {
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      out.push_back(s_[i_]);
      ++i_;
    }
    if (at_end()) return fail(kEofString);
    const char c = s_[i_++];
    if (c == '"') return true;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail(kControlInString);  // counted as consumed
  }
}

bool JsonReader::parse_escape(std::string& out) {
  if (at_end()) return fail(kEofString);
  const char c = s_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail(kInvalidEscape);
  }
}

bool JsonReader::decode_hex_escape(std::uint16_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(kEofString);
  }
  unsigned value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_ + static_cast<std::size_t>(k)];
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      ok = false;
    value = value * 16 + d;
  }
  i_ += 4;  // all four are consumed before the verdict
  if (!ok) return fail(kInvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool JsonReader::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    core::append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  if (at_end()) return fail(kEofString);
  if (s_[i_++] != '\\') return fail(kEndOfHexEscape);
  if (at_end()) return fail(kEofString);
  if (s_[i_++] != 'u') return fail(kEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
  const char32_t c = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  core::append_utf8(out, c);
  return true;
}

bool JsonReader::ignore_str() {
  for (;;) {
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (at_end()) return fail(kEofString);
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!ignore_escape()) return false;
      continue;
    }
    return fail(kControlInString);  // here the byte is not counted
  }
}

bool JsonReader::ignore_escape() {
  if (at_end()) return fail(kEofString);
  const char c = s_[i_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint16_t unused = 0;  // any code unit will do in a skipped string
      return decode_hex_escape(unused);
    }
    default:
      return fail(kInvalidEscape);
  }
}

bool JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return fail(kEofValue);
    if (s_[i_++] != expected) return fail(kExpectedIdent);
  }
  return true;
}

bool JsonReader::parse_integer(bool positive, Number& out) {
  if (at_end()) return fail(kEofValue);
  const char first = s_[i_++];
  if (first == '0') {
    if (is_digit(peek_or_null())) return peek_fail(kInvalidNumber);  // one leading zero only
    return parse_number(positive, 0, out);
  }
  if (!is_digit(first)) return fail(kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  constexpr std::uint64_t kMax = UINT64_MAX;
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return parse_number(positive, significand, out);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      out.kind = Number::Kind::Float;
      return parse_long_integer(positive, significand, out.f);
    }
    ++i_;
    significand = significand * 10 + digit;
  }
}

bool JsonReader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const int c = peek_or_null();
  if (c == '.') {
    out.kind = Number::Kind::Float;
    return parse_decimal(positive, significand, 0, out.f);
  }
  if (c == 'e' || c == 'E') {
    out.kind = Number::Kind::Float;
    return parse_exponent(positive, significand, 0, out.f);
  }
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = significand;
    return true;
  }
  const auto neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {  // -0, or below the smallest i64
    out.kind = Number::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Signed;
    out.i = neg;
  }
  return true;
}

bool JsonReader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before,
                               double& out) {
  ++i_;  // the '.'
  int exponent_after = 0;
  constexpr std::uint64_t kMax = UINT64_MAX;
  while (is_digit(peek_or_null())) {
    const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10))
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
    ++i_;
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (exponent_after == 0) return peek_fail(at_end() ? kEofValue : kInvalidNumber);
  const int exponent = exponent_before + exponent_after;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool JsonReader::parse_exponent(bool positive, std::uint64_t significand, int starting,
                                double& out) {
  ++i_;  // the 'e'
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    ++i_;
  } else if (peek_or_null() == '-') {
    ++i_;
    positive_exp = false;
  }
  if (at_end()) return fail(kEofValue);
  const char first = s_[i_++];
  if (!is_digit(first)) return fail(kInvalidNumber);
  int exp = first - '0';
  constexpr int kMax = INT32_MAX;
  while (is_digit(peek_or_null())) {
    ++i_;
    const int digit = s_[i_ - 1] - '0';
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      // Too large an exponent: an error towards infinity, zero towards zero.
      if (significand != 0 && positive_exp) return fail(kNumberOutOfRange);
      while (is_digit(peek_or_null())) ++i_;
      out = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  const auto sat = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  };
  const int final_exp =
      positive_exp ? sat(static_cast<long long>(starting) + exp)
                   : sat(static_cast<long long>(starting) - exp);
  return f64_from_parts(positive, significand, final_exp, out);
}

bool JsonReader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  int exponent = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      ++i_;
      ++exponent;  // digits beyond u64 only scale the value
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

bool JsonReader::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent,
                                        double& out) {
  while (is_digit(peek_or_null())) ++i_;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool JsonReader::f64_from_parts(bool positive, std::uint64_t significand, int exponent,
                                double& out) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    const std::uint64_t mag =
        exponent < 0 ? static_cast<std::uint64_t>(-static_cast<long long>(exponent))
                     : static_cast<std::uint64_t>(exponent);
    if (mag < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[mag];
        if (std::isinf(f)) return fail(kNumberOutOfRange);
      } else {
        f /= pow10[mag];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) return fail(kNumberOutOfRange);
    f /= 1e308;
    exponent += 308;
  }
  out = positive ? f : -f;
  return true;
}

bool JsonReader::ignore_integer() {
  const int first = at_end() ? 0 : static_cast<unsigned char>(s_[i_]);
  if (!at_end()) ++i_;
  if (first == '0') {
    if (is_digit(peek_or_null())) return peek_fail(kInvalidNumber);
  } else if (is_digit(first)) {
    while (is_digit(peek_or_null())) ++i_;
  } else {
    return fail(kInvalidNumber);
  }
  const int c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

bool JsonReader::ignore_decimal() {
  ++i_;
  bool digit = false;
  while (is_digit(peek_or_null())) {
    ++i_;
    digit = true;
  }
  if (!digit) return peek_fail(kInvalidNumber);
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

bool JsonReader::ignore_exponent() {
  ++i_;
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++i_;
  const int first = at_end() ? 0 : static_cast<unsigned char>(s_[i_]);
  if (!at_end()) ++i_;
  if (!is_digit(first)) return fail(kInvalidNumber);
  while (is_digit(peek_or_null())) ++i_;
  return true;
}

bool JsonReader::parse_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return peek_fail(c < 0 ? kEofObject : kExpectedColon);
}

bool JsonReader::enter_level() {
  if (depth_ + 1 > kAgentJsonMaxDepth) return peek_fail(kRecursionLimit);
  ++depth_;
  return true;
}

// A value where a string or null is expected.
bool JsonReader::read_string_member(std::optional<std::string>& out) {
  int c = skip_ws();
  if (c == 'n') {
    ++i_;
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  c = skip_ws();
  if (c < 0) return peek_fail(kEofValue);
  if (c != '"') return invalid_type();
  ++i_;
  std::string text;
  if (!parse_str(text)) return false;
  out = std::move(text);
  return true;
}

// The "invalid type" error for the value at the current position; syntax errors met
// while reading that value win.
bool JsonReader::invalid_type() {
  std::string found;
  const int c = peek_or_null();
  if (c == 't' || c == 'f') {
    ++i_;
    if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    const bool positive = c != '-';
    if (!positive) ++i_;
    Number n;
    if (!parse_integer(positive, n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned: found = "integer `" + std::to_string(n.u) + "`"; break;
      case Number::Kind::Signed: found = "integer `" + std::to_string(n.i) + "`"; break;
      case Number::Kind::Float: {
        // Shortest round-trip digits without an exponent, and always a decimal point.
        std::array<char, 400> buf{};
        const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), n.f,
                                       std::chars_format::fixed);
        std::string digits(buf.data(), res.ptr);
        if (digits.find('.') == std::string::npos) digits += ".0";
        found = "floating point `" + digits + "`";
        break;
      }
    }
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_fail(kExpectedValue);
  }
  return fail("invalid type: " + found + ", expected a string");
}

// Skips one well-formed value of any shape, keeping a stack of open brackets instead of
// recursing.
bool JsonReader::ignore_value() {
  std::vector<char> stack;  // open brackets outside the current one
  std::optional<char> enclosing;
  for (;;) {
    const int peeked = skip_ws();
    std::optional<char> frame;
    switch (peeked) {
      case -1: return peek_fail(kEofValue);
      case 'n': ++i_; if (!parse_ident("ull")) return false; break;
      case 't': ++i_; if (!parse_ident("rue")) return false; break;
      case 'f': ++i_; if (!parse_ident("alse")) return false; break;
      case '-': ++i_; if (!ignore_integer()) return false; break;
      case '"': ++i_; if (!ignore_str()) return false; break;
      case '[':
      case '{':
        if (!enter_level()) return false;
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++i_;
        frame = static_cast<char>(peeked);
        break;
      default:
        if (!is_digit(peeked)) return peek_fail(kExpectedValue);
        if (!ignore_integer()) return false;
        break;
    }
    bool accept_comma = false;
    char open = 0;
    if (frame) {
      open = *frame;
    } else if (enclosing) {
      accept_comma = true;
      open = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      open = stack.back();
      stack.pop_back();
    } else {
      return true;  // a lone scalar
    }
    for (;;) {
      const int c = skip_ws();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((c == ']' && open == '[') || (c == '}' && open == '{')) {
        ++i_;
        --depth_;
        if (stack.empty()) return true;
        open = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return peek_fail(open == '[' ? kEofList : kEofObject);
      if (accept_comma)
        return peek_fail(open == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    if (open == '{') {
      const int c = skip_ws();
      if (c < 0) return peek_fail(kEofObject);
      if (c != '"') return peek_fail(kKeyMustBeString);
      ++i_;
      if (!ignore_str()) return false;
      if (!parse_colon()) return false;
    }
    enclosing = open;
  }
}

std::optional<AgentJson> JsonReader::read_object() {
  if (skip_ws() != '{') {
    peek_fail(at_end() ? kEofValue : kExpectedValue);
    return std::nullopt;
  }
  if (!enter_level()) return std::nullopt;
  ++i_;

  AgentJson out;
  std::optional<std::string>* fields[] = {&out.type, &out.text, &out.to, &out.cmd};
  static constexpr std::string_view kNames[] = {"type", "text", "to", "cmd"};
  bool seen[4] = {false, false, false, false};
  bool first = true;
  for (;;) {
    int c = skip_ws();
    if (c == '}') break;
    if (c == ',' && !first) {
      ++i_;
      c = skip_ws();
    } else if (c >= 0) {
      if (!first) {
        peek_fail(kExpectedObjectCommaOrEnd);
        return std::nullopt;
      }
      first = false;
    } else {
      peek_fail(kEofObject);
      return std::nullopt;
    }
    if (c != '"') {
      peek_fail(c == '}' ? kTrailingComma : c < 0 ? kEofValue : kKeyMustBeString);
      return std::nullopt;
    }
    ++i_;
    std::string key;
    if (!parse_str(key)) return std::nullopt;
    const auto* known = std::find(std::begin(kNames), std::end(kNames), key);
    if (known == std::end(kNames)) {
      if (!parse_colon() || !ignore_value()) return std::nullopt;
      continue;
    }
    const auto k = static_cast<std::size_t>(known - std::begin(kNames));
    if (seen[k]) {
      // Reported where the reader stands after looking for the object's end.
      if (skip_ws() == '}') ++i_;
      fail("duplicate field `" + key + "`");
      return std::nullopt;
    }
    seen[k] = true;
    if (!parse_colon() || !read_string_member(*fields[k])) return std::nullopt;
  }
  ++i_;  // the '}'
  if (skip_ws() >= 0) {
    peek_fail(kTrailingCharacters);
    return std::nullopt;
  }
  return out;
}

// ---- Splitting ----

// Byte offset just after the first n characters of valid UTF-8 text (its size if shorter).
std::size_t offset_after_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) core::decode_utf8(s, pos);
  return pos;
}

bool only_white_space(std::string_view s) { return chat::trim_white_space(s).empty(); }

// ---- Writing ----

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool valid_utf8(std::string_view s) { return core::to_valid_utf8(s) == s; }

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, k);
    out_.push_back(':');
  }
  bool text(std::string_view k, std::string_view v) {
    if (v.empty()) return true;
    if (!valid_utf8(v)) return false;
    key(k);
    append_json_string(out_, v);
    return true;
  }
  bool texts(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return true;
    for (const auto& s : v)
      if (!valid_utf8(s)) return false;
    key(k);
    out_.push_back('[');
    for (std::size_t n = 0; n < v.size(); ++n) {
      if (n) out_.push_back(',');
      append_json_string(out_, v[n]);
    }
    out_.push_back(']');
    return true;
  }
  void flag(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

const char* record_type(chat::MessageKind kind) {
  switch (kind) {
    case chat::MessageKind::Chat: return "chat";
    case chat::MessageKind::Action: return "action";
    case chat::MessageKind::System: return "system";
    case chat::MessageKind::DmIn:
    case chat::MessageKind::DmOut: return "dm";
    case chat::MessageKind::Info: return "info";
    case chat::MessageKind::Error: return "error";
    case chat::MessageKind::Notice: return "notice";
    case chat::MessageKind::Mention: return "mention";
    case chat::MessageKind::History: break;
  }
  return "";
}

AgentRecord simple_record(std::string type, core::UtcTime now) {
  AgentRecord r;
  r.type = std::move(type);
  r.time = now;
  return r;
}

void write_error(AgentOutput& out, std::string text, std::string en) {
  AgentRecord r = simple_record("error", out.now());
  r.text = std::move(text);
  r.en = std::move(en);
  write_agent_record(out, r);
}

double seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

core::Instant after_seconds(core::Instant t, double s) {
  return t + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::variant<AgentJson, std::string> read_agent_json(std::string_view text) {
  JsonReader reader(text);
  if (auto obj = reader.read_object()) return std::move(*obj);
  return reader.error();
}

std::vector<std::string> split_agent_text(std::string_view text, std::uint64_t max_runes) {
  const std::size_t r = static_cast<std::size_t>(std::max<std::uint64_t>(max_runes, 2));
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    joined.push_back(text[k]);
  }

  std::vector<std::string> pieces;
  std::string_view rest_of_text = joined;
  for (;;) {
    const std::size_t lf = rest_of_text.find('\n');
    std::string_view piece = chat::trim_white_space(rest_of_text.substr(0, lf));
    while (!piece.empty()) {
      if (pieces.size() == kAgentMaxSplit) {
        std::string& last = pieces.back();
        last.resize(offset_after_chars(last, r - 1));
        last += "…";
        return pieces;
      }
      const std::size_t cut_at_r = offset_after_chars(piece, r);
      if (cut_at_r == piece.size()) {
        pieces.emplace_back(piece);
        break;
      }
      std::size_t cut = cut_at_r;
      const std::size_t blank = piece.substr(0, cut).rfind(' ');
      if (blank != std::string_view::npos && blank > cut / 2) cut = blank;
      pieces.emplace_back(chat::trim_white_space(piece.substr(0, cut)));
      piece = chat::trim_white_space(piece.substr(cut));
    }
    if (lf == std::string_view::npos) return pieces;
    rest_of_text.remove_prefix(lf + 1);
  }
}

std::vector<std::string> prefixed_agent_lines(std::vector<std::string> pieces,
                                              std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string& p : pieces) {
    if (prefix.empty() && p.starts_with('/')) p.insert(p.begin(), '/');
    out.push_back(std::string(prefix) + p);
  }
  return out;
}

AgentInput parse_agent_line(std::string_view line, std::uint64_t max_runes) {
  const std::string_view t = chat::trim_white_space(line);
  if (t.empty()) return {AgentInput::Empty{}};
  if (!t.starts_with('{')) return {AgentInput::Line{std::string(t)}};

  auto read = read_agent_json(t);
  if (auto* err = std::get_if<std::string>(&read)) return {AgentInput::Error{std::move(*err)}};
  AgentJson& j = std::get<AgentJson>(read);

  if (j.type == "ping") return {AgentInput::Ping{}};
  if (j.cmd && !j.cmd->empty()) {
    if (!j.cmd->starts_with('/')) return {AgentInput::Error{"\"cmd\" must start with \"/\""}};
    std::string cmd = std::move(*j.cmd);
    std::replace(cmd.begin(), cmd.end(), '\n', ' ');
    return {AgentInput::Line{std::move(cmd)}};
  }
  if (j.text && !only_white_space(*j.text)) {
    std::string prefix;
    if (j.to && !j.to->empty()) {
      if (j.to->find_first_of("\t\n\r ") != std::string::npos)
        return {AgentInput::Error{"\"to\" must be one nick"}};
      prefix = "/msg " + *j.to + " ";
    }
    return {AgentInput::Lines{prefixed_agent_lines(split_agent_text(*j.text, max_runes), prefix)}};
  }
  return {AgentInput::Error{"expected \"text\", \"cmd\" or \"type\":\"ping\""}};
}

AgentRecord AgentRecord::disconnect(core::UtcTime now) { return simple_record("disconnect", now); }

std::string agent_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits and their decimal exponent, then laid out.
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
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits x 10^kk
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

std::optional<std::string> serialize_agent_record(const AgentRecord& r) {
  std::string out;
  ObjectWriter w(out);
  if (!valid_utf8(r.type)) return std::nullopt;
  w.key("type");
  append_json_string(out, r.type);
  if (r.id != 0) w.raw("id", std::to_string(r.id));
  w.key("time");
  append_json_string(out, core::rfc3339_utc(r.time));
  if (!w.text("room", r.room) || !w.text("from", r.from) || !w.text("to", r.to) ||
      !w.text("nick", r.nick) || !w.text("text", r.text) || !w.text("en", r.en) ||
      !w.texts("lines", r.lines) || !w.texts("lines_en", r.lines_en))
    return std::nullopt;
  w.flag("self", r.self);
  w.flag("mention", r.mention);
  w.flag("history", r.history);
  w.flag("incoming", r.incoming);
  if (r.limits) {
    const AgentLimits& l = *r.limits;
    std::string limits;
    ObjectWriter lw(limits);
    lw.raw("max_runes", std::to_string(l.max_runes));
    lw.raw("burst", agent_json_number(l.burst));
    lw.raw("per_second", agent_json_number(l.per_second));
    lw.raw("idle_kick", std::to_string(l.idle_kick));
    lw.raw("max_split", std::to_string(l.max_split));
    lw.close();
    w.raw("limits", limits);
  }
  w.close();
  return out;
}

void write_agent_record(AgentOutput& out, const AgentRecord& record) {
  if (auto text = serialize_agent_record(record)) {
    out.append(*text);
    out.append("\n");
  }
}

void write_agent_hello(AgentOutput& out) {
  const chat::SessionView view = out.hub().session_view(out.id());
  const chat::ChatConfig& config = out.hub().config();
  AgentRecord r = simple_record("hello", out.now());
  r.room = view.room;
  r.nick = view.nick;
  r.limits = AgentLimits{
      .max_runes = config.max_len,
      .burst = config.msg_burst,
      .per_second = config.msg_rate,
      .idle_kick = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(config.bot_idle_timeout).count()),
      .max_split = kAgentMaxSplit,
  };
  write_agent_record(out, r);
}

void write_agent_event(AgentOutput& out, const chat::Message& msg) {
  if (msg.kind == chat::MessageKind::History) return;
  const std::string own = out.hub().nick_of(out.id());
  AgentRecord r;
  r.type = record_type(msg.kind);
  r.id = msg.id;
  r.time = msg.time;
  r.room = msg.room;
  r.from = msg.from;
  r.to = msg.to;
  r.text = msg.text;
  r.en = msg.en;
  r.lines = msg.lines;
  r.lines_en = msg.lines_en;
  r.history = msg.is_history;
  switch (msg.kind) {
    case chat::MessageKind::Chat:
    case chat::MessageKind::Action:
      if (msg.from == own)
        r.self = true;
      else
        r.mention = mentions_nick(msg.text, own);
      break;
    case chat::MessageKind::DmIn:
      r.incoming = true;
      r.mention = true;
      break;
    case chat::MessageKind::DmOut:
      r.self = true;
      break;
    case chat::MessageKind::Mention:
      r.mention = true;
      break;
    default:
      break;
  }
  write_agent_record(out, r);
}

bool handle_agent_input(AgentOutput& out, AgentInput input, AgentSendQueue& queue) {
  return std::visit(
      [&](auto&& in) -> bool {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, AgentInput::Line>) {
          const chat::InputResult result = out.hub().input(out.id(), in.text);
          if (!result.quit) return false;
          write_agent_record(out, simple_record("bye", out.now()));
          return true;
        } else if constexpr (std::is_same_v<T, AgentInput::Lines>) {
          for (std::string& text : in.texts) {
            if (queue.size() < kAgentSendQueueLimit)
              queue.push_back(std::move(text));
            else
              write_error(out, std::string(kAgentQueueFullText), std::string(kAgentQueueFullEn));
          }
          return false;
        } else if constexpr (std::is_same_v<T, AgentInput::Ping>) {
          write_agent_record(out, simple_record("pong", out.now()));
          return false;
        } else if constexpr (std::is_same_v<T, AgentInput::Error>) {
          write_error(out, "输入无效：" + in.message, "Bad input: " + in.message);
          return false;
        } else {
          return false;  // Empty
        }
      },
      std::move(input.v));
}

// ---- SendPacer ----

SendPacer::SendPacer(double msg_rate, double msg_burst, core::Instant start)
    // fmax drops a NaN operand, so a NaN rate or burst gives the floor.
    : rate_(std::fmax(msg_rate, 0.01)),
      capacity_(std::fmax(msg_burst - 1, 1)),
      tokens_(capacity_),
      last_refill_(start) {}

double SendPacer::available(core::Instant now) const {
  const double elapsed = now > last_refill_ ? seconds(now - last_refill_) : 0.0;
  return std::fmin(tokens_ + elapsed * rate_, capacity_);
}

core::Instant SendPacer::deadline(core::Instant now) const {
  const double t = available(now);
  if (t >= 1) return now;
  return after_seconds(now, (1 - t) / rate_ + 0.02);
}

void SendPacer::take(core::Instant now) {
  const double t = available(now);
  last_refill_ = now;
  tokens_ = std::fmax(t, 1) - 1;
}

// ---- AgentLineReader ----

std::optional<std::string> AgentLineReader::push(char byte) {
  const bool after_cr = last_was_cr_;
  last_was_cr_ = byte == '\r';
  if (byte == '\n' && after_cr) return std::nullopt;
  if (byte == '\r' || byte == '\n') {
    std::string line = core::to_valid_utf8(line_);
    line_.clear();
    return line;
  }
  if (line_.size() < kAgentLineLimit) line_.push_back(byte);
  return std::nullopt;
}

std::optional<std::string> AgentLineReader::finish() {
  if (line_.empty()) return std::nullopt;
  std::string line = core::to_valid_utf8(line_);
  line_.clear();
  return line;
}

core::Instant agent_closing_deadline(core::Instant now, std::size_t queued, double rate) {
  return after_seconds(now, (static_cast<double>(queued) + 1) / rate + 2);
}

}  // namespace kestro::ui
