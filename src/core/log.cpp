// logfmt lines on standard error: formatting, and the one write under the stderr lock.
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <utility>

#include "core/quote.h"

namespace kestro::core {
namespace {

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "ERROR";
}

// Empty text is never bare, so an empty value prints as "". Bytes up to the space, above '~', '"'
// and '=' force quoting, since any of them would make the key=value split ambiguous: "a b" and
// "x=1" come out quoted, while "GET" or "/a/b?c" stay bare.
bool is_bare_safe(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x21 || b > 0x7E || b == '"' || b == '=') return false;
  }
  return true;
}

}  // namespace

// A function-local static is built on first use with thread-safe initialisation, so it is ready
// even for a write made during static start-up.
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

void write_stderr(std::string_view bytes) {
  const std::lock_guard<std::mutex> lock(stderr_lock());
  while (!bytes.empty()) {
    // A partial write only drops the bytes already written and loops on the rest. EINTR retries,
    // and any other error drops whatever is left.
    const ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; nothing else depends on it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string log_quote(std::string_view text) {
  if (is_bare_safe(text)) return std::string(text);
  return quote_text(text);
}

std::string format_log_line(const std::string& time, LogLevel level, std::string_view msg,
                            std::initializer_list<LogPair> pairs) {
  std::string line;
  // 64 is room for the time, the level and the fixed keys; it is only a first guess, and the
  // string grows past it.
  line.reserve(64 + msg.size());
  line += "time=";
  line += time;
  line += " level=";
  line += level_text(level);
  line += " msg=";
  line += log_quote(msg);
  for (const auto& [key, value] : pairs) {
    line += ' ';
    line += key;
    line += '=';
    line += log_quote(value);
  }
  return line;
}

void log_line(LogLevel level, std::string_view msg, std::initializer_list<LogPair> pairs) {
  std::string line = format_log_line(rfc3339_millis(Clock::system().utc_now()), level, msg, pairs);
  // The newline is added here rather than in format_log_line, so the formatted line stays testable
  // without it.
  line += '\n';
  write_stderr(line);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Checked here because rethrowing a null pointer inside exception_text is not allowed.
void log_task_failure(std::string_view msg, const std::exception_ptr& e) {
  if (!e) return;
  log_line(LogLevel::Error, msg, {{"err", exception_text(e)}});
}

RateLimitedLog::RateLimitedLog(std::string_view msg, Duration period, const Clock& clock)
    : msg_(msg), period_(period), clock_(clock) {}

// Example with period 10s and events at 0s, 3s, 7s, 11s: the first logs count 1 because last_line_
// is empty, 3s and 7s return 0, and 11s logs count 3.
std::uint64_t RateLimitedLog::note() {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++unlogged_;
    const Instant now = clock_.now();
    if (last_line_ && now - *last_line_ < period_) return 0;
    last_line_ = now;
    count = std::exchange(unlogged_, 0);
  }
  // Logged after the lock is released, so writers to stderr never wait on mu_.
  log_line(LogLevel::Warn, msg_, {{"count", std::to_string(count)}});
  return count;
}

}  // namespace kestro::core
