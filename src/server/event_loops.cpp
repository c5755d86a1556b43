// Counting the usable CPUs and spreading connections over the loops.
#include "server/event_loops.h"

#include <sched.h>

#include <cassert>
#include <cerrno>
#include <memory>
#include <utility>

namespace kestro::server {

namespace {
struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};
}  // namespace

unsigned usable_cpus() {
  // The kernel refuses a set smaller than its own CPU mask (EINVAL): grow until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      const int n = CPU_COUNT_S(size, set.get());
      return n > 0 ? static_cast<unsigned>(n) : 1;
    }
    if (errno != EINVAL) return 1;
  }
  return 1;
}

Loops::Loops(std::vector<asio::any_io_executor> executors) : executors_(std::move(executors)) {
  assert(!executors_.empty());
}

const asio::any_io_executor& Loops::next() {
  return executors_[next_.fetch_add(1, std::memory_order_relaxed) % executors_.size()];
}

}  // namespace kestro::server
