// Ban persistence: the ban file (JSON, address key -> end of ban), the ban key file
// "ban.key" beside it, and the saver task that writes the ban file when the hub's bans
// change. The hub keeps the bans themselves; the set-up reads both files at start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "server/address_key.h"
#include "server/result.h"

namespace kestro::chat {
class Hub;
struct BanSnapshot;
}  // namespace kestro::chat

namespace kestro::server {

class ShutdownSignal;

// Address key -> end of the ban (UTC); the type the hub takes and gives.
using BanMap = std::map<std::string, core::UtcTime>;

// Every ban of the file, ended ones included. A missing file is an empty map. Errors:
// the OS text of a failed read; "{path}: {json error}" for a malformed file, where the
// reader's own texts are "missing field `x`", "duplicate field `x`", "invalid length n,
// expected struct BanFile with 2 elements" and "invalid type: ..., expected struct
// BanFile", followed by " at line L column C"; "{path}: {key}: {date error}" for the
// first end (in key order) that is not an RFC 3339 date-time.
Result<BanMap> load_ban_file(const std::filesystem::path& path);

// The parser behind load_ban_file, on the bytes; `path` only labels the errors.
Result<BanMap> parse_ban_file(std::string_view bytes, const std::filesystem::path& path);

// An RFC 3339 date-time ("T", "t" or a blank between date and time, seconds required,
// any fraction, "Z"/"z" or an offset +-HH:MM) as UTC; the error text otherwise.
Result<core::UtcTime> parse_rfc3339(std::string_view text);

// How many bans end strictly later than now.
std::size_t count_active_bans(const BanMap& bans, core::UtcTime now);
std::size_t count_active_bans(const BanMap& bans);

// The 32-byte key at path, or a fresh one written there (mode 0600) when the file does
// not exist; then *created, when given, is set (and cleared otherwise). Errors:
// "{path}: unexpected length {n}" or the OS error text alone.
Result<BanKey> load_or_create_ban_key(const std::filesystem::path& path, bool* created = nullptr);

// (key, end as RFC 3339 "Z" text) per ban, in key order.
std::vector<std::pair<std::string, std::string>> ban_file_rows(const BanMap& bans);

// The ban file's exact bytes for rows already sorted by key.
std::string ban_file_text(const std::vector<std::pair<std::string, std::string>>& rows);
// The same for the bans of a snapshot that run at its moment (already in key order).
std::string ban_file_text_for(const chat::BanSnapshot& snap);

// Stores ban_file_text_for(snap) at path with write_atomic (both fsyncs): slow with a large
// table, so the saver task calls it on the blocking pool.
std::error_code write_ban_file(const std::filesystem::path& path, const chat::BanSnapshot& snap);

// Writes the hub's running bans to the file when its ban version differs from
// last_saved, then sets last_saved. While the version is unchanged it reads only the
// version. A failed write logs ERROR "saving bans failed" and leaves last_saved alone, so
// the next call tries again.
void save_bans(chat::Hub& hub, const std::filesystem::path& path, std::uint64_t& last_saved);

// The saver task: a save at once and every `interval` (2 s; tests shorten it), and a last one when
// `last_save` is set (serve sets it once the hub is shut down); then it ends, with true when that
// last save stored the hub's bans (or had nothing new to store) and false when it failed (logged
// like any failed save). The snapshot is taken on the task's own loop; the text and the write run
// on `blocking`, and the task waits for them, so a slow save delays the next tick (missed ticks
// are not made up) and a save in flight when the order comes is finished before the last one.
asio::awaitable<bool> run_ban_saver(
    std::filesystem::path path, std::shared_ptr<chat::Hub> hub,
    std::shared_ptr<ShutdownSignal> last_save, asio::any_io_executor blocking,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(2));

}  // namespace kestro::server
