// The event loops a server runs on, as the accept loops see them: one executor per loop
// (each an io_context run by exactly one thread) and the choice of the loop that takes
// the next connection. Creating, running and stopping the loops is the runtime's (app/).
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <vector>

namespace kestro::server {

// How many CPUs this process may run on (sched_getaffinity), at least 1. The count of
// the machine's CPUs (hardware_concurrency) is wrong under taskset or a cgroup cpuset:
// a loop without a CPU of its own only adds thread switches.
unsigned usable_cpus();

class Loops {
 public:
  // `executors` must not be empty; index 0 is the loop of the process-wide tasks.
  explicit Loops(std::vector<asio::any_io_executor> executors);

  std::size_t size() const { return executors_.size(); }
  const asio::any_io_executor& operator[](std::size_t i) const { return executors_[i]; }

  // The loop for the next connection: round-robin over all loops. Any thread.
  const asio::any_io_executor& next();

 private:
  std::vector<asio::any_io_executor> executors_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace kestro::server
