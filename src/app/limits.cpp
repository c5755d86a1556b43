// Raising the open-descriptor limit at start-up.
#include "app/limits.h"

#include <sys/resource.h>

#include <fstream>

namespace kestro::app {

bool raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // No soft limit above this ceiling is accepted anyway.
    unsigned long long nr_open = 0;
    std::ifstream f("/proc/sys/fs/nr_open");
    if (!(f >> nr_open) || nr_open == 0) return false;
    target = static_cast<rlim_t>(nr_open);
  }
  if (lim.rlim_cur >= target) return true;  // RLIM_INFINITY is the largest value
  lim.rlim_cur = target;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

}  // namespace kestro::app
