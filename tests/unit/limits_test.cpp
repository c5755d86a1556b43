// The open-descriptor limit raised at start-up, checked in forked children so the test
// process keeps its own limit.
#include "app/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace kestro::app
