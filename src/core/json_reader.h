// Reading JSON with error texts users see: a fixed description followed by
// " at line L column C". A reader is a cursor over the text with pull steps (for readers of
// one record shape, which report type errors as they meet a value) and two whole-value
// steps: reading a value into a tree, and skipping one. Writing is json_text.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::core {

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// " at line L column C": the tail of every error text.
std::string json_at(JsonPosition p);

// Where readers differ in what they accept or how they count.
struct JsonOptions {
  enum class Positions : std::uint8_t {
    OneLineBytes,        // line 1, the column counts bytes from the start of the text
    LinesAndCharacters,  // a multi-byte character of a string counts as one column
  };
  Positions positions = Positions::OneLineBytes;
  // Strings must be well-formed UTF-8 ("invalid unicode code point"); otherwise their bytes
  // are taken as they are.
  bool require_utf8 = false;
  // A bad digit in "\uXXXX" fails where it stands; otherwise all four are taken first
  // (and fewer than four left is the end of the string).
  bool hex_escape_fails_at_bad_digit = false;
  // "01" is "invalid number"; otherwise the number ends after the 0.
  bool refuse_leading_zero = true;
  // Levels of array/object nesting, the outermost included.
  unsigned max_depth = 128;
};

// A value with the position just after it, numbers kept as written.
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  std::string text;  // number as written, or the decoded string
  bool boolean = false;
  std::vector<JsonValue> items;
  std::vector<Member> members;  // in document order, repeated keys included
  JsonPosition end;
};

struct JsonValue::Member {
  std::string key;
  JsonPosition key_end;
  JsonValue value;
};

// A number's value as a 64-bit integer when it is one, otherwise as a double.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonOptions options = {});

  // The whole text as one value, white space around it allowed; numbers are kept as
  // written, not converted. A comma before "]" or before anything but a key is "trailing
  // comma", and the end after a comma in an object "EOF while parsing an object".
  std::optional<JsonValue> read_document();

  // ---- pull steps; each returns false with error() set on failure ----

  // Opens the object that must come next (after white space).
  bool begin_object();
  // In an object opened by begin_object: true with the next key in `key`, or with `key`
  // empty after the closing brace. After a comma, "}" is "trailing comma" and the end of
  // the text "EOF while parsing a value".
  bool next_key(bool& first, std::optional<std::string>& key);

  // Skips JSON white space; the next byte, or -1 at the end.
  int skip_ws();
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[i_]); }
  bool at_end() const { return i_ >= text_.size(); }
  void advance() { ++i_; }
  // At the opening quote: the decoded string.
  bool read_string(std::string& out);
  // At the first byte of `word` ("true", "false" or "null").
  bool read_literal(std::string_view word);
  // At '-' or a digit: the value, "number out of range" past the doubles.
  bool read_number(JsonNumber& out);
  // White space, then ':'.
  bool read_colon();
  // Nothing but white space is left.
  bool read_end();
  // Skips one well-formed value of any shape. Skipped strings and numbers are checked for
  // syntax only, a comma before "]" is "expected value" and before "}" "key must be a
  // string".
  bool skip_value();

  // Failures: at the bytes consumed, or counting the byte looked at as consumed. Both
  // return false.
  bool fail(std::string_view what);
  bool peek_fail(std::string_view what);
  // Where a value should start: "EOF while parsing a value" or "expected value".
  bool fail_no_value();
  const std::string& error() const { return error_; }

 private:
  enum class NumberUse : std::uint8_t { Skip, Text, Value };

  // Where the reader stands, after no line feed but those skip_ws passed.
  JsonPosition here() const;
  JsonPosition failure_position(std::size_t offset) const;
  int peek_or_null() const { return at_end() ? 0 : peek(); }
  // One more level of nesting; "recursion limit exceeded" past the limit.
  bool enter_level();

  bool string(std::string* out);
  bool escape(std::string* out);
  bool unicode_escape(std::string* out);
  bool hex_escape(std::uint16_t& out);
  bool utf8_character(std::string* out);

  bool number(NumberUse use, JsonNumber& out);
  bool after_integer(NumberUse use, bool positive, std::uint64_t significand, JsonNumber& out);
  bool decimal(NumberUse use, bool positive, std::uint64_t significand, int exponent, double& out);
  bool exponent(NumberUse use, bool positive, std::uint64_t significand, int starting, double& out);
  bool long_integer(NumberUse use, bool positive, std::uint64_t significand, double& out);
  bool decimal_overflow(NumberUse use, bool positive, std::uint64_t significand, int exponent,
                        double& out);
  bool f64_from_parts(NumberUse use, bool positive, std::uint64_t significand, int exponent,
                      double& out);

  bool tree_value(JsonValue& out);
  bool tree_object(JsonValue& out);
  bool tree_array(JsonValue& out);

  std::string_view text_;
  JsonOptions options_;
  std::size_t i_ = 0;
  unsigned depth_ = 0;
  // For LinesAndCharacters: the current line, where it starts, and how many bytes the
  // multi-byte characters read on it have beyond their first.
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t wide_ = 0;
  std::string error_;
};

}  // namespace kestro::core
