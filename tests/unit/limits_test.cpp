// The open-descriptor limit raised at start-up and read, checked in forked children so the
// test process keeps its own limit; and the connections a limit holds.
#include "app/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestro::app {
namespace {

// Where the soft limit should end up: the hard limit, or the kernel's ceiling.
rlim_t expected_soft(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  unsigned long long nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  return static_cast<rlim_t>(nr_open);
}

// In the child: sets the soft limit to `soft` (clamped to the hard limit), raises it, and
// exits 0 when it then equals the expected value.
[[noreturn]] void lower_then_raise(rlim_t soft) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(10);
  lim.rlim_cur = soft < lim.rlim_max ? soft : lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(11);
  if (!raise_descriptor_limit()) {
    std::fprintf(stderr, "raise failed\n");
    std::_Exit(12);
  }
  rlimit after{};
  if (getrlimit(RLIMIT_NOFILE, &after) != 0) std::_Exit(13);
  if (after.rlim_max != lim.rlim_max || after.rlim_cur != expected_soft(lim.rlim_max)) {
    std::fprintf(stderr, "soft %llu hard %llu\n", static_cast<unsigned long long>(after.rlim_cur),
                 static_cast<unsigned long long>(after.rlim_max));
    std::_Exit(14);
  }
  std::_Exit(0);
}

TEST(DescriptorLimit, SoftEndsAtHard) {
  const struct {
    const char* name;
    rlim_t soft;
  } cases[] = {
      {"from the usual default", 1024},
      {"from very low", 16},
      {"already at hard", RLIM_INFINITY},  // clamped to the hard limit
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(lower_then_raise(c.soft), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST(DescriptorLimit, ReadsTheSoftLimit) {
  EXPECT_EXIT(
      {
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(10);
        lim.rlim_cur = lim.rlim_max < 200 ? lim.rlim_max : 200;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(11);
        const auto got = descriptor_limit();
        std::_Exit(got && *got == lim.rlim_cur ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorBudget, ConnectionsALimitHolds) {
  const struct {
    const char* name;
    std::uint64_t limit, loops, listeners;
    std::uint64_t reserve, connections;
  } cases[] = {
      {"usual soft default, 8 CPUs", 1024, 8, 1, 89, 311},
      {"20000, 8 CPUs", 20000, 8, 1, 89, 6637},
      {"a flood at 256", 256, 8, 1, 89, 55},
      {"one CPU, four listeners", 256, 1, 4, 71, 61},
      {"limit inside the reserve", 80, 8, 1, 89, 0},
      {"limit equal to the reserve", 89, 8, 1, 89, 0},
      {"one short of a connection", 91, 8, 1, 89, 0},
      {"one connection and two to spare", 94, 8, 1, 89, 1},
  };
  for (const auto& c : cases) {
    const std::uint64_t reserve = descriptor_reserve(c.loops, c.listeners);
    EXPECT_EQ(reserve, c.reserve) << c.name;
    EXPECT_EQ(connections_within(c.limit, reserve), c.connections) << c.name;
    // What the connections need fits in the limit, and one more would not.
    EXPECT_LE(descriptors_for(c.connections, reserve), std::max(c.limit, reserve)) << c.name;
    EXPECT_GT(descriptors_for(c.connections + 1, reserve), c.limit) << c.name;
  }
  // What start-up names as needed when not one connection fits.
  EXPECT_EQ(descriptors_for(1, descriptor_reserve(8, 1)), 92u);
  // The default 2500 connections on 8 CPUs, and a total that saturated at start-up.
  EXPECT_EQ(descriptors_for(2500, descriptor_reserve(8, 1)), 7589u);
  EXPECT_EQ(descriptors_for(UINT64_MAX, 89), UINT64_MAX);
}

}  // namespace
}  // namespace kestro::app
