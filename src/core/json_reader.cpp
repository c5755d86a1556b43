// The texts and positions follow one fixed reader's behaviour exactly: a position is the
// count of bytes consumed ("fail") or one more when the offending byte was only looked at
// ("peek_fail"), capped at the input's length.
#include "core/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/unicode.h"

namespace kestro::core {
namespace {

// Each error is one of these fixed texts followed by json_at's position suffix, so the exact
// wording is part of what callers see.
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
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Takes an int so that the negative value peek gives at the end of the text tests false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Accepts either case and returns -1 for any byte that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One more decimal digit would not fit in a u64.
bool u64_overflows(std::uint64_t significand, std::uint64_t digit) {
  // True when significand*10 + digit would exceed the maximum. For example, 1844674407370955161
  // followed by 6 overflows, while the same value followed by 5 fits exactly.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10);
}

// 1e0 .. 1e308, each correctly rounded.
const std::array<double, 309>& powers_of_ten() {
  // from_chars rounds each "1eK" text correctly. The table stops at 1e308, the largest power of
  // ten a double can hold.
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

}  // namespace

// Gives " at line L column C", appended to every error text.
std::string json_at(JsonPosition p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The reader keeps a view of text, not a copy, so the caller's buffer must outlive the reader.
JsonReader::JsonReader(std::string_view text, JsonOptions options)
    : text_(text), options_(options) {}

// ---- positions and failures ----

JsonPosition JsonReader::here() const {
  // In OneLineBytes mode the column is the raw byte offset. Otherwise the column is bytes since
  // the line start less the extra bytes of multi-byte characters: after "aé" from a line start it
  // is 3 - 1 = 2.
  if (options_.positions == JsonOptions::Positions::OneLineBytes) return {1, i_};
  return {line_, i_ - line_start_ - wide_};
}

JsonPosition JsonReader::failure_position(std::size_t offset) const {
  if (options_.positions == JsonOptions::Positions::OneLineBytes) return {1, offset};
  // A failing step may have gone past line feeds skip_ws did not count; they all come
  // after the multi-byte characters read.
  JsonPosition p{line_, offset - line_start_ - wide_};
  // Each line feed found moves the line on and measures the column in bytes from just after it.
  for (std::size_t k = line_start_; k < offset; ++k) {
    if (text_[k] == '\n') {
      ++p.line;
      p.column = offset - k - 1;
    }
  }
  return p;
}

bool JsonReader::fail(std::string_view what) {
  // The position is i_, the bytes consumed so far.
  error_ = std::string(what) + json_at(failure_position(i_));
  return false;
}

bool JsonReader::peek_fail(std::string_view what) {
  // Counts the byte that was only looked at, but never goes past the end of the text.
  error_ = std::string(what) + json_at(failure_position(std::min(text_.size(), i_ + 1)));
  return false;
}

// At the end of the text the error is "EOF while parsing a value"; elsewhere it is "expected
// value".
bool JsonReader::fail_no_value() { return peek_fail(at_end() ? kEofValue : kExpectedValue); }

// Skips only space, tab, CR and LF. Each LF starts a new line and resets the wide-character count.
// Returns the next byte, or a negative value at the end.
int JsonReader::skip_ws() {
  while (!at_end()) {
    const char c = text_[i_];
    if (c == '\n') {
      ++line_;
      line_start_ = i_ + 1;
      wide_ = 0;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      break;
    }
    ++i_;
  }
  return peek();
}

bool JsonReader::enter_level() {
  // The bracket is not yet consumed, so peek_fail points at it. Each caller lowers depth_ when the
  // matching closer is read.
  if (depth_ + 1 > options_.max_depth) return peek_fail(kRecursionLimit);
  ++depth_;
  return true;
}

// ---- strings ----

bool JsonReader::read_string(std::string& out) { return string(&out); }

// At the opening quote. A skipped string (no out) leaves escapes undecoded and does not
// count a control character as consumed.
bool JsonReader::string(std::string* out) {
  // The opening quote.
  ++i_;
  for (;;) {
    const std::size_t run = i_;
    // Plain bytes are appended as one run. The scan stops at a quote, a backslash, a control byte
    // or, when require_utf8 is set, any non-ASCII byte, which is then checked as UTF-8.
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && options_.require_utf8)) break;
      ++i_;
    }
    if (out) out->append(text_.substr(run, i_ - run));
    if (at_end()) return fail(kEofString);
    const auto c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!escape(out)) return false;
    } else if (c < 0x20) {
      if (out) ++i_;
      return fail(kControlInString);
    } else if (!utf8_character(out)) {
      return false;
    }
  }
}

bool JsonReader::utf8_character(std::string* out) {
  std::size_t end = i_;
  // decode_utf8 moves end past the character it read.
  const char32_t cp = decode_utf8(text_, end);
  const std::string_view bytes = text_.substr(i_, end - i_);
  // A decode that yields the replacement character counts as invalid, unless the input bytes
  // themselves spell that character.
  if (cp == kReplacementChar && bytes != "\xEF\xBF\xBD") {
    ++i_;
    return fail(kInvalidUnicode);
  }
  if (out) out->append(bytes);
  // A character of n bytes adds n-1 here, so here() counts it as one column.
  wide_ += bytes.size() - 1;
  i_ = end;
  return true;
}

bool JsonReader::escape(std::string* out) {
  if (at_end()) return fail(kEofString);
  // The escape letter is consumed, so an invalid escape is reported just after it.
  const char c = text_[i_++];
  char decoded = c;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      return unicode_escape(out);
    default:
      return fail(kInvalidEscape);
  }
  if (out) out->push_back(decoded);
  return true;
}

bool JsonReader::hex_escape(std::uint16_t& out) {
  unsigned value = 0;
  if (options_.hex_escape_fails_at_bad_digit) {
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail(kEofString);
      const int d = hex_digit(text_[i_++]);
      if (d < 0) return fail(kInvalidEscape);
      value = value * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
  }
  if (text_.size() - i_ < 4) {
    i_ = text_.size();
    return fail(kEofString);
  }
  bool ok = true;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(text_[i_ + k]);
    ok = ok && d >= 0;
    // Bad digits add 0 so the arithmetic stays defined; the value is dropped when ok is false.
    value = value * 16 + static_cast<unsigned>(std::max(d, 0));
  }
  i_ += 4;
  if (!ok) return fail(kInvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool JsonReader::unicode_escape(std::string* out) {
  std::uint16_t n = 0;
  if (!hex_escape(n)) return false;
  if (!out) return true;  // any code unit will do in a skipped string
  // A trailing surrogate with no leading one before it.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(*out, n);
    return true;
  }
  // A leading surrogate must be followed by "\u" and a trailing one.
  if (at_end()) return fail(kEofString);
  if (text_[i_++] != '\\') return fail(kEndOfHexEscape);
  if (at_end()) return fail(kEofString);
  if (text_[i_++] != 'u') return fail(kEndOfHexEscape);
  std::uint16_t n2 = 0;
  if (!hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
  append_utf8(*out, ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// ---- literals and numbers ----

bool JsonReader::read_literal(std::string_view word) {
  // Each byte is consumed before it is compared. "nul" at the end gives "EOF while parsing a
  // value"; "nulx" fails with "expected ident" just after the x.
  for (const char expected : word) {
    if (at_end()) return fail(kEofValue);
    if (text_[i_++] != expected) return fail(kExpectedIdent);
  }
  return true;
}

bool JsonReader::read_number(JsonNumber& out) { return number(NumberUse::Value, out); }

// From '-' or the first digit. Only a Value read converts (and so can be out of range); a
// skipped number that ends early is "invalid number" rather than the end of a value.
bool JsonReader::number(NumberUse use, JsonNumber& out) {
  // Precondition: the current byte is '-' or a digit; every caller checks this first.
  const bool positive = text_[i_] != '-';
  if (!positive) ++i_;
  if (at_end()) return fail(use == NumberUse::Skip ? kInvalidNumber : kEofValue);
  const char first = text_[i_++];
  if (!is_digit(first)) return fail(kInvalidNumber);
  if (first == '0') {
    // With refuse_leading_zero, "01" fails at the '1'. Otherwise the number ends after the 0 and
    // the '1' is left for the caller.
    if (options_.refuse_leading_zero && is_digit(peek_or_null())) return peek_fail(kInvalidNumber);
    return after_integer(use, positive, 0, out);
  }
  auto significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return after_integer(use, positive, significand, out);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Past the u64 range the value becomes a float. The digits read so far stay in the
    // significand, and long_integer counts the rest as a power of ten.
    if (u64_overflows(significand, digit)) {
      out.kind = JsonNumber::Kind::Float;
      return long_integer(use, positive, significand, out.f);
    }
    ++i_;
    significand = significand * 10 + digit;
  }
}

bool JsonReader::after_integer(NumberUse use, bool positive, std::uint64_t significand,
                               JsonNumber& out) {
  const int c = peek_or_null();
  if (c == '.') {
    out.kind = JsonNumber::Kind::Float;
    return decimal(use, positive, significand, 0, out.f);
  }
  if (c == 'e' || c == 'E') {
    out.kind = JsonNumber::Kind::Float;
    return exponent(use, positive, significand, 0, out.f);
  }
  if (positive) {
    out.kind = JsonNumber::Kind::Unsigned;
    out.u = significand;
    return true;
  }
  // Negates through unsigned wrap-around. 5 gives -5, and 2^63 gives the smallest i64. 0 and
  // anything above 2^63 come out non-negative and become a double, so "-0" is -0.0.
  const auto neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {  // -0, or below the smallest i64
    out.kind = JsonNumber::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = JsonNumber::Kind::Signed;
    out.i = neg;
  }
  return true;
}

bool JsonReader::decimal(NumberUse use, bool positive, std::uint64_t significand,
                         int exponent_before, double& out) {
  // Each fraction digit lowers the exponent by one, so "1.25" gives significand 125 and exponent
  // -2.
  ++i_;  // the '.'
  int exponent_after = 0;
  while (is_digit(peek_or_null())) {
    const auto digit = static_cast<std::uint64_t>(text_[i_] - '0');
    if (u64_overflows(significand, digit))
      return decimal_overflow(use, positive, significand, exponent_before + exponent_after, out);
    ++i_;
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // A point must be followed by a digit: "1." is invalid, or an unfinished value when it ends the
  // text in a Value or Text read.
  if (exponent_after == 0)
    return peek_fail(at_end() && use != NumberUse::Skip ? kEofValue : kInvalidNumber);
  const int exp = exponent_before + exponent_after;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return exponent(use, positive, significand, exp, out);
  return f64_from_parts(use, positive, significand, exp, out);
}

bool JsonReader::exponent(NumberUse use, bool positive, std::uint64_t significand, int starting,
                          double& out) {
  ++i_;  // the 'e'
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    ++i_;
  } else if (peek_or_null() == '-') {
    ++i_;
    positive_exp = false;
  }
  // A Skip read calls missing exponent digits "invalid number"; Value and Text reads call them
  // "EOF while parsing a value".
  if (at_end()) return fail(use == NumberUse::Skip ? kInvalidNumber : kEofValue);
  const char first = text_[i_++];
  if (!is_digit(first)) return fail(kInvalidNumber);
  int exp = first - '0';
  constexpr int kMax = std::numeric_limits<int>::max();
  while (is_digit(peek_or_null())) {
    ++i_;
    const int digit = text_[i_ - 1] - '0';
    // The exponent no longer fits an int: "1e99999999999" is out of range for a nonzero Value
    // read, while a negative exponent or a zero significand gives a signed zero.
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      // Too large an exponent: an error towards infinity, zero towards zero.
      if (use == NumberUse::Value && significand != 0 && positive_exp)
        return fail(kNumberOutOfRange);
      while (is_digit(peek_or_null())) ++i_;
      out = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  // Adding the exponent from the point or from extra digits is clamped to the int range instead of
  // wrapping.
  const auto sat = [](long long v) {
    return static_cast<int>(
        std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  const int final_exp = positive_exp ? sat(static_cast<long long>(starting) + exp)
                                     : sat(static_cast<long long>(starting) - exp);
  return f64_from_parts(use, positive, significand, final_exp, out);
}

bool JsonReader::long_integer(NumberUse use, bool positive, std::uint64_t significand,
                              double& out) {
  // For example, "18446744073709551616" keeps 1844674407370955161 and counts the last digit as
  // exponent 1.
  int exp = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      ++i_;
      ++exp;  // digits beyond u64 only scale the value
    } else if (c == '.') {
      return decimal(use, positive, significand, exp, out);
    } else if (c == 'e' || c == 'E') {
      return exponent(use, positive, significand, exp, out);
    } else {
      return f64_from_parts(use, positive, significand, exp, out);
    }
  }
}

bool JsonReader::decimal_overflow(NumberUse use, bool positive, std::uint64_t significand, int exp,
                                  double& out) {
  while (is_digit(peek_or_null())) ++i_;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return exponent(use, positive, significand, exp, out);
  return f64_from_parts(use, positive, significand, exp, out);
}

bool JsonReader::f64_from_parts(NumberUse use, bool positive, std::uint64_t significand, int exp,
                                double& out) {
  // Text and Skip reads stop here; only a Value read converts to a double.
  if (use != NumberUse::Value) return true;
  const auto& pow10 = powers_of_ten();
  auto f = static_cast<double>(significand);
  // One multiply or divide by a table power is used whenever the exponent is within 308. Otherwise
  // a zero stays zero ("0e400"), a larger positive exponent is out of range, and a negative one is
  // divided by 1e308 until the remainder fits: "1e-400" divides by 1e308 and then by 1e92.
  for (;;) {
    const std::uint64_t mag = exp < 0 ? static_cast<std::uint64_t>(-static_cast<long long>(exp))
                                      : static_cast<std::uint64_t>(exp);
    if (mag < pow10.size()) {
      if (exp >= 0) {
        f *= pow10[mag];
        if (std::isinf(f)) return fail(kNumberOutOfRange);
      } else {
        f /= pow10[mag];
      }
      break;
    }
    if (f == 0.0) break;
    if (exp >= 0) return fail(kNumberOutOfRange);
    f /= 1e308;
    exp += 308;
  }
  out = positive ? f : -f;
  return true;
}

// ---- objects member by member ----

bool JsonReader::read_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  // The end of the text here is reported as an unfinished object.
  return peek_fail(c < 0 ? kEofObject : kExpectedColon);
}

bool JsonReader::read_end() {
  // Only whitespace may follow the value.
  if (skip_ws() >= 0) return peek_fail(kTrailingCharacters);
  return true;
}

bool JsonReader::begin_object() {
  // Streaming use: begin_object, then next_key repeatedly with the same `first` flag, which starts
  // true. After each key comes read_colon and then the value. An empty key means the closing brace
  // was read.
  if (skip_ws() != '{') return fail_no_value();
  if (!enter_level()) return false;
  ++i_;
  return true;
}

bool JsonReader::next_key(bool& first, std::optional<std::string>& key) {
  // An empty key on success means the object has ended.
  key.reset();
  int c = skip_ws();
  if (c == '}') {
    ++i_;
    --depth_;
    return true;
  }
  // A comma is accepted only after a member, so "{," fails as a key that is not a string.
  if (c == ',' && !first) {
    ++i_;
    c = skip_ws();
  } else if (c < 0) {
    return peek_fail(kEofObject);
  } else if (!first) {
    return peek_fail(kExpectedObjectCommaOrEnd);
  }
  first = false;
  // A closing brace right after a comma is a trailing comma.
  if (c != '"') return peek_fail(c == '}' ? kTrailingComma : c < 0 ? kEofValue : kKeyMustBeString);
  key.emplace();
  return read_string(*key);
}

// ---- whole values ----

std::optional<JsonValue> JsonReader::read_document() {
  JsonValue v;
  // The whole text must be one value, followed only by whitespace.
  if (!tree_value(v) || !read_end()) return std::nullopt;
  return v;
}

// Numbers are kept as their source text. They are checked by a Text pass that never converts, so
// numbers of any size parse. A number is Int when its text has no '.', 'e' or 'E'.
bool JsonReader::tree_value(JsonValue& out) {
  const int c = skip_ws();
  switch (c) {
    case -1:
      return fail(kEofValue);
    case '{':
    case '[':
      // The depth is lowered only after the container has closed successfully.
      if (!enter_level() || !(c == '{' ? tree_object(out) : tree_array(out))) return false;
      --depth_;
      return true;
    case '"':
      out.kind = JsonValue::Kind::String;
      if (!read_string(out.text)) return false;
      break;
    case 't':
    case 'f':
      out.kind = JsonValue::Kind::Bool;
      out.boolean = c == 't';
      if (!read_literal(out.boolean ? "true" : "false")) return false;
      break;
    case 'n':
      if (!read_literal("null")) return false;
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_fail(kExpectedValue);
      const std::size_t start = i_;
      JsonNumber unused;
      if (!number(NumberUse::Text, unused)) return false;
      out.text = std::string(text_.substr(start, i_ - start));
      const bool integer = out.text.find_first_of(".eE") == std::string::npos;
      out.kind = integer ? JsonValue::Kind::Int : JsonValue::Kind::Float;
    }
  }
  // Records where the value ended, just past its last byte.
  out.end = here();
  return true;
}

// Members are kept in input order, and duplicate keys are all kept.
bool JsonReader::tree_object(JsonValue& out) {
  ++i_;  // '{'
  out.kind = JsonValue::Kind::Object;
  if (skip_ws() == '}') {
    ++i_;
    out.end = here();
    return true;
  }
  for (;;) {
    const int c = skip_ws();
    if (c < 0) return fail(kEofObject);
    // With no member read yet the error is "key must be a string"; after a member it is reported
    // as a trailing comma.
    if (c != '"') return peek_fail(out.members.empty() ? kKeyMustBeString : kTrailingComma);
    JsonValue::Member m;
    if (!read_string(m.key)) return false;
    m.key_end = here();
    if (!read_colon() || !tree_value(m.value)) return false;
    out.members.push_back(std::move(m));
    const int next = skip_ws();
    if (next < 0) return fail(kEofObject);
    // The separator is consumed before it is checked, so fail() counts it in the position.
    ++i_;
    if (next == '}') break;
    if (next != ',') return fail(kExpectedObjectCommaOrEnd);
  }
  out.end = here();
  return true;
}

bool JsonReader::tree_array(JsonValue& out) {
  ++i_;  // '['
  out.kind = JsonValue::Kind::Array;
  if (skip_ws() == ']') {
    ++i_;
    out.end = here();
    return true;
  }
  for (;;) {
    // A closing bracket right after a comma, as in "[1,]".
    if (skip_ws() == ']') return peek_fail(kTrailingComma);
    out.items.emplace_back();
    if (!tree_value(out.items.back())) return false;
    const int next = skip_ws();
    if (next < 0) return fail(kEofList);
    ++i_;
    if (next == ']') break;
    if (next != ',') return fail(kExpectedListCommaOrEnd);
  }
  out.end = here();
  return true;
}

// Keeps a stack of open brackets instead of recursing.
bool JsonReader::skip_value() {
  // enclosing is the container whose next item is being read, and stack holds the containers
  // outside it. After each value, the inner loop takes closers of the current and outer
  // containers, a comma, or nothing for a container just opened.
  std::vector<char> stack;  // open brackets outside the current one
  std::optional<char> enclosing;
  JsonNumber unused;
  for (;;) {
    const int peeked = skip_ws();
    std::optional<char> frame;
    switch (peeked) {
      case -1:
        return peek_fail(kEofValue);
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case '"':
        if (!string(nullptr)) return false;
        break;
      case '[':
      case '{':
        if (!enter_level()) return false;
        // The container being read moves onto the stack while the new one is walked.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++i_;
        frame = static_cast<char>(peeked);
        break;
      default:
        if (peeked != '-' && !is_digit(peeked)) return peek_fail(kExpectedValue);
        // A Skip read checks only the syntax and never converts.
        if (!number(NumberUse::Skip, unused)) return false;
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
      // A top-level scalar needs no closing.
      return true;  // a lone scalar
    }
    for (;;) {
      const int c = skip_ws();
      if (c == ',' && accept_comma) {
        ++i_;
        break;
      }
      // An empty container closes at once, because a closer is accepted before any first item.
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
      // After an item only a comma or the matching closer may follow.
      if (accept_comma)
        return peek_fail(open == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    // An object item needs a string key and a colon before its value.
    if (open == '{') {
      const int c = skip_ws();
      if (c < 0) return peek_fail(kEofObject);
      if (c != '"') return peek_fail(kKeyMustBeString);
      if (!string(nullptr) || !read_colon()) return false;
    }
    enclosing = open;
  }
}

}  // namespace kestro::core
