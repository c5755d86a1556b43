// The ban file and ban key on disk, and the saver task. The JSON reader here is our own
// so that the record errors read as the documented texts with their line and column.
#include "server/bans.h"

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "chat/hub.h"
#include "core/fs.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "server/shutdown.h"

namespace kestro::server {
namespace {

// ---- A small JSON reader: a whole document into a tree with positions. ----

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct JValue {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // number as written, or the decoded string
  bool boolean = false;
  std::vector<JValue> items;
  struct Member;
  std::vector<Member> members;
  Pos end;  // just after the value
};

struct JValue::Member {
  std::string key;
  Pos key_end;
  JValue value;
};

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

class JsonReader {
 public:
  explicit JsonReader(std::string_view in) : in_(in) {}

  // The single value of the document, surrounding white space allowed.
  std::optional<JValue> document() {
    auto v = value(0);
    if (!v) return std::nullopt;
    skip_ws();
    if (i_ < in_.size()) {
      advance();
      return fail("trailing characters");
    }
    return v;
  }

  const std::string& error() const { return err_; }

 private:
  std::nullopt_t fail(std::string_view what) {
    err_ = std::string(what) + " at line " + std::to_string(pos_.line) + " column " +
           std::to_string(pos_.column);
    return std::nullopt;
  }

  bool at_end() const { return i_ >= in_.size(); }
  char peek() const { return in_[i_]; }
  char advance() {
    const char c = in_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  std::optional<JValue> value(int depth) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) {
        advance();
        return fail("recursion limit exceeded");
      }
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      JValue v;
      v.kind = JValue::Kind::String;
      auto s = string();
      if (!s) return std::nullopt;
      v.text = std::move(*s);
      v.end = pos_;
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true", JValue::Kind::Bool, true);
    if (c == 'f') return literal("false", JValue::Kind::Bool, false);
    if (c == 'n') return literal("null", JValue::Kind::Null, false);
    advance();
    return fail("expected value");
  }

  std::optional<JValue> literal(std::string_view word, JValue::Kind kind, bool b) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (advance() != w) return fail("expected ident");
    }
    JValue v;
    v.kind = kind;
    v.boolean = b;
    v.end = pos_;
    return v;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  std::optional<JValue> number() {
    JValue v;
    v.kind = JValue::Kind::Int;
    const std::size_t start = i_;
    if (peek() == '-') advance();
    if (!digit()) {
      if (at_end()) return fail("EOF while parsing a value");
      advance();
      return fail("invalid number");
    }
    if (peek() == '0') {
      advance();
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      v.kind = JValue::Kind::Float;
      advance();
      if (!digit()) {
        if (at_end()) return fail("EOF while parsing a value");
        advance();
        return fail("invalid number");
      }
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      v.kind = JValue::Kind::Float;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) {
        if (at_end()) return fail("EOF while parsing a value");
        advance();
        return fail("invalid number");
      }
      while (digit()) advance();
    }
    v.text = std::string(in_.substr(start, i_ - start));
    v.end = pos_;
    return v;
  }

  std::optional<unsigned> hex4() {
    unsigned u = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = advance();
      unsigned d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      u = u * 16 + d;
    }
    return u;
  }

  // At the opening quote; returns the decoded text.
  std::optional<std::string> string() {
    advance();
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return fail("EOF while parsing a string");
        const char e = advance();
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto u = hex4();
            if (!u) return std::nullopt;
            char32_t cp = *u;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end()) return fail("EOF while parsing a string");
              if (advance() != '\\') return fail("unexpected end of hex escape");
              if (at_end()) return fail("EOF while parsing a string");
              if (advance() != 'u') return fail("unexpected end of hex escape");
              auto lo = hex4();
              if (!lo) return std::nullopt;
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            core::append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(advance());
        continue;
      }
      // A multi-byte character: it must be well-formed UTF-8.
      std::size_t p = i_;
      const char32_t cp = core::decode_utf8(in_, p);
      const std::string_view bytes = in_.substr(i_, p - i_);
      if (cp == core::kReplacementChar && bytes != "\xEF\xBF\xBD") {
        advance();
        return fail("invalid unicode code point");
      }
      out += bytes;
      i_ = p;
      ++pos_.column;
    }
  }

  std::optional<JValue> object(int depth) {
    advance();  // '{'
    JValue v;
    v.kind = JValue::Kind::Object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      v.end = pos_;
      return v;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail(v.members.empty() ? "key must be a string" : "trailing comma");
      }
      auto key = string();
      if (!key) return std::nullopt;
      const Pos key_end = pos_;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (advance() != ':') return fail("expected `:`");
      auto member = value(depth);
      if (!member) return std::nullopt;
      v.members.push_back({std::move(*key), key_end, std::move(*member)});
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      const char c = advance();
      if (c == '}') break;
      if (c != ',') return fail("expected `,` or `}`");
    }
    v.end = pos_;
    return v;
  }

  std::optional<JValue> array(int depth) {
    advance();  // '['
    JValue v;
    v.kind = JValue::Kind::Array;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      v.end = pos_;
      return v;
    }
    for (;;) {
      skip_ws();
      if (!at_end() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
      auto item = value(depth);
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = advance();
      if (c == ']') break;
      if (c != ',') return fail("expected `,` or `]`");
    }
    v.end = pos_;
    return v;
  }

  std::string_view in_;
  std::size_t i_ = 0;
  Pos pos_;
  std::string err_;
};

// ---- The BanFile record on top of the tree. ----

std::string at(const Pos& p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// How an unexpected value is named in a type error.
std::string describe(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null:
      return "null";
    case JValue::Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case JValue::Kind::Int:
      return "integer `" + v.text + "`";
    case JValue::Kind::Float:
      return "floating point `" + v.text + "`";
    case JValue::Kind::String:
      return "string \"" + v.text + "\"";
    case JValue::Kind::Array:
      return "sequence";
    case JValue::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JValue& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v.end);
}

// The format version: an unsigned 32-bit integer whose value is not otherwise used.
std::optional<std::string> check_version(const JValue& v) {
  if (v.kind != JValue::Kind::Int) return invalid_type(v, "u32");
  const bool negative = v.text.front() == '-';
  const std::string_view digits = std::string_view(v.text).substr(negative ? 1 : 0);
  const bool zero = digits == "0";
  if ((negative && !zero) || digits.size() > 10 ||
      (digits.size() == 10 && digits > std::string_view("4294967295"))) {
    return "invalid value: integer `" + v.text + "`, expected u32" + at(v.end);
  }
  return std::nullopt;
}

// The "bans" object; a key given twice keeps its last value.
std::optional<std::string> read_bans(const JValue& v, std::map<std::string, std::string>& out) {
  if (v.kind != JValue::Kind::Object) return invalid_type(v, "a map");
  for (const auto& m : v.members) {
    if (m.value.kind != JValue::Kind::String) return invalid_type(m.value, "a string");
    out[m.key] = m.value.text;
  }
  return std::nullopt;
}

std::optional<std::string> read_record(const JValue& doc,
                                       std::map<std::string, std::string>& bans) {
  constexpr std::string_view kRecord = "struct BanFile";
  if (doc.kind == JValue::Kind::Array) {
    const auto& items = doc.items;
    if (!items.empty()) {
      if (auto e = check_version(items[0])) return e;
    }
    if (items.size() >= 2) {
      if (auto e = read_bans(items[1], bans)) return e;
    }
    if (items.size() != 2) {
      return "invalid length " + std::to_string(items.size()) + ", expected " +
             std::string(kRecord) + " with 2 elements" + at(doc.end);
    }
    return std::nullopt;
  }
  if (doc.kind != JValue::Kind::Object) return invalid_type(doc, kRecord);
  bool have_version = false;
  bool have_bans = false;
  for (const auto& m : doc.members) {
    if (m.key == "version") {
      if (have_version) return "duplicate field `version`" + at(m.key_end);
      have_version = true;
      if (auto e = check_version(m.value)) return e;
    } else if (m.key == "bans") {
      if (have_bans) return "duplicate field `bans`" + at(m.key_end);
      have_bans = true;
      if (auto e = read_bans(m.value, bans)) return e;
    }
  }
  if (!have_version) return "missing field `version`" + at(doc.end);
  if (!have_bans) return "missing field `bans`" + at(doc.end);
  return std::nullopt;
}

// ---- RFC 3339 ----

class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  std::string_view s_;
  std::size_t i_ = 0;
  std::string err_;

  bool fail(std::string_view e) {
    err_ = std::string(e);
    return false;
  }
  bool number(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i_ >= s_.size()) return fail("premature end of input");
      const char c = s_[i_];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  bool expect(std::string_view any_of) {
    if (i_ >= s_.size()) return fail("premature end of input");
    if (any_of.find(s_[i_]) == std::string_view::npos) {
      return fail("input contains invalid characters");
    }
    ++i_;
    return true;
  }
};

}  // namespace

Result<core::UtcTime> parse_rfc3339(std::string_view text) {
  using R = Result<core::UtcTime>;
  using namespace std::chrono;
  DateReader r(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!r.number(4, y) || !r.expect("-") || !r.number(2, mo) || !r.expect("-") || !r.number(2, d) ||
      !r.expect("Tt ") || !r.number(2, h) || !r.expect(":") || !r.number(2, mi) || !r.expect(":") ||
      !r.number(2, s)) {
    return R::fail(r.err_);
  }
  std::int64_t nanos = 0;
  if (r.i_ < text.size() && text[r.i_] == '.') {
    ++r.i_;
    int digits = 0;
    while (r.i_ < text.size() && text[r.i_] >= '0' && text[r.i_] <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) nanos = nanos * 10 + (text[r.i_] - '0');
      ++digits;
      ++r.i_;
    }
    if (digits == 0) {
      return R::fail(r.i_ < text.size() ? "input contains invalid characters"
                                        : "premature end of input");
    }
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  if (r.i_ >= text.size()) return R::fail("premature end of input");
  const char z = text[r.i_];
  if (z == 'Z' || z == 'z') {
    ++r.i_;
  } else if (z == '+' || z == '-') {
    ++r.i_;
    int oh = 0, om = 0;
    if (!r.number(2, oh) || !r.expect(":") || !r.number(2, om)) return R::fail(r.err_);
    if (oh > 23 || om > 59) return R::fail("input is out of range");
    offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return R::fail("input contains invalid characters");
  }
  if (r.i_ != text.size()) return R::fail("trailing input");

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return R::fail("input is out of range");
  const std::int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600LL +
                            mi * 60LL + s - offset_minutes * 60LL;
  // Nanosecond time points reach about 292 years either side of 1970.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return R::fail("input is out of range");
  return R::ok(core::UtcTime(nanoseconds(secs * 1000000000LL + nanos)));
}

Result<BanMap> parse_ban_file(std::string_view bytes, const std::filesystem::path& path) {
  using R = Result<BanMap>;
  JsonReader reader(bytes);
  const auto doc = reader.document();
  if (!doc) return R::fail(path.string() + ": " + reader.error());
  std::map<std::string, std::string> texts;
  if (auto e = read_record(*doc, texts)) return R::fail(path.string() + ": " + *e);
  BanMap bans;
  for (const auto& [key, text] : texts) {
    auto end = parse_rfc3339(text);
    if (!end) return R::fail(path.string() + ": " + key + ": " + end.error());
    bans.emplace(key, end.value());
  }
  return R::ok(std::move(bans));
}

Result<BanMap> load_ban_file(const std::filesystem::path& path) {
  std::string bytes;
  if (const auto ec = core::read_file(path, bytes)) {
    if (ec == std::errc::no_such_file_or_directory) return Result<BanMap>::ok({});
    return Result<BanMap>::fail(ec.message());
  }
  return parse_ban_file(bytes, path);
}

std::size_t count_active_bans(const BanMap& bans, core::UtcTime now) {
  return static_cast<std::size_t>(
      std::count_if(bans.begin(), bans.end(), [&](const auto& b) { return b.second > now; }));
}

std::size_t count_active_bans(const BanMap& bans) {
  return count_active_bans(bans, core::Clock::system().utc_now());
}

Result<BanKey> load_or_create_ban_key(const std::filesystem::path& path) {
  using R = Result<BanKey>;
  BanKey key{};
  std::string bytes;
  const auto ec = core::read_file(path, bytes);
  if (!ec) {
    if (bytes.size() != key.size()) {
      return R::fail(path.string() + ": unexpected length " + std::to_string(bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(key.data()));
    explicit_bzero(bytes.data(), bytes.size());
    return R::ok(key);
  }
  if (ec != std::errc::no_such_file_or_directory) return R::fail(ec.message());
  core::random_bytes(key);
  const std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
  if (const auto wec = core::write_atomic(path, raw, 0600)) return R::fail(wec.message());
  return R::ok(key);
}

std::vector<std::pair<std::string, std::string>> ban_file_rows(const BanMap& bans) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(bans.size());
  for (const auto& [key, end] : bans) rows.emplace_back(key, core::rfc3339_utc(end));
  return rows;
}

std::string ban_file_text(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = "{\n  \"version\": 1,\n  \"bans\": {";
  if (rows.empty()) {
    out += "}\n";
  } else {
    out += '\n';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += "    ";
      core::append_json_string(out, rows[i].first);
      out += ": ";
      core::append_json_string(out, rows[i].second);
      out += i + 1 < rows.size() ? ",\n" : "\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

void save_bans(chat::Hub& hub, const std::filesystem::path& path, std::uint64_t& last_saved) {
  const chat::BanSnapshot snap = hub.ban_snapshot();
  if (snap.version == last_saved) return;
  auto rows = ban_file_rows(snap.bans);
  std::sort(rows.begin(), rows.end());
  if (const auto ec = core::write_atomic(path, ban_file_text(rows), 0600)) {
    core::log_line(core::LogLevel::Error, "saving bans failed", {{"err", ec.message()}});
    return;
  }
  last_saved = snap.version;
}

asio::awaitable<void> run_ban_saver(std::filesystem::path path, std::shared_ptr<chat::Hub> hub,
                                    std::shared_ptr<ShutdownSignal> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  constexpr auto kInterval = std::chrono::seconds(2);

  // The hub's ban version starts at 0 and loading bans does not raise it: nothing is
  // written until a ban changes at run time.
  std::uint64_t last_saved = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();  // the first tick is at once
  for (;;) {
    if (Clock::now() < next_tick && !shutdown->is_set()) {
      timer.expires_at(next_tick);
      co_await (timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                shutdown->wait());
    }
    const bool tick = Clock::now() >= next_tick;
    const bool stop = shutdown->is_set();
    // Both ready: either may go first.
    if (tick && (!stop || (core::random_u64() & 1) == 0)) {
      save_bans(*hub, path, last_saved);
      next_tick += kInterval;
      continue;
    }
    if (stop) {
      save_bans(*hub, path, last_saved);
      co_return;
    }
  }
}

}  // namespace kestro::server
