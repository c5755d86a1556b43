/*
 * Tests the logging helpers: log_quote decides when a value needs quotes and how it is escaped,
 * format_log_line builds a time, level and msg head followed by key=value pairs, log_line writes
 * one such line to stderr, log_task_failure turns an exception_ptr into one error line, and
 * RateLimitedLog lets at most one line through per period. Tests that write go through
 * capture_stderr, which points fd 2 at a pipe while the callable runs, so their checks are about
 * the exact bytes that reached stderr. Because a line's time varies, these checks either match it
 * with a regex or cut the line at " level=".
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestro::core {
namespace {

// Per the table, words, addresses, numbers and a lone backslash stay bare, while empty text, a
// space, '=', a double quote, a non-ASCII byte or a control character force quotes, with quotes
// escaped as \" and a newline as \n inside them.
TEST(LogQuote, BareAndQuoted) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"word", "stopped", "stopped"},
      {"addr", ":2222", ":2222"},
      {"ipv4_port", "127.0.0.1:2223", "127.0.0.1:2223"},
      {"number", "4211", "4211"},
      {"backslash_alone", "a\\b", "a\\b"},
      {"empty", "", "\"\""},
      {"blank", "KESTRO listening", "\"KESTRO listening\""},
      {"equals", "a=b", "\"a=b\""},
      {"double_quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"non_ascii", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"control", "a\nb", "\"a\\nb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log_quote(c.in), c.out) << c.name;
}

// The time string is copied into the head unchanged; msg and every value follow the log_quote
// rule, pairs appear in the order given, and an empty value still prints as "".
TEST(FormatLogLine, HeadAndPairs) {
  const std::string t = "2026-01-02T03:04:05.678+00:00";
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "stopped", {}),
            "time=2026-01-02T03:04:05.678+00:00 level=INFO msg=stopped");
  EXPECT_EQ(format_log_line(t, LogLevel::Info, "KESTRO listening",
                            {{"addr", ":2222"}, {"version", "0.12.3"}}),
            "time=2026-01-02T03:04:05.678+00:00 level=INFO msg=\"KESTRO listening\" addr=:2222 "
            "version=0.12.3");
  EXPECT_EQ(format_log_line(t, LogLevel::Error, "bad -rooms", {{"err", "room \"a b\" bad"}}),
            "time=2026-01-02T03:04:05.678+00:00 level=ERROR msg=\"bad -rooms\" "
            "err=\"room \\\"a b\\\" bad\"");
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "x", {{"err", ""}}),
            "time=2026-01-02T03:04:05.678+00:00 level=WARN msg=x err=\"\"");
}

// Runs f with fd 2 pointing into a pipe and returns what was written. The output must fit
// in the pipe's buffer (64 KiB on Linux), since nobody reads until f returns.
template <class F>
std::string capture_stderr(F f) {
  // fds[0] is the read end and fds[1] the write end.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The real stderr is duplicated so it can be restored; until then anything written to fd 2, by f
  // or by any other thread, lands in the pipe.
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  f();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are closed by now (fd 2 restored, fds[1] closed), so read returns 0 once the
  // buffer is empty and the loop ends instead of blocking.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return got;
}

// The regex pins the time to millisecond precision with a +00:00 offset, and the single trailing
// newline shows exactly one line was written.
TEST(LogLine, WritesOneWholeLineToStderr) {
  const std::string got = capture_stderr([] {
    log_line(LogLevel::Info, "tor exit list updated", {{"count", "4211"}});
  });
  const std::regex re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00 level=INFO msg="tor exit list updated" count=4211\n)");
  EXPECT_TRUE(std::regex_match(got, re)) << got;
}

// Each line is 95 bytes (34 of time, 11 of level, 6 of msg, 3 of key, 40 of value, 1 newline), so
// 4 × 50 = 200 lines make 19000 bytes, well inside the pipe buffer capture_stderr needs.
TEST(LogLine, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::string got = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string value(40, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log_line(LogLevel::Warn, "x", {{"v", value}});
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream in(got);
  std::string line;
  int count = 0;
  // Each thread's value is 40 copies of its own letter, so two writes interleaved inside one line
  // break the match, and the count catches lines lost or merged.
  const std::regex re(R"(time=\S+ level=WARN msg=x v=(a{40}|b{40}|c{40}|d{40}))");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, re)) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A std::exception contributes its what() text, quoted and escaped; any other thrown type gives
// "unknown exception"; a null exception_ptr writes nothing at all.
TEST(LogTaskFailure, OneErrorLineWithTheText) {
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::string want;  // the line after its time, or empty for none
  };
  const Case cases[] = {
      {"std exception", std::make_exception_ptr(std::runtime_error("bad state \"x\"")),
       "level=ERROR msg=\"session task failed\" err=\"bad state \\\"x\\\"\"\n"},
      {"anything else", std::make_exception_ptr(42),
       "level=ERROR msg=\"session task failed\" err=\"unknown exception\"\n"},
      {"no exception", nullptr, ""},
  };
  for (const auto& c : cases) {
    const std::string got = capture_stderr([&] { log_task_failure("session task failed", c.e); });
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    // The match starts at the space before level= and substr(head + 1) drops that space, so only
    // the part after the varying time is compared.
    const auto head = got.find(" level=");
    ASSERT_NE(head, std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.substr(head + 1), c.want) << c.name;
  }
}

// ManualClock moves only when advanced, so each note() below lands exactly where intended relative
// to the 10 s period.
TEST(RateLimitedLog, AtMostOneLinePerPeriodWithTheCountSinceTheLast) {
  ManualClock clock;
  RateLimitedLog log("out of descriptors", std::chrono::seconds(10), clock);
  std::vector<std::uint64_t> logged;
  const std::string got = capture_stderr([&] {
    logged.push_back(log.note());  // the first event is logged at once
    for (int i = 0; i < 4; ++i) {
      clock.advance(std::chrono::seconds(2));
      logged.push_back(log.note());  // 2..8 s: counted only
    }
    clock.advance(std::chrono::milliseconds(1999));
    logged.push_back(log.note());  // 9.999 s: still counted only
    clock.advance(std::chrono::milliseconds(1));
    logged.push_back(log.note());  // 10 s after the first line: the six since it
    clock.advance(std::chrono::hours(1));
    logged.push_back(log.note());  // after a quiet hour: just this one
  });
  // note() returns the count it logged, or 0 when it only counted: 6 at 10 s is the five held back
  // between 2 s and 9.999 s plus this one, and exactly 10 s after a logged line is already enough.
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 0, 6, 1}));
  std::istringstream in(got);
  std::vector<std::string> lines;
  // Each line is cut at " level=" to drop its varying time.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(line.find(" level=")));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " level=WARN msg=\"out of descriptors\" count=1",
                       " level=WARN msg=\"out of descriptors\" count=6",
                       " level=WARN msg=\"out of descriptors\" count=1",
                   }));
}

}  // namespace
}  // namespace kestro::core
