/*
 * Tests how the server keeps bans on disk: reading the JSON ban file (object form or a two-element
 * array) and its RFC 3339 end times, turning bans into sorted rows and file text, loading or
 * creating the 32-byte ban key, and saving a hub's bans. A save compares the hub's ban version
 * with the last saved version, passed by reference: it writes only when they differ, and it
 * updates that value only on success. The background saver runs this check on each tick, hands the
 * blocking write to a separate executor, and does one last save after the shutdown signal. Parse
 * errors start with the file name; OS read errors are the bare OS message.
 */
#include "server/bans.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "chat/hub.h"
#include "core/fs.h"
#include "server/shutdown.h"
#include "test_util.h"

namespace kestro::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Builds a UTC instant from the date plus the time offsets, so ns gives sub-second precision; for
// example, ns = 250000000 gives a fraction of .25 s.
core::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return core::UtcTime(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) +
                       seconds(s) + nanoseconds(ns));
}

// Each test gets a fresh temporary directory, dir_, whose name starts with this prefix.
class BanFiles : public test::TempDirTest {
 protected:
  BanFiles() : TempDirTest("kestro-bans-test-") {}
};

// ---- Reading the ban file ----

struct ParseCase {
  // Also used as the suffix of the test name, so it must be a valid identifier.
  const char* name;
  const char* json;
  // Counted after duplicate keys collapse, so a repeated key counts once.
  std::size_t bans;  // entries expected on success
};

class BanFileAccepts : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BanFileAccepts, Loads) {
  // The failure text is streamed so that a refused case shows why it was refused.
  const auto r = parse_ban_file(GetParam().json, "b.json");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().size(), GetParam().bans);
}

// Any u32 version is accepted, including 0 and 4294967295, and unknown members are skipped even
// when they hold nested values. Bans that have already ended are still loaded, because parsing
// does not filter by time.
INSTANTIATE_TEST_SUITE_P(
    BanFile, BanFileAccepts,
    ::testing::Values(
        ParseCase{"EmptyObject", R"({"version":1,"bans":{}})", 0},
        ParseCase{"ArrayForm", R"([1, {}])", 0},
        ParseCase{"ArrayFormWithBan", R"([1, {"k": "2030-01-01T00:00:00Z"}])", 1},
        ParseCase{"MembersInAnyOrder", R"({"bans":{"a":"2030-01-01T00:00:00Z"},"version":1})", 1},
        ParseCase{"OtherMembersIgnored",
                  R"({"note":[1,{"x":null}],"version":1,"bans":{},"extra":true})", 0},
        ParseCase{"VersionSeven", R"({"version":7,"bans":{}})", 0},
        ParseCase{"VersionMaxU32", R"({"version":4294967295,"bans":{}})", 0},
        ParseCase{"SurroundingWhiteSpace", " \n\t{\"version\":0,\"bans\":{}}\r\n ", 0},
        ParseCase{"KeysOutOfOrder",
                  R"({"version":1,"bans":{"b":"2030-01-01T00:00:00Z","a":"2030-01-01T00:00:00Z"}})",
                  2},
        ParseCase{"ExpiredKept", R"({"version":1,"bans":{"a":"2000-01-01T00:00:00Z"}})", 1},
        ParseCase{"RepeatedBanKeyKeepsOne",
                  R"({"version":1,"bans":{"a":"2030-01-01T00:00:00Z","a":"2031-01-01T00:00:00Z"}})",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  const char* json;
  // Parse errors give a line and column. End-time errors give the ban key instead.
  const char* error;  // the whole text after "b.json: "
};

class BanFileRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BanFileRefuses, WithText) {
  // A path with a directory shows that the whole given path is the prefix, not just the file name.
  const auto r = parse_ban_file(GetParam().json, "dir/b.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("dir/b.json: ") + GetParam().error);
}

// In FirstBadEndInKeyOrder, "b":"soon" comes first in the text but the error names "a". End times
// are checked in key order after the whole map is read, and the first key that fails is reported.
INSTANTIATE_TEST_SUITE_P(
    BanFile, BanFileRefuses,
    ::testing::Values(
        ErrorCase{"ArrayOfOne", "[1]",
                  "invalid length 1, expected struct BanFile with 2 elements at line 1 column 3"},
        ErrorCase{"ArrayOfThree", "[1, {}, 2]",
                  "invalid length 3, expected struct BanFile with 2 elements at line 1 column 10"},
        ErrorCase{"MissingBans", "{\"version\":1}", "missing field `bans` at line 1 column 13"},
        ErrorCase{"MissingVersion", "{\n  \"bans\": {}\n}",
                  "missing field `version` at line 3 column 1"},
        ErrorCase{"DuplicateVersion", R"({"version":1,"version":1,"bans":{}})",
                  "duplicate field `version` at line 1 column 22"},
        ErrorCase{"DuplicateBans", R"({"bans":{},"version":1,"bans":{}})",
                  "duplicate field `bans` at line 1 column 29"},
        ErrorCase{"VersionNegative", R"({"version":-1,"bans":{}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        ErrorCase{"VersionFraction", R"({"version":1.5,"bans":{}})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        ErrorCase{"VersionTooLarge", R"({"version":4294967296,"bans":{}})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        ErrorCase{"VersionString", R"({"version":"1","bans":{}})",
                  "invalid type: string \"1\", expected u32 at line 1 column 14"},
        ErrorCase{"BansNotObject", R"({"version":1,"bans":[]})",
                  "invalid type: sequence, expected a map at line 1 column 22"},
        ErrorCase{"BanEndNotString", R"({"version":1,"bans":{"k":5}})",
                  "invalid type: integer `5`, expected a string at line 1 column 26"},
        ErrorCase{"TopLevelString", R"("x")",
                  "invalid type: string \"x\", expected struct BanFile at line 1 column 3"},
        ErrorCase{"TopLevelNull", "null",
                  "invalid type: null, expected struct BanFile at line 1 column 4"},
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"TrailingCharacters", "[1, {}] x", "trailing characters at line 1 column 9"},
        ErrorCase{"UnclosedObject", "{\"version\":1",
                  "EOF while parsing an object at line 1 column 12"},
        ErrorCase{"TrailingComma", "[1, {},]", "trailing comma at line 1 column 8"},
        ErrorCase{"BadLiteral", "[tru, {}]", "expected ident at line 1 column 5"},
        ErrorCase{
            "ControlInString", "{\"a\tb\":1}",
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        ErrorCase{"InvalidUtf8", "{\"\xff\":1}", "invalid unicode code point at line 1 column 3"},
        ErrorCase{"Tomorrow", R"({"version":1,"bans":{"abc":"tomorrow"}})",
                  "abc: input contains invalid characters"},
        ErrorCase{"FirstBadEndInKeyOrder",
                  R"({"version":1,"bans":{"b":"soon","a":"2030-13-01T00:00:00Z"}})",
                  "a: input is out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BanFileDates, OffsetIsConvertedToUtc) {
  // The offset is subtracted: 08:04:05 at +08:00 is 00:04:05 UTC.
  const auto r = parse_ban_file(R"({"version":1,"bans":{"k":"2026-01-02T08:04:05+08:00"}})", "b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().at("k"), utc(2026, 1, 2, 0, 4, 5));
}

struct DateCase {
  const char* text;
  core::UtcTime want;
};

// The parser accepts lowercase t and z, a space instead of T, and any number of fraction digits.
// Digits past the ninth are dropped: .1234567891 becomes 123456789 ns. A negative offset is added
// back: 00:30 at -01:30 is 02:00 UTC.
TEST(BanFileDates, Rfc3339Variants) {
  const DateCase cases[] = {
      {"2026-01-02T03:04:05Z", utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02t03:04:05z", utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02 03:04:05Z", utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T03:04:05.25Z", utc(2026, 1, 2, 3, 4, 5, 250000000)},
      {"2026-01-02T03:04:05.1234567891Z", utc(2026, 1, 2, 3, 4, 5, 123456789)},
      {"2026-01-02T00:30:00-01:30", utc(2026, 1, 2, 2, 0, 0)},
      {"2024-02-29T23:59:59+00:00", utc(2024, 2, 29, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
  // It rejects a missing seconds field, a missing offset, February 30, a dot with no digits,
  // trailing text, hour 24, and an offset without a colon. It also rejects year 9999, which lies
  // past the latest UtcTime (the clock tests show that this falls in 2262).
  for (const char* bad : {"2026-01-02T03:04Z", "2026-01-02T03:04:05", "2026-02-30T00:00:00Z",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zx", "2026-01-02T24:00:00Z",
                          "9999-01-01T00:00:00Z", "2026-01-02T03:04:05+0800"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST_F(BanFiles, MissingBanFileIsNoBans) {
  // A missing file counts as an empty ban list, not as an error.
  const auto r = load_ban_file(dir_ / "nope.json");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().empty());
}

TEST_F(BanFiles, UnreadableBanFileGivesOsTextAlone) {
  const auto r = load_ban_file(dir_);  // a directory cannot be read as a file
  ASSERT_FALSE(r);
  // Read failures carry no path prefix, unlike the parse errors above.
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()).message());
}

TEST(BanFileCount, OnlyBansEndingLaterThanNow) {
  const auto now = utc(2026, 1, 1, 0, 0, 0);
  // A ban is active only if its end is strictly later than now. Here a (now-1s) and b (now) are
  // not counted, and c (now+1ns) is.
  const BanMap bans{{"a", now - seconds(1)}, {"b", now}, {"c", now + nanoseconds(1)}};
  EXPECT_EQ(count_active_bans(bans, now), 1u);
  EXPECT_EQ(count_active_bans({}, now), 0u);
}

// ---- Writing the ban file ----

TEST(BanFileText, ZeroOneAndTwoBans) {
  // An empty map is written as {} on one line. Every form uses two-space indents, version 1 and a
  // final newline.
  EXPECT_EQ(ban_file_text({}), "{\n  \"version\": 1,\n  \"bans\": {}\n}\n");
  EXPECT_EQ(ban_file_text({{"0123456789abcdef01234567", "2026-01-02T03:04:05Z"}}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"bans\": {\n"
            "    \"0123456789abcdef01234567\": \"2026-01-02T03:04:05Z\"\n"
            "  }\n"
            "}\n");
  // Every row except the last ends with a comma. End times come in as text that is already
  // formatted.
  EXPECT_EQ(ban_file_text({{"aa", "2026-01-02T03:04:05.250Z"}, {"bb", "2026-01-02T03:04:05Z"}}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"bans\": {\n"
            "    \"aa\": \"2026-01-02T03:04:05.250Z\",\n"
            "    \"bb\": \"2026-01-02T03:04:05Z\"\n"
            "  }\n"
            "}\n");
}

TEST(BanFileText, EscapesByJsonRules) {
  EXPECT_EQ(ban_file_text({{"a\"\\\n\x01", "t"}}),
            "{\n  \"version\": 1,\n  \"bans\": {\n    \"a\\\"\\\\\\n\\u0001\": \"t\"\n  }\n}\n");
}

TEST(BanFileText, RowsInKeyOrderWithTimeTexts) {
  // The rows come out in key order. Times use the fewest fraction digits in groups of three:
  // 123456700 ns needs all nine digits, while a whole second has no fraction.
  const BanMap bans{{"ff", utc(2026, 1, 2, 3, 4, 5, 123456700)}, {"0a", utc(2026, 1, 2, 3, 4, 5)}};
  const auto rows = ban_file_rows(bans);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"0a", "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"ff", "2026-01-02T03:04:05.123456700Z"}));
}

TEST_F(BanFiles, WrittenFileReadsBack) {
  // The half-second end must come back to the exact nanosecond for the two maps to compare equal.
  const BanMap bans{{"bb", utc(2030, 5, 6, 7, 8, 9, 500000000)}, {"aa", utc(2031, 1, 1, 0, 0, 0)}};
  write(dir_ / "b.json", ban_file_text(ban_file_rows(bans)));
  const auto r = load_ban_file(dir_ / "b.json");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), bans);
}

// ---- ban.key ----

TEST_F(BanFiles, BanKeyOfWrongLengthIsRefused) {
  // Too short, too long and empty are all refused with the path as a prefix, unlike an OS read
  // error.
  for (std::size_t n : {0u, 31u, 33u}) {
    const auto p = dir_ / "ban.key";
    write(p, std::string(n, 'k'));
    const auto r = load_or_create_ban_key(p);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), p.string() + ": unexpected length " + std::to_string(n));
  }
}

TEST_F(BanFiles, BanKeyIsCreatedPrivatelyAndReadBack) {
  const auto p = dir_ / "sub" / "ban.key";
  // The missing key and its parent directory are created: the file with mode 0600 and the
  // directory with 0700. The second call reads the same bytes back instead of making a new key.
  const auto made = load_or_create_ban_key(p);
  ASSERT_TRUE(made) << made.error();
  const std::string raw = read(p);
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(mode(dir_ / "sub"), 0700u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(made.value().data()), 32), raw);
  const auto again = load_or_create_ban_key(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), made.value());
}

TEST_F(BanFiles, BanKeyReadErrorIsOsTextAlone) {
  // A directory in place of the key file gives the bare OS message.
  const auto r = load_or_create_ban_key(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()).message());
}

// ---- Saving ----

// A hub whose ban version can be raised: a ban that ends, then a sweep.
struct HubWithClock {
  core::ManualClock clock;
  // The hub reads its time from the manual clock, so a test can move past a ban's end on purpose.
  std::shared_ptr<chat::Hub> hub = chat::Hub::make(chat::ChatConfig{}, clock);

  // The ban ends one minute from now and the clock moves two minutes, so the sweep removes it.
  // That removal raises the ban version; load_bans on its own does not, as the next test shows.
  void end_a_ban(const std::string& key) {
    hub->load_bans({{key, clock.utc_now() + minutes(1)}});
    clock.advance(minutes(2));
    hub->sweep();
  }
};

TEST_F(BanFiles, SaveWritesOnlyWhenVersionChanged) {
  HubWithClock h;
  h.hub->load_bans({{"bb", h.clock.utc_now() + hours(1)}, {"aa", h.clock.utc_now() + hours(2)}});
  const auto path = dir_ / "new" / "bans.json";

  // load_bans left the version at 0, so it matches and nothing is written, not even the directory.
  std::uint64_t last = 0;  // the hub's version after start: nothing to write
  save_bans(*h.hub, path, last);
  EXPECT_FALSE(fs::exists(path));

  // The version differs, so the bans are written. The missing directory "new" is created, and last
  // becomes the hub's version, 0.
  last = 42;  // any other version writes the running bans, sorted
  save_bans(*h.hub, path, last);
  EXPECT_EQ(last, 0u);
  const auto r = load_ban_file(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().size(), 2u);
  // aa comes before bb even though it was loaded second, because rows are sorted by key.
  EXPECT_LT(read(path).find("\"aa\""), read(path).find("\"bb\""));
  EXPECT_EQ(mode(path), 0600u);
}

// Keys of any length and bytes, as a hand-edited file may hold, go from the file through
// the hub's table back to the same bytes.
TEST_F(BanFiles, OddKeysLoadAndSaveBackToTheSameBytes) {
  // The keys include the empty key, a NUL byte, quote, control bytes and non-ASCII text. Getting
  // the same text back after the hub shows that its table keeps every byte and that saving uses
  // the same formatting.
  HubWithClock h;
  const core::UtcTime end = h.clock.utc_now() + hours(1);
  BanMap bans;
  for (const std::string& k :
       {std::string(), std::string("a"), std::string(24, 'f'), std::string(100, 'b'),
        std::string("a\0b", 3), std::string("q\"\\\n\x01\x1f\x7f"), std::string("\xc3\xa9")})
    bans.emplace(k, end);
  const std::string text = ban_file_text(ban_file_rows(bans));
  write(dir_ / "in.json", text);
  const auto loaded = load_ban_file(dir_ / "in.json");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded.value(), bans);
  // load_bans returns how many bans it took.
  EXPECT_EQ(h.hub->load_bans(loaded.value()), bans.size());

  std::uint64_t last = 42;
  save_bans(*h.hub, dir_ / "out.json", last);
  EXPECT_EQ(read(dir_ / "out.json"), text);
}

TEST_F(BanFiles, FailedSaveLogsAndRetries) {
  HubWithClock h;
  // A plain file stands where the directory should be, so creating the directory fails.
  const auto path = dir_ / "blocked" / "bans.json";
  write(dir_ / "blocked", "a file where the directory should be");
  std::uint64_t last = 7;
  ::testing::internal::CaptureStderr();
  save_bans(*h.hub, path, last);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // last is left unchanged, so the version still differs and the next tick tries again.
  EXPECT_EQ(last, 7u);
  EXPECT_NE(err.find("level=ERROR msg=\"saving bans failed\" err="), std::string::npos) << err;
}

TEST_F(BanFiles, SaverWritesChangesAndOnceMoreAtShutdown) {
  HubWithClock h;
  const auto path = dir_ / "bans.json";
  auto signal = std::make_shared<ShutdownSignal>();
  asio::io_context io;
  bool ended = false;
  // Blocking writes run on the same io_context. The completion's bool is the outcome of the last
  // save.
  asio::co_spawn(io, run_ban_saver(path, h.hub, signal, io.get_executor()),
                 [&](std::exception_ptr e, bool saved) {
                   EXPECT_FALSE(e);
                   EXPECT_TRUE(saved);
                   ended = true;
                 });

  // Nothing changed since start: the first (immediate) tick writes nothing.
  io.run_for(milliseconds(50));
  EXPECT_FALSE(fs::exists(path));

  // A change just before the shutdown is still written by the last save.
  h.end_a_ban("aa");
  // Between the two bans that end, cc is loaded; only cc is left when the last save runs.
  h.hub->load_bans({{"cc", h.clock.utc_now() + hours(1)}});
  h.end_a_ban("dd");
  signal->set();
  const auto deadline = steady_clock::now() + seconds(5);
  while (!ended && steady_clock::now() < deadline) io.run_for(milliseconds(10));
  ASSERT_TRUE(ended);
  // cc ends an hour after it was loaded, and the clock has moved two more minutes since then,
  // hence now + 1h - 2m.
  EXPECT_EQ(read(path), "{\n  \"version\": 1,\n  \"bans\": {\n    \"cc\": \"" +
                            core::rfc3339_utc(h.clock.utc_now() + hours(1) - minutes(2)) +
                            "\"\n  }\n}\n");
}

// The saver's blocking work goes to an io_context the test runs by hand, so a save can
// be held in flight.
struct SaverRun {
  asio::io_context loop;
  // A separate context for the saver's blocking writes, which run only when run_until polls it.
  asio::io_context pool;
  std::size_t pool_handlers = 0;  // run so far: each write attempt is at least one
  // Setting it asks the saver for its last save and then makes it finish.
  std::shared_ptr<ShutdownSignal> signal = std::make_shared<ShutdownSignal>();  // the last save
  bool ended = false;
  bool saved = false;  // the last save's outcome

  // The interval is explicit here, so a test can force frequent ticks or effectively none.
  void start(const fs::path& path, std::shared_ptr<chat::Hub> hub, milliseconds interval) {
    asio::co_spawn(loop, run_ban_saver(path, hub, signal, pool.get_executor(), interval),
                   [this](std::exception_ptr e, bool ok) {
                     EXPECT_FALSE(e);
                     ended = true;
                     saved = ok;
                   });
  }
  // Runs the loop and the pool in turn until cond holds or 5 s have passed.
  template <class Cond>
  bool run_until(Cond cond) {
    const auto deadline = steady_clock::now() + seconds(5);
    while (!cond() && steady_clock::now() < deadline) {
      loop.restart();  // an io_context that ran out of work stays stopped until this
      loop.run_for(milliseconds(2));
      pool.restart();
      // poll runs only the handlers that are ready, without blocking, so a write happens only here
      // and can be counted.
      pool_handlers += pool.poll();
    }
    return cond();
  }
};

// The exact text ban_file_text gives for one ban, in the layout tested above.
std::string file_with(const std::string& key, core::UtcTime end) {
  return "{\n  \"version\": 1,\n  \"bans\": {\n    \"" + key + "\": \"" + core::rfc3339_utc(end) +
         "\"\n  }\n}\n";
}

TEST_F(BanFiles, SaverRetriesAFailedWriteAtALaterTick) {
  HubWithClock h;
  const auto path = dir_ / "blocked" / "bans.json";
  write(dir_ / "blocked", "a file where the directory should be");
  h.hub->load_bans({{"cc", h.clock.utc_now() + hours(1)}});
  h.end_a_ban("aa");  // version 1: something to save
  SaverRun run;
  ::testing::internal::CaptureStderr();
  run.start(path, h.hub, milliseconds(20));
  // A third write attempt on the pool means the first one's failure was seen and logged.
  EXPECT_TRUE(run.run_until([&] { return run.pool_handlers >= 3; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("level=ERROR msg=\"saving bans failed\" err="), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(path));

  // Once the blocking file is removed, the next tick can create the directory and the retry
  // succeeds.
  fs::remove(dir_ / "blocked");
  EXPECT_TRUE(run.run_until([&] { return fs::exists(path); }));
  // cc was loaded an hour before its end, and the clock then moved two minutes, hence now + 1h -
  // 2m.
  EXPECT_EQ(read(path), file_with("cc", h.clock.utc_now() + hours(1) - minutes(2)));
  run.signal->set();
  EXPECT_TRUE(run.run_until([&] { return run.ended; }));
  EXPECT_TRUE(run.saved);  // nothing new since the successful retry
}

TEST_F(BanFiles, FailedLastSaveIsLoggedAndReported) {
  HubWithClock h;
  const auto path = dir_ / "blocked" / "bans.json";
  write(dir_ / "blocked", "a file where the directory should be");
  SaverRun run;
  ::testing::internal::CaptureStderr();
  // With a 60 s interval only the first tick and the last save occur while the test runs.
  run.start(path, h.hub, seconds(60));
  while (run.loop.poll() > 0) {  // the first tick: nothing changed, nothing written
  }
  h.end_a_ban("aa");
  run.signal->set();
  EXPECT_TRUE(run.run_until([&] { return run.ended; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The saver ends normally but reports that the last save failed.
  EXPECT_FALSE(run.saved);
  EXPECT_NE(err.find("level=ERROR msg=\"saving bans failed\" err="), std::string::npos) << err;
}

TEST_F(BanFiles, ShutdownWaitsForTheSaveInFlightThenSavesTheLaterChange) {
  HubWithClock h;
  const auto path = dir_ / "bans.json";
  h.end_a_ban("aa");
  SaverRun run;
  run.start(path, h.hub, seconds(60));
  // The first tick takes its snapshot and hands the write to the pool, which is held.
  while (run.loop.poll() > 0) {
  }
  h.hub->load_bans({{"cc", h.clock.utc_now() + hours(1)}});
  h.end_a_ban("dd");  // a change after that snapshot
  run.signal->set();
  // After the signal, the loop alone cannot finish, because the write in flight is still queued on
  // the pool.
  while (run.loop.poll() > 0) {
  }
  EXPECT_FALSE(run.ended);  // the last save waits for the one in flight
  EXPECT_FALSE(fs::exists(path));
  // Running the pool completes the first write, which holds no bans. The last save then writes cc.
  EXPECT_TRUE(run.run_until([&] { return run.ended; }));
  EXPECT_TRUE(run.saved);
  EXPECT_EQ(read(path), file_with("cc", h.clock.utc_now() + hours(1) - minutes(2)));
}

}  // namespace
}  // namespace kestro::server
