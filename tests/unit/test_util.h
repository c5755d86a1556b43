// Helpers any unit test may use: a TZ guard, a throwaway directory (and a fixture working
// in one), and running an event loop until a condition holds. Header-only; of the project
// it uses only core.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.h"

namespace kestro::test {

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// A new, empty directory under the system temp directory (named prefix + six random
// characters), removed with everything in it when the guard goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fixture with its own TempDir in dir_ and helpers for the files in it.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string_view prefix) : tmp_(prefix), dir_(tmp_.path()) {}

  void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The file's bytes; a failed read fails the test and gives "".
  std::string read(const std::filesystem::path& p) {
    std::string s;
    EXPECT_FALSE(core::read_file(p, s)) << p;
    return s;
  }
  // The permission bits.
  unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  TempDir tmp_;
  std::filesystem::path dir_;
};

// Runs `ctx` (an asio::io_context) one handler at a time until `pred` holds or `limit`
// of real time has passed; returns pred() at the end. A context that ran out of work is
// restarted, so work posted later still runs.
template <class Context, class Pred>
bool run_until(Context& ctx, Pred pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace kestro::test
