// The JSON reader on its own: what each step reads or the exact error text and position,
// under the default options and under the other choice of each option.
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::core {
namespace {

// Every option the other way round from its default.
JsonOptions other_options() {
  JsonOptions o;
  o.positions = JsonOptions::Positions::LinesAndCharacters;
  o.require_utf8 = true;
  o.hex_escape_fails_at_bad_digit = true;
  o.refuse_leading_zero = false;
  return o;
}

// A tree as a short text: kinds, texts and the top value's end column.
std::string show(const JsonValue& v) {
  // Integers and floats print their source text, not a converted value, so "-0" shows as i:-0 and
  // "1E2" as f:1E2. Every array item and object member is followed by a comma, so empty containers
  // render as [] and {}.
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    case JsonValue::Kind::Int:
      return "i:" + v.text;
    case JsonValue::Kind::Float:
      return "f:" + v.text;
    case JsonValue::Kind::String:
      return "s:" + v.text;
    case JsonValue::Kind::Array: {
      std::string out = "[";
      for (const auto& item : v.items) out += show(item) + ",";
      return out + "]";
    }
    case JsonValue::Kind::Object: {
      std::string out = "{";
      for (const auto& m : v.members) out += m.key + "=" + show(m.value) + ",";
      return out + "}";
    }
  }
  // This is reached only if kind holds a value outside the enumerators.
  return "?";
}

// Unlike the tree form, this shows converted values. Floats go through %g with six significant
// digits, so 18446744073709551616 prints as 1.84467e+19 and negative zero as -0.
std::string show(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return "u:" + std::to_string(n.u);
    case JsonNumber::Kind::Signed:
      return "i:" + std::to_string(n.i);
    case JsonNumber::Kind::Float:
      break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "f:%g", n.f);
  return buf;
}

// Chooses which part of the reader's API a case drives; the table pins how each entry point words
// and places the same fault.
enum class Step {
  Document,  // read_document
  Skip,      // skip_value, then nothing may follow
  Number,    // read_number, then nothing may follow
  Members,   // begin_object and next_key, skipping each value
};

struct Case {
  const char* name;
  Step step;
  bool other;  // other_options() rather than the defaults
  std::string input;
  std::string want;  // what was read, or the error text
};

// On success the result is the text of what was read; on failure it is the reader's error text.
// That lets one want string cover both outcomes.
std::string run(const Case& c) {
  JsonReader r(c.input, c.other ? other_options() : JsonOptions{});
  std::string read;
  bool ok = false;
  switch (c.step) {
    case Step::Document: {
      const auto v = r.read_document();
      ok = v.has_value();
      // The end position of the top value is appended with json_at, so tree cases also check where
      // reading stopped.
      if (ok) read = show(*v) + json_at(v->end);
      break;
    }
    case Step::Skip:
      // "ok" is set unconditionally, but on failure the return below replaces it with the error.
      ok = r.skip_value() && r.read_end();
      read = "ok";
      break;
    case Step::Number: {
      JsonNumber n;
      // read_end after the number makes any trailing input a failure of the case. That is how
      // "1e400" turns into the out-of-range error while the tree step keeps it as text.
      ok = r.read_number(n) && r.read_end();
      read = show(n);
      break;
    }
    case Step::Members: {
      ok = r.begin_object();
      bool first = true;
      // The loop ends when next_key fails or leaves key empty, which is the object's close. Each
      // value is skipped after its colon, and keys are collected in order with repeats kept, as in
      // "a,b,a,".
      for (std::optional<std::string> key; ok;) {
        ok = r.next_key(first, key);
        if (!ok || !key) break;
        read += *key + ",";
        ok = r.read_colon() && r.skip_value();
      }
      // Checked only when the members ended cleanly, so that an earlier error is not overwritten.
      ok = ok && r.read_end();
      break;
    }
  }
  // Both outcomes go to the same want string: the read text when ok holds, and the reader's error
  // text otherwise.
  return ok ? read : r.error();
}

class JsonReaderTable : public ::testing::TestWithParam<Case> {};

// Runs one table row and compares its read text or error text with the expected string.
TEST_P(JsonReaderTable, ReadsOrFailsWithText) { EXPECT_EQ(run(GetParam()), GetParam().want); }

// These name the third field of each Case so that rows read as default or other options.
constexpr bool kDefault = false;
constexpr bool kOther = true;
// 128 nested arrays are the deepest that the default limit accepts. With 129 the error points at
// the 129th '[', which is column 129, because columns count the bytes consumed up to the offending
// one.
const std::string kDeep128 = std::string(128, '[') + std::string(128, ']');
const std::string kDeep129 = std::string(129, '[') + std::string(129, ']');

// The table pins how the entry points differ on the same input. "[1,]" is a trailing comma for
// read_document but "expected value" for skip_value. With {"a":1,5}, read_document reports a
// trailing comma while the member-by-member reader and skip_value report "key must be a string". A
// control character is consumed before the error in a document (column 3) but not when skipping
// (column 2). A lone "-" is EOF in a document but an invalid number when skipped. Numbers: u64 max
// stays unsigned and one more becomes a float; i64 min stays signed; 1e-400 underflows to 0; a
// huge exponent of zero is 0.
INSTANTIATE_TEST_SUITE_P(
    Core, JsonReaderTable,
    ::testing::Values(
        // ---- trees ----
        Case{"Tree", Step::Document, kDefault,
             R"( [1, -2.5e3, {"k": [true, false, null]}, "a\u00e9\ud83d\ude00", {}] )",
             "[i:1,f:-2.5e3,{k=[true,false,null,],},s:aé😀,{},] at line 1 column 67"},
        Case{"RepeatedKeysKept", Step::Document, kDefault, R"({"a":1,"a":2})",
             "{a=i:1,a=i:2,} at line 1 column 13"},
        Case{"NumbersKeptAsWritten", Step::Document, kDefault, "[1e400,-0,1E2]",
             "[f:1e400,i:-0,f:1E2,] at line 1 column 14"},
        Case{"Empty", Step::Document, kDefault, "", "EOF while parsing a value at line 1 column 0"},
        Case{"NotAValue", Step::Document, kDefault, "[x]", "expected value at line 1 column 2"},
        Case{"ListTrailingComma", Step::Document, kDefault, "[1,]",
             "trailing comma at line 1 column 4"},
        Case{"ObjectTrailingComma", Step::Document, kDefault, R"({"a":1,})",
             "trailing comma at line 1 column 8"},
        Case{"ObjectCommaThenNumber", Step::Document, kDefault, R"({"a":1,5})",
             "trailing comma at line 1 column 8"},
        Case{"ObjectEndsAfterComma", Step::Document, kDefault, R"({"a":1,)",
             "EOF while parsing an object at line 1 column 7"},
        Case{"FirstKeyNotString", Step::Document, kDefault, "{1:2}",
             "key must be a string at line 1 column 2"},
        Case{"NoColon", Step::Document, kDefault, R"({"a" 1})", "expected `:` at line 1 column 6"},
        Case{"NoObjectComma", Step::Document, kDefault, R"({"a":1 2})",
             "expected `,` or `}` at line 1 column 8"},
        Case{"NoListComma", Step::Document, kDefault, "[1 2]",
             "expected `,` or `]` at line 1 column 4"},
        Case{"OpenList", Step::Document, kDefault, "[1",
             "EOF while parsing a list at line 1 column 2"},
        Case{"ShortLiteral", Step::Document, kDefault, "tru",
             "EOF while parsing a value at line 1 column 3"},
        Case{"BadLiteral", Step::Document, kDefault, "trux", "expected ident at line 1 column 4"},
        Case{"TrailingCharacters", Step::Document, kDefault, "[] x",
             "trailing characters at line 1 column 4"},
        Case{"Depth129", Step::Document, kDefault, kDeep129,
             "recursion limit exceeded at line 1 column 129"},
        // ---- strings ----
        Case{"OpenString", Step::Document, kDefault, R"("ab)",
             "EOF while parsing a string at line 1 column 3"},
        Case{"BadEscape", Step::Document, kDefault, R"("\q")", "invalid escape at line 1 column 3"},
        Case{"ControlConsumed", Step::Document, kDefault, "\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"LoneTrailingSurrogate", Step::Document, kDefault, R"("\udc00")",
             "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"SurrogateThenQuote", Step::Document, kDefault, R"("\ud800")",
             "unexpected end of hex escape at line 1 column 8"},
        Case{"SurrogateThenBackslashX", Step::Document, kDefault, R"("\ud800\x")",
             "unexpected end of hex escape at line 1 column 9"},
        Case{"SurrogateThenNonTrailing", Step::Document, kDefault, R"("\ud800\u0041")",
             "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"SurrogateAtEnd", Step::Document, kDefault, R"("\ud800)",
             "EOF while parsing a string at line 1 column 7"},
        Case{"HexTakenWhole", Step::Document, kDefault, R"("\u1x34")",
             "invalid escape at line 1 column 7"},
        Case{"HexAtBadDigit", Step::Document, kOther, R"("\u1x34")",
             "invalid escape at line 1 column 5"},
        Case{"HexShortTakenWhole", Step::Document, kDefault, R"("\u1x)",
             "EOF while parsing a string at line 1 column 5"},
        Case{"HexShortAtBadDigit", Step::Document, kOther, R"("\u1x)",
             "invalid escape at line 1 column 5"},
        Case{"BytesAsTheyAre", Step::Document, kDefault, "\"\xff\"", "s:\xff at line 1 column 3"},
        Case{"Utf8Required", Step::Document, kOther, "\"a\xff\"",
             "invalid unicode code point at line 1 column 3"},
        // ---- numbers ----
        Case{"LeadingZeroRefused", Step::Document, kDefault, "01",
             "invalid number at line 1 column 2"},
        Case{"LeadingZeroEndsNumber", Step::Document, kOther, "01",
             "trailing characters at line 1 column 2"},
        Case{"LoneMinus", Step::Document, kDefault, "-",
             "EOF while parsing a value at line 1 column 1"},
        Case{"MinusLetter", Step::Document, kDefault, "-x", "invalid number at line 1 column 2"},
        Case{"NoFractionDigits", Step::Document, kDefault, "1.",
             "EOF while parsing a value at line 1 column 2"},
        Case{"FractionLetter", Step::Document, kDefault, "1.x",
             "invalid number at line 1 column 3"},
        Case{"NoExponentDigits", Step::Document, kDefault, "1e+",
             "EOF while parsing a value at line 1 column 3"},
        Case{"ExponentLetter", Step::Document, kDefault, "1e+x",
             "invalid number at line 1 column 4"},
        Case{"Unsigned", Step::Number, kDefault, "18446744073709551615", "u:18446744073709551615"},
        Case{"BeyondU64", Step::Number, kDefault, "18446744073709551616", "f:1.84467e+19"},
        Case{"Signed", Step::Number, kDefault, "-9223372036854775808", "i:-9223372036854775808"},
        Case{"BelowI64", Step::Number, kDefault, "-9223372036854775809", "f:-9.22337e+18"},
        Case{"MinusZero", Step::Number, kDefault, "-0", "f:-0"},
        Case{"Fraction", Step::Number, kDefault, "12.5e-1", "f:1.25"},
        Case{"Underflow", Step::Number, kDefault, "1e-400", "f:0"},
        Case{"OutOfRange", Step::Number, kDefault, "1e400",
             "number out of range at line 1 column 5"},
        Case{"HugeExponent", Step::Number, kDefault, "1e99999999999",
             "number out of range at line 1 column 12"},
        Case{"HugeExponentOfZero", Step::Number, kDefault, "0e99999999999", "f:0"},
        // ---- skipping ----
        Case{"SkipAnything", Step::Skip, kDefault, R"( {"a":[1,-2.5e400,"\udc00",{"b":null}]} )",
             "ok"},
        Case{"SkipListTrailingComma", Step::Skip, kDefault, "[1,]",
             "expected value at line 1 column 4"},
        Case{"SkipObjectTrailingComma", Step::Skip, kDefault, R"({"a":1,})",
             "key must be a string at line 1 column 8"},
        Case{"SkipControlNotConsumed", Step::Skip, kDefault, "\"a\x01\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        Case{"SkipLoneMinus", Step::Skip, kDefault, "-", "invalid number at line 1 column 1"},
        Case{"SkipNoFractionDigits", Step::Skip, kDefault, "1.",
             "invalid number at line 1 column 2"},
        Case{"SkipOpenObject", Step::Skip, kDefault, R"({"a":1)",
             "EOF while parsing an object at line 1 column 6"},
        Case{"SkipDepth128", Step::Skip, kDefault, kDeep128, "ok"},
        Case{"SkipDepth129", Step::Skip, kDefault, kDeep129,
             "recursion limit exceeded at line 1 column 129"},
        // ---- objects member by member ----
        Case{"Members", Step::Members, kDefault, R"( {"a":1, "b":[2], "a":{}} )", "a,b,a,"},
        Case{"MembersTrailingComma", Step::Members, kDefault, R"({"a":1,})",
             "trailing comma at line 1 column 8"},
        Case{"MembersEndAfterComma", Step::Members, kDefault, R"({"a":1,)",
             "EOF while parsing a value at line 1 column 7"},
        Case{"MembersCommaThenNumber", Step::Members, kDefault, R"({"a":1,5})",
             "key must be a string at line 1 column 8"},
        Case{"MembersNoComma", Step::Members, kDefault, R"({"a":1 "b":2})",
             "expected `,` or `}` at line 1 column 8"},
        Case{"MembersOpen", Step::Members, kDefault, "{",
             "EOF while parsing an object at line 1 column 1"},
        Case{"NotAnObject", Step::Members, kDefault, "[]", "expected value at line 1 column 1"},
        // ---- positions ----
        Case{"BytesOnOneLine", Step::Document, kDefault, "[\n\"\xc3\xa9\", x]",
             "expected value at line 1 column 9"},
        Case{"LinesAndCharacters", Step::Document, kOther, "[\n\"\xc3\xa9\", x]",
             "expected value at line 2 column 6"},
        Case{"LineFeedConsumedByFailure", Step::Document, kOther, "[\"\xc3\xa9\n",
             "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
             "column 0"},
        Case{"EndOnLaterLine", Step::Document, kOther, "{\n \"a\": \"\xc3\xa9\"\n}",
             "{a=s:\xc3\xa9,} at line 3 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// max_depth is a plain option; here the default 128 is confirmed and then lowered to 2.
TEST(JsonReader, DepthLimitIsAnOption) {
  JsonReader deepest(kDeep128);
  EXPECT_TRUE(deepest.read_document()) << deepest.error();
  JsonOptions o;
  o.max_depth = 2;
  // Two levels sit exactly at the limit and are accepted.
  JsonReader ok("[[]]", o);
  EXPECT_TRUE(ok.read_document());
  JsonReader deep("[[[]]]", o);
  EXPECT_FALSE(deep.read_document());
  // The third '[' exceeds the limit, and the error is placed at the byte that opened it, column 3.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 3");
}

}  // namespace
}  // namespace kestro::core
