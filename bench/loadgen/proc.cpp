// Starting, watching and stopping the server, and what /proc tells about it.
#include "proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestro::load {

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, which
// read_cpu then rejects because it finds no ')'.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads back which
// one it chose; the socket is closed before returning, so the number is only handed on to the
// server's -addr argument.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

// Turns a waitpid status into the text kept in exit_text_, e.g. "exit 127" when the child could
// not exec, or "signal 9" after SIGKILL.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::optional<CpuSample> read_cpu(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat = slurp(base + "/stat");
  // The command name is in parentheses and may hold spaces: count fields after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skipping ") " puts the stream on field 3, so the counter i matches the field numbers of
  // proc(5): 14 is utime and 15 is stime, both in clock ticks.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  CpuSample s;
  // Ticks to seconds, e.g. 250 + 50 ticks at 100 ticks per second give 3.0 s.
  s.stat_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The first number of each thread's schedstat is its run time in nanoseconds; if the task
  // directory cannot be opened, sched_s stays 0 and cpu_between falls back to the tick count.
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    unsigned long long ns = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + e->d_name + "/schedstat");
      unsigned long long run = 0;
      if (in >> run) ns += run;
    }
    ::closedir(d);
    s.sched_s = static_cast<double>(ns) / 1e9;
  }
  return s;
}

double cpu_between(const CpuSample& a, const CpuSample& b) {
  // Both samples must carry a schedstat sum; if either is 0 (e.g. a kernel without schedstat), the
  // coarser tick difference is used for both.
  if (a.sched_s > 0 && b.sched_s > 0) return b.sched_s - a.sched_s;
  return b.stat_s - a.stat_s;
}

std::optional<long> read_pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return std::nullopt;
}

std::optional<long> count_fds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return std::nullopt;
  long n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

std::string open_file_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The label "Max open files" is 14 characters; the next two words are the soft and hard
    // limits, e.g. "1024/4096" or "unlimited/unlimited".
    std::istringstream f(line.substr(14));
    std::string soft, hard;
    f >> soft >> hard;
    return soft + "/" + hard;
  }
  return "?";
}

std::string allowed_cpus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
    // "Cpus_allowed_list:" is 18 characters; the list after it holds no blanks, so one word is
    // read.
    std::istringstream f(line.substr(18));
    std::string list;
    f >> list;
    return list;
  }
  return "?";
}

// E.g. "0-3,6" gives 0,1,2,3,6. Any part that has no number, has trailing text, is reversed such
// as "3-1", is negative or goes above 4095 empties the whole result, and so does "?" from
// allowed_cpus; an empty string also gives an empty vector.
std::vector<int> parse_cpu_list(const std::string& list) {
  std::vector<int> cpus;
  std::stringstream ss(list);
  std::string part;
  while (std::getline(ss, part, ',')) {
    char* end = nullptr;
    long a = std::strtol(part.c_str(), &end, 10);
    long b = a;
    if (end == part.c_str()) return {};
    if (*end == '-') {
      const char* second = end + 1;
      b = std::strtol(second, &end, 10);
      if (end == second) return {};
    }
    if (*end != '\0' || a < 0 || b < a || b > 4095) return {};
    for (long c = a; c <= b; ++c) cpus.push_back(static_cast<int>(c));
  }
  return cpus;
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect to loopback; a refusal (nothing listening yet) gives false, and the
  // connection is closed at once either way.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Server Server::start(const std::string& binary, const std::vector<std::string>& extra_args,
                     const std::string& cpus, std::chrono::seconds ready_timeout) {
  if (::access(binary.c_str(), X_OK) != 0)
    throw std::runtime_error("server binary not executable: " + binary);
  char tmpl[] = "/tmp/kestro-load-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  Server s;
  s.dir_ = tmpl;
  s.port_ = free_port();
  s.owned_ = true;

  std::vector<std::string> args;
  if (!cpus.empty()) args = {"taskset", "-c", cpus};
  // Made absolute because the child changes into the temporary directory before exec, where a
  // relative path would no longer point at the binary.
  args.push_back(std::filesystem::absolute(binary).string());
  args.push_back("-addr");
  args.push_back("127.0.0.1:" + std::to_string(s.port_));
  args.push_back("-host-key");
  args.push_back(s.dir_ + "/host_ed25519");
  // No download of the Tor exit list: this machine talks to loopback only.
  args.push_back("-tor-exits=false");
  for (const auto& a : extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before fork, so the child uses only ready buffers between fork and exec.
  const std::string log = s.dir_ + "/server.log";

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  // A child that cannot open its files or enter the directory exits with 127, which the parent's
  // wait loop reports through alive() as "exit 127".
  if (pid == 0) {
    // Own process group: a terminal's Ctrl-C reaches only us, and we stop the server.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::chdir(s.dir_.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // If any throw happens from here on, s's destructor runs stop(), which kills the child and
  // removes the directory; the same holds for the earlier throws, where only the directory exists.
  s.pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  // Polls every 20 ms; alive() reaps a child that has already ended, so its exit text and log tail
  // can go into the error.
  while (!port_accepts(s.port_)) {
    if (!s.alive())
      throw std::runtime_error("server ended before accepting (" + s.exit_text_ + "):\n" +
                               s.log_tail(10));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("server does not accept on port " + std::to_string(s.port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

// Not owned and with no directory: stop() never signals this process and log_tail returns nothing.
Server Server::attach(pid_t pid, int port) {
  Server s;
  s.pid_ = pid;
  s.port_ = port;
  return s;
}

Server::Server(Server&& o) noexcept
    : pid_(o.pid_),
      port_(o.port_),
      owned_(o.owned_),
      dir_(std::move(o.dir_)),
      exit_text_(std::move(o.exit_text_)) {
  // Leaves the source with nothing to stop or remove, since its destructor still runs stop() after
  // start() returns by value.
  o.pid_ = -1;
  o.owned_ = false;
  o.dir_.clear();
}

Server::~Server() { stop(); }

bool Server::alive() {
  // Once exit_text_ is set the answer stays false, so an already reaped pid is never waited for
  // again.
  if (pid_ <= 0 || !exit_text_.empty()) return false;
  if (!owned_) {
    // Signal 0 only probes whether the process exists; EPERM means it does but belongs to another
    // user.
    if (::kill(pid_, 0) == 0 || errno == EPERM) return true;
    exit_text_ = "gone";
    return false;
  }
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // waitpid returns 0 while the child runs and its pid once it has been reaped with a status;
  // anything else is recorded as "gone".
  exit_text_ = r == pid_ ? describe_status(status) : "gone";
  return false;
}

std::string Server::log_tail(std::size_t lines) const {
  if (dir_.empty()) return "";
  std::ifstream in(dir_ + "/server.log");
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += "  | " + l + "\n";
  return out;
}

void Server::stop() {
  // The alive() call here also reaps a server that has already exited, so no signal goes to it.
  if (owned_ && pid_ > 0 && alive()) {
    ::kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Up to 5 s for a clean exit after SIGINT, checked every 20 ms; after that SIGKILL and a
    // blocking waitpid.
    while (alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (alive()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_text_ = describe_status(status);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload does not throw, which matters because the destructor calls this.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  // Makes a second call, e.g. from the destructor after an explicit stop(), a no-op.
  owned_ = false;
}

}  // namespace kestro::load
