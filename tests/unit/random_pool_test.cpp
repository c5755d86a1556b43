// The random pool: what OpenSSL's callers get once it is in place, across sizes, threads
// and a fork.
#include "core/random_pool.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

namespace kestro::core {
namespace {

using Draw = std::array<unsigned char, 32>;

Draw draw() {
  Draw d{};
  EXPECT_EQ(RAND_bytes(d.data(), static_cast<int>(d.size())), 1);
  return d;
}

class RandomPool : public ::testing::Test {
 protected:
  void SetUp() override { install_random_pool(); }
};

TEST_F(RandomPool, DrawsDifferAndSpanRefills) {
  install_random_pool();  // a second call changes nothing
  EXPECT_NE(draw(), draw());
  // Larger than the pool: refilled on the way, and no stretch of it repeats the start.
  std::vector<unsigned char> big(10000);
  ASSERT_EQ(RAND_bytes(big.data(), static_cast<int>(big.size())), 1);
  const std::vector<unsigned char> head(big.begin(), big.begin() + 32);
  EXPECT_EQ(std::search(big.begin() + 1, big.end(), head.begin(), head.end()), big.end());
  EXPECT_EQ(RAND_bytes(big.data(), 0), 1);
  Draw priv{};
  EXPECT_EQ(RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())), 1);
  EXPECT_NE(priv, Draw{});
}

TEST_F(RandomPool, ThreadsDrawFromTheirOwnPools) {
  Draw a{}, b{};
  std::thread ta([&] { a = draw(); });
  std::thread tb([&] { b = draw(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, Draw{});
}

TEST_F(RandomPool, ForkedChildDoesNotRepeatTheParent) {
  draw();  // the parent's pool now holds bytes a child could copy
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Draw d = draw();
    _exit(write(fds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size()) ? 0 : 1);
  }
  close(fds[1]);
  const Draw mine = draw();
  Draw theirs{};
  ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace kestro::core
