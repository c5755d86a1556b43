// The server under load as the load generator sees it: starting it (pinned, on a free
// loopback port, with a throwaway host key) or attaching to one by pid, stopping what it
// started, and reading its CPU time, memory and descriptors from /proc. Driving sessions
// is client.h's business.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::load {

// CPU time of a process: utime+stime from /proc/PID/stat (clock ticks, coarse, includes
// threads that have ended) and the sum of its live threads' run time from
// /proc/PID/task/*/schedstat (nanoseconds; 0 when the kernel has no schedstat).
struct CpuSample {
  double stat_s = 0;
  double sched_s = 0;
};

std::optional<CpuSample> read_cpu(pid_t pid);
// Pss from /proc/PID/smaps_rollup, KiB.
std::optional<long> read_pss_kib(pid_t pid);
// Entries of /proc/PID/fd.
std::optional<long> count_fds(pid_t pid);
// "soft/hard" of the process's open-file limit, from /proc/PID/limits.
std::string open_file_limit(pid_t pid);
// The CPUs it may run on, e.g. "4-5", from /proc/PID/status.
std::string allowed_cpus(pid_t pid);

// Server seconds spent between two samples: the schedstat sum where the kernel has it
// (fine-grained), else the tick count.
double cpu_between(const CpuSample& a, const CpuSample& b);

// Parses "0-3,6" into CPU numbers; empty on a malformed list.
std::vector<int> parse_cpu_list(const std::string& list);

class Server {
 public:
  // Starts `binary` on 127.0.0.1 at a free port with a host key in a fresh temporary
  // directory, under `taskset -c cpus` when cpus is not empty. Its output goes to a log
  // file in that directory. Throws std::runtime_error when it cannot be started or does
  // not accept connections within `ready_timeout`.
  static Server start(const std::string& binary, const std::vector<std::string>& extra_args,
                      const std::string& cpus, std::chrono::seconds ready_timeout);
  // A server that someone else started; it is never stopped by us.
  static Server attach(pid_t pid, int port);

  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server();  // stop()

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  bool owned() const { return owned_; }
  // False once the process has ended (reaped when we started it).
  bool alive();
  // How it ended, e.g. "exit 1" or "signal 9"; empty while it runs.
  std::string exit_text() const { return exit_text_; }
  // Last lines of its log (only for a server we started).
  std::string log_tail(std::size_t lines) const;
  // SIGINT, then SIGKILL after a few seconds; reaps; removes the temporary directory.
  // Nothing for an attached server.
  void stop();

 private:
  Server() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  bool owned_ = false;
  std::string dir_;
  std::string exit_text_;
};

// Whether 127.0.0.1:port accepts a TCP connection now.
bool port_accepts(int port);

}  // namespace kestro::load
