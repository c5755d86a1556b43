// Atomic file writes: a temporary ".tmp-" + 16 hex digits beside the target, written,
// flushed to disk, then renamed over it. Readers never see a half-written file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestro::core {

// Stores bytes at path atomically. Missing directories are created (mode 0700); the file
// gets `mode` less the umask (files we write hold secrets: 0600 by default). On failure
// the temporary file is removed and the first error is returned; the old content stays.
// The directory is synced after the rename so the new name survives a crash.
std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes,
                             unsigned mode = 0600);

// Whether a file name is of write_atomic's temporary form: ".tmp-" and 16 lower-case hex
// digits, nothing before or after.
bool is_atomic_temp_name(std::string_view name);

// Removes the regular files in dir whose names are of write_atomic's temporary form: what
// a crash in the middle of a write left behind. Only for a directory where nothing is
// being written; best effort (a missing directory or a file that cannot go is left as is).
void remove_stale_temp_files(const std::filesystem::path& dir);

// Reads a whole file; on failure returns the error and leaves out untouched.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

}  // namespace kestro::core
