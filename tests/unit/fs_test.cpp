/*
 * Checks the file helpers against a real temporary directory. write_atomic must create private
 * parent directories, replace content whole, and leave no .tmp- file behind even when its final
 * rename fails; read_file must leave its output alone when it fails. Each helper signals success
 * with an empty error code, hence the ASSERT_FALSE around calls. WriteAtomic gives each test a
 * fresh directory and a one-level scan for leftover temp names. StaleTempFiles adds a touch helper
 * so remove_stale_temp_files can be tried on names that only almost match the sixteen-digit
 * lowercase form.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/hex.h"
#include "core/random.h"
#include "test_util.h"

namespace kestro::core {
namespace {

namespace fs = std::filesystem;

class WriteAtomic : public ::testing::Test {
 protected:
  // Looks one level deep only, since directory_iterator does not recurse; rfind with position 0 is
  // a starts-with test.
  bool has_temp_files(const fs::path& d) const {
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) return true;
    }
    return false;
  }

  // tmp_ is declared before dir_, so it is built first and dir_ can copy its path during
  // construction.
  test::TempDir tmp_{"kestro-fs-test-"};
  fs::path dir_ = tmp_.path();
};

TEST_F(WriteAtomic, CreatesMissingDirectoriesPrivately) {
  const fs::path p = dir_ / "a" / "b" / "ban.key";
  ASSERT_FALSE(write_atomic(p, "secret"));
  std::string got;
  ASSERT_FALSE(read_file(p, got));
  EXPECT_EQ(got, "secret");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // Masking keeps only the permission bits: the created parent must be 0700 and the file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temp_files(dir_ / "a" / "b"));
}

TEST_F(WriteAtomic, ReplacesExistingFile) {
  const fs::path p = dir_ / "bans.json";
  ASSERT_FALSE(write_atomic(p, "old content"));
  ASSERT_FALSE(write_atomic(p, "new"));
  std::string got;
  ASSERT_FALSE(read_file(p, got));
  EXPECT_EQ(got, "new");
  EXPECT_FALSE(has_temp_files(dir_));
}

TEST_F(WriteAtomic, EmptyBytes) {
  const fs::path p = dir_ / "empty";
  ASSERT_FALSE(write_atomic(p, ""));
  std::string got = "x";
  ASSERT_FALSE(read_file(p, got));
  EXPECT_EQ(got, "");
}

TEST_F(WriteAtomic, FailedRenameLeavesOldContentAndNoTemp) {
  // The target is a non-empty directory, so the final rename fails.
  const fs::path target = dir_ / "target";
  // The file written inside lets the test check afterwards that the failed write left the
  // directory's contents alone.
  fs::create_directories(target / "inner");
  ASSERT_FALSE(write_atomic(target / "inner" / "keep", "old"));
  const auto ec = write_atomic(target, "new");
  EXPECT_TRUE(ec);
  EXPECT_FALSE(has_temp_files(dir_));
  std::string got;
  ASSERT_FALSE(read_file(target / "inner" / "keep", got));
  EXPECT_EQ(got, "old");
}

TEST_F(WriteAtomic, ParentIsAFile) {
  const fs::path file = dir_ / "plain";
  ASSERT_FALSE(write_atomic(file, "x"));
  EXPECT_EQ(write_atomic(file / "child", "y"), std::errc::not_a_directory);
}

TEST_F(WriteAtomic, BareNameGoesToCurrentDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  const auto ec = write_atomic("bare.txt", "here");
  // The old directory is restored before any assertion, since a failing ASSERT returns from the
  // test and would leave the process in the temporary directory.
  fs::current_path(old_cwd);
  ASSERT_FALSE(ec);
  std::string got;
  ASSERT_FALSE(read_file(dir_ / "bare.txt", got));
  EXPECT_EQ(got, "here");
  EXPECT_FALSE(has_temp_files(dir_));
}

TEST(AtomicTempName, TheFormWriteAtomicUses) {
  std::array<std::uint8_t, 8> rnd{};
  // Eight random bytes give sixteen lowercase hex digits, the same form the stale-file cases below
  // count as removable.
  random_bytes(rnd);
  EXPECT_TRUE(is_atomic_temp_name(".tmp-" + hex_lower(rnd)));
}

class StaleTempFiles : public WriteAtomic {
 protected:
  void touch(const fs::path& p) { ASSERT_FALSE(write_atomic(p, "x")); }
};

TEST_F(StaleTempFiles, OnlyRegularFilesOfTheExactFormGo) {
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {".tmp-0123456789abcdef", true},
      {".tmp-0000000000000000", true},
      {".tmp-ffffffffffffffff", true},
      {".tmp-0123456789ABCDEF", false},   // upper case is not ours
      {".tmp-0123456789abcde", false},    // 15 digits
      {".tmp-0123456789abcdef0", false},  // 17 digits
      {".tmp-0123456789abcdeg", false},
      {".tmp-0123456789abcdef.json", false},
      {".tmp-0123456789abcdef~", false},
      {"x.tmp-0123456789abcdef", false},
      {"tmp-0123456789abcdef", false},
      {".TMP-0123456789abcdef", false},
      {".tmp_0123456789abcdef", false},
      {".tmp-", false},
      {".tmp-01234567 9abcdef", false},
      {"bans.json", false},
      {"ban.key", false},
  };
  for (const auto& c : cases) touch(dir_ / c.name);
  // Of the right form but not a plain file: a directory, and a link to a file elsewhere.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  touch(outside / "target");
  fs::create_directories(dir_ / ".tmp-aaaaaaaaaaaaaaaa");
  // The link has a removable name but points at a regular file elsewhere; the checks below show
  // the link is kept and its target untouched.
  fs::create_symlink(outside / "target", dir_ / ".tmp-bbbbbbbbbbbbbbbb");

  remove_stale_temp_files(dir_);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    // For every plain file the name test must agree with the removal result, so among regular
    // files the name alone decides.
    EXPECT_EQ(is_atomic_temp_name(c.name), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / ".tmp-aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".tmp-bbbbbbbbbbbbbbbb"));
  EXPECT_TRUE(fs::exists(outside / "target"));
}

TEST_F(StaleTempFiles, MissingDirectoryIsNothingToDo) {
  // A missing directory is not created by the sweep.
  remove_stale_temp_files(dir_ / "missing");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(ReadFile, MissingFileLeavesOutUntouched) {
  std::string out = "unchanged";
  const auto ec = read_file("/nonexistent-kestro-dir/file", out);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace kestro::core
