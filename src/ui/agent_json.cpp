// The JSON text forms of the bot protocol: the reader of input objects (whose error texts
// bots see, so descriptions and positions are fixed) and the number form of records.
#include "ui/agent_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/unicode.h"

namespace kestro::ui {
namespace {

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
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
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
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out);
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
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return fail(kInvalidEscape);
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
  const int final_exp = positive_exp ? sat(static_cast<long long>(starting) + exp)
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
    const std::uint64_t mag = exponent < 0
                                  ? static_cast<std::uint64_t>(-static_cast<long long>(exponent))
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
      case Number::Kind::Unsigned:
        found = "integer `" + std::to_string(n.u) + "`";
        break;
      case Number::Kind::Signed:
        found = "integer `" + std::to_string(n.i) + "`";
        break;
      case Number::Kind::Float:
        found = "floating point `" + plain_decimal(n.f) + "`";
        break;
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
      case -1:
        return peek_fail(kEofValue);
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++i_;
        if (!ignore_integer()) return false;
        break;
      case '"':
        ++i_;
        if (!ignore_str()) return false;
        break;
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

}  // namespace

std::variant<AgentJson, std::string> read_agent_json(std::string_view text) {
  JsonReader reader(text);
  if (auto obj = reader.read_object()) return std::move(*obj);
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
