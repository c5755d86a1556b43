// write_atomic (temporary file, fsync, rename, directory fsync) and read_file, on POSIX calls.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/hex.h"
#include "core/random.h"

namespace kestro::core {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTempHexDigits = 16;  // 8 random bytes

std::error_code last_error() { return {errno, std::system_category()}; }

// mkdir -p with mode 0700: the directories hold keys.
std::error_code make_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto ec = make_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. Best effort: the new content is already in place.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::error_code write_atomic(const std::filesystem::path& path, std::string_view bytes,
                             unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto ec = make_dirs(dir)) return ec;

  std::array<std::uint8_t, kTempHexDigits / 2> rnd{};
  random_bytes(rnd);
  const std::filesystem::path tmp = dir / (std::string(kTempPrefix) + hex_lower(rnd));

  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return last_error();  // nothing was created, nothing to remove
  std::error_code ec = write_all(fd, bytes);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  sync_dir(dir);
  return {};
}

bool is_atomic_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempHexDigits || !name.starts_with(kTempPrefix)) {
    return false;
  }
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    // Ours are plain files: never a directory, nor what a symbolic link points to.
    std::error_code st_ec;
    if (it->symlink_status(st_ec).type() != std::filesystem::file_type::regular) continue;
    ::unlink(it->path().c_str());
  }
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string data;
  // A regular file's size up front: a large ban file is read without regrowing (and
  // copying) the text as it comes.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return {};
}

}  // namespace kestro::core
