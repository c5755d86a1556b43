// Log lines: one logfmt line per event on standard error,
// "time={} level={} msg={}" then " {}={}" per pair. Safe from any thread.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// The process-wide standard error lock. Anything else that writes to standard error
// (usage text, start-up errors) writes through write_stderr so it never splits a log line.
std::mutex& stderr_lock();

// Writes all bytes to standard error in one write loop under stderr_lock; errors are ignored.
void write_stderr(std::string_view bytes);

}  // namespace kestro::core
