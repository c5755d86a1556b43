// The ban file and ban key on disk, and the saver task. The record is read from the JSON
// tree so that its errors read as the documented texts with their line and column.
#include "server/bans.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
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
#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/random.h"
#include "server/shutdown.h"

namespace kestro::server {
namespace {

// ---- The BanFile record on top of the tree. ----

using core::json_at;
using core::JsonValue;

// The ban file's errors keep the texts and positions operators have always been shown:
// lines and characters, strings checked as UTF-8, a bad "\u" digit reported where it
// stands, and "01" read as 0 followed by a stray 1.
core::JsonOptions ban_file_json() {
  core::JsonOptions o;
  o.positions = core::JsonOptions::Positions::LinesAndCharacters;
  o.require_utf8 = true;
  o.hex_escape_fails_at_bad_digit = true;
  o.refuse_leading_zero = false;
  return o;
}

// How an unexpected value is named in a type error.
std::string describe(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Int:
      return "integer `" + v.text + "`";
    case JsonValue::Kind::Float:
      return "floating point `" + v.text + "`";
    case JsonValue::Kind::String:
      return "string \"" + v.text + "\"";
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected) + json_at(v.end);
}

// The format version: an unsigned 32-bit integer whose value is not otherwise used.
std::optional<std::string> check_version(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Int) return invalid_type(v, "u32");
  const bool negative = v.text.front() == '-';
  const std::string_view digits = std::string_view(v.text).substr(negative ? 1 : 0);
  const bool zero = digits == "0";
  if ((negative && !zero) || digits.size() > 10 ||
      (digits.size() == 10 && digits > std::string_view("4294967295"))) {
    return "invalid value: integer `" + v.text + "`, expected u32" + json_at(v.end);
  }
  return std::nullopt;
}

// The "bans" object; a key given twice keeps its last value.
std::optional<std::string> read_bans(const JsonValue& v, std::map<std::string, std::string>& out) {
  if (v.kind != JsonValue::Kind::Object) return invalid_type(v, "a map");
  for (const auto& m : v.members) {
    if (m.value.kind != JsonValue::Kind::String) return invalid_type(m.value, "a string");
    out[m.key] = m.value.text;
  }
  return std::nullopt;
}

std::optional<std::string> read_record(const JsonValue& doc,
                                       std::map<std::string, std::string>& bans) {
  constexpr std::string_view kRecord = "struct BanFile";
  if (doc.kind == JsonValue::Kind::Array) {
    const auto& items = doc.items;
    if (!items.empty()) {
      if (auto e = check_version(items[0])) return e;
    }
    if (items.size() >= 2) {
      if (auto e = read_bans(items[1], bans)) return e;
    }
    if (items.size() != 2) {
      return "invalid length " + std::to_string(items.size()) + ", expected " +
             std::string(kRecord) + " with 2 elements" + json_at(doc.end);
    }
    return std::nullopt;
  }
  if (doc.kind != JsonValue::Kind::Object) return invalid_type(doc, kRecord);
  bool have_version = false;
  bool have_bans = false;
  for (const auto& m : doc.members) {
    if (m.key == "version") {
      if (have_version) return "duplicate field `version`" + json_at(m.key_end);
      have_version = true;
      if (auto e = check_version(m.value)) return e;
    } else if (m.key == "bans") {
      if (have_bans) return "duplicate field `bans`" + json_at(m.key_end);
      have_bans = true;
      if (auto e = read_bans(m.value, bans)) return e;
    }
  }
  if (!have_version) return "missing field `version`" + json_at(doc.end);
  if (!have_bans) return "missing field `bans`" + json_at(doc.end);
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

namespace {

// The ban file as the saver writes it ("version", an unsigned 32-bit integer, and "bans",
// its keys in ascending order, each once, and every end a valid date), read straight into
// the map: the tree of a file with millions of bans would take a gigabyte and most of a
// minute. Anything else, every error included, is left to the tree (nullopt), whose texts
// are the documented ones; what this accepts, the tree reads the same way.
std::optional<BanMap> read_saved_ban_file(std::string_view bytes) {
  core::JsonReader r(bytes, ban_file_json());
  if (!r.begin_object()) return std::nullopt;
  bool first = true;
  bool have_version = false;
  bool have_bans = false;
  std::optional<std::string> name;
  BanMap bans;
  for (;;) {
    if (!r.next_key(first, name)) return std::nullopt;
    if (!name) break;
    if (!r.read_colon()) return std::nullopt;
    if (*name == "version" && !have_version) {
      have_version = true;
      core::JsonNumber n;
      const int c = r.skip_ws();
      if (c < '0' || c > '9' || !r.read_number(n) || n.kind != core::JsonNumber::Kind::Unsigned ||
          n.u > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    } else if (*name == "bans" && !have_bans) {
      have_bans = true;
      if (!r.begin_object()) return std::nullopt;
      bool first_ban = true;
      std::optional<std::string> key;
      std::string text;
      for (;;) {
        if (!r.next_key(first_ban, key)) return std::nullopt;
        if (!key) break;
        text.clear();  // read_string appends
        if (!r.read_colon() || r.skip_ws() != '"' || !r.read_string(text)) return std::nullopt;
        if (!bans.empty() && !(std::prev(bans.end())->first < *key)) return std::nullopt;
        const auto end = parse_rfc3339(text);
        if (!end) return std::nullopt;
        bans.emplace_hint(bans.end(), std::move(*key), end.value());
      }
    } else {
      return std::nullopt;
    }
  }
  if (!have_version || !have_bans || !r.read_end()) return std::nullopt;
  return bans;
}

}  // namespace

Result<BanMap> parse_ban_file(std::string_view bytes, const std::filesystem::path& path) {
  using R = Result<BanMap>;
  if (auto saved = read_saved_ban_file(bytes)) return R::ok(std::move(*saved));
  core::JsonReader reader(bytes, ban_file_json());
  const auto doc = reader.read_document();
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

Result<BanKey> load_or_create_ban_key(const std::filesystem::path& path, bool* created) {
  using R = Result<BanKey>;
  if (created) *created = false;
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
  if (created) *created = true;
  return R::ok(key);
}

std::vector<std::pair<std::string, std::string>> ban_file_rows(const BanMap& bans) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(bans.size());
  for (const auto& [key, end] : bans) rows.emplace_back(key, core::rfc3339_utc(end));
  return rows;
}

namespace {

// The ban file's text, one ban line at a time.
class BanFileText {
 public:
  explicit BanFileText(std::size_t bans) {
    out_.reserve(64 + bans * 64);  // an address key's line is about 60 bytes
    out_ = "{\n  \"version\": 1,\n  \"bans\": {";
  }
  void add(std::string_view key, std::string_view end) {
    out_ += first_ ? "\n    " : ",\n    ";
    first_ = false;
    core::append_json_string(out_, key);
    out_ += ": ";
    core::append_json_string(out_, end);
  }
  std::string finish() && {
    out_ += first_ ? "}\n}\n" : "\n  }\n}\n";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// The blocking half of a save, as a coroutine so co_spawn can run it on the pool. A plain
// function rather than a capturing lambda: GCC 12 destroys a lambda's captures twice
// when co_spawn owns it. The snapshot's buckets are let go here, off the event loop.
asio::awaitable<std::error_code> write_task(std::filesystem::path path, chat::BanSnapshot snap) {
  co_return write_ban_file(path, snap);
}

// After a write: log a failure (the next tick tries again) or remember what was saved.
// Returns whether the write succeeded.
bool note_save(const std::string& err, std::uint64_t version, std::uint64_t& last_saved) {
  if (!err.empty()) {
    core::log_line(core::LogLevel::Error, "saving bans failed", {{"err", err}});
    return false;
  }
  last_saved = version;
  return true;
}

std::string error_text(std::error_code ec) { return ec ? ec.message() : std::string(); }

// One save of the saver task: the version first, and nothing else while it is unchanged;
// then the snapshot on this loop and the text and the write on the blocking pool. The
// task waits here for the write, so writes never overlap. False: the write failed.
asio::awaitable<bool> save_on_pool(chat::Hub& hub, const std::filesystem::path& path,
                                   std::uint64_t& last_saved, asio::any_io_executor blocking) {
  if (hub.ban_version() == last_saved) co_return true;
  chat::BanSnapshot snap = hub.ban_snapshot();
  const std::uint64_t version = snap.version;
  auto [thrown, ec] = co_await asio::co_spawn(blocking, write_task(path, std::move(snap)),
                                              asio::experimental::as_tuple(asio::use_awaitable));
  // A throw (the text did not fit in memory, say) is a failed save like any other.
  co_return note_save(thrown ? core::exception_text(thrown) : error_text(ec), version, last_saved);
}

}  // namespace

std::string ban_file_text(const std::vector<std::pair<std::string, std::string>>& rows) {
  BanFileText text(rows.size());
  for (const auto& [key, end] : rows) text.add(key, end);
  return std::move(text).finish();
}

std::string ban_file_text_for(const chat::BanSnapshot& snap) {
  BanFileText text(snap.table.size());
  // The snapshot walks its keys in byte order: the order the file wants.
  snap.for_each_running([&](const chat::BanView& b) { text.add(b.key, core::rfc3339_utc(b.end)); });
  return std::move(text).finish();
}

std::error_code write_ban_file(const std::filesystem::path& path, const chat::BanSnapshot& snap) {
  return core::write_atomic(path, ban_file_text_for(snap), 0600);
}

void save_bans(chat::Hub& hub, const std::filesystem::path& path, std::uint64_t& last_saved) {
  if (hub.ban_version() == last_saved) return;  // the common case: one integer read
  const chat::BanSnapshot snap = hub.ban_snapshot();
  note_save(error_text(write_ban_file(path, snap)), snap.version, last_saved);
}

asio::awaitable<bool> run_ban_saver(std::filesystem::path path, std::shared_ptr<chat::Hub> hub,
                                    std::shared_ptr<ShutdownSignal> last_save,
                                    asio::any_io_executor blocking,
                                    std::chrono::steady_clock::duration interval) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  std::uint64_t last_saved = 0;
  // The hub's ban version starts at 0 and loading bans does not raise it: nothing is
  // written until a ban changes at run time.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();  // the first tick is at once
  for (;;) {
    if (Clock::now() < next_tick && !last_save->is_set()) {
      timer.expires_at(next_tick);
      co_await (timer.async_wait(kNoThrow) || last_save->wait());
    }
    const bool tick = Clock::now() >= next_tick;
    const bool stop = last_save->is_set();
    // Both ready: either may go first.
    if (tick && (!stop || (core::random_u64() & 1) == 0)) {
      co_await save_on_pool(*hub, path, last_saved, blocking);
      // A save that took longer than the interval moves the next tick; none is made up.
      next_tick += interval;
      if (const auto now = Clock::now(); next_tick <= now) next_tick = now + interval;
      continue;
    }
    if (stop) co_return co_await save_on_pool(*hub, path, last_saved, blocking);
  }
}

}  // namespace kestro::server
