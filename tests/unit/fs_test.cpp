#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace kestro::core {
namespace {

namespace fs = std::filesystem;

class WriteAtomic : public ::testing::Test {
 protected:
  bool has_temp_files(const fs::path& d) const {
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().rfind(".tmp-", 0) == 0) return true;
    }
    return false;
  }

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
  fs::current_path(old_cwd);
  ASSERT_FALSE(ec);
  std::string got;
  ASSERT_FALSE(read_file(dir_ / "bare.txt", got));
  EXPECT_EQ(got, "here");
  EXPECT_FALSE(has_temp_files(dir_));
}

TEST(ReadFile, MissingFileLeavesOutUntouched) {
  std::string out = "unchanged";
  const auto ec = read_file("/nonexistent-kestro-dir/file", out);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(out, "unchanged");
}

}  // namespace
}  // namespace kestro::core
