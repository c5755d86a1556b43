// Log lines: one logfmt line per event on standard error,
// "time={} level={} msg={}" then " {}={}" per pair. Safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace kestro::core {

enum class LogLevel { Info, Warn, Error };

using LogPair = std::pair<std::string_view, std::string>;

// The text unchanged when it is non-empty and made only of "!".."~" other than '"' and
// '='; otherwise quote_text of it.
std::string log_quote(std::string_view text);

// The whole line without its newline, for a given time; log_line uses it.
std::string format_log_line(const std::string& time, LogLevel level, std::string_view msg,
                            std::initializer_list<LogPair> pairs);

// Builds the line first, then writes it with its newline in one write under the stderr
// lock, so lines never interleave. A failed write loses the line and nothing else.
void log_line(LogLevel level, std::string_view msg, std::initializer_list<LogPair> pairs = {});

// what() of a non-null exception; "unknown exception" for one not derived from
// std::exception.
std::string exception_text(const std::exception_ptr& e);

// An exception that escaped a task is a bug, not an ordinary end: one ERROR line `msg`
// with err = its what() ("unknown exception" for one not derived from std::exception).
// Nothing for a null `e`, so a task's completion handler can pass what it got.
void log_task_failure(std::string_view msg, const std::exception_ptr& e);

// A WARN line for an event that can come in floods (running out of descriptors): written
// at most once per `period`, with "count" = the events since the previous line, this one
// included. Events in between are only counted. Safe from any thread; the count's lock is
// a leaf, released before the line is written.
class RateLimitedLog {
 public:
  RateLimitedLog(std::string_view msg, Duration period, const Clock& clock = Clock::system());
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Counts one event; returns the count it logged, or 0 when it only counted.
  std::uint64_t note();

 private:
  const std::string msg_;
  const Duration period_;
  const Clock& clock_;
  std::mutex mu_;
  std::uint64_t unlogged_ = 0;        // under mu_
  std::optional<Instant> last_line_;  // under mu_
};

// The process-wide standard error lock. Anything else that writes to standard error
// (usage text, start-up errors) writes through write_stderr so it never splits a log line.
std::mutex& stderr_lock();

// Writes all bytes to standard error in one write loop under stderr_lock; errors are ignored.
void write_stderr(std::string_view bytes);

}  // namespace kestro::core
