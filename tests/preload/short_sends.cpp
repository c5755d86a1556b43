// Preloaded into the server under test (LD_PRELOAD): every 7th TCP send takes only a third
// of its bytes and every 11th takes none (EAGAIN), as a full socket buffer would, so that
// the server's paths for short writes run all the time, not only under rare timing.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<unsigned long> tcp_sends{0};

bool is_tcp(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
}

// How many of `len` bytes this send may take; 0 means none (EAGAIN).
std::size_t allowed(int fd, std::size_t len) {
  if (len < 2 || !is_tcp(fd)) return len;
  const unsigned long n = tcp_sends.fetch_add(1, std::memory_order_relaxed);
  if (n % 11 == 5) return 0;
  if (n % 7 == 3) return len / 3 + 1;
  return len;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendMsg = ssize_t (*)(int, const msghdr*, int);

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len) {
  static const SendTo next = real<SendTo>("sendto");
  const std::size_t n = allowed(fd, len);
  if (n == 0 && len > 0) {
    errno = EAGAIN;
    return -1;
  }
  return next(fd, buf, n, flags, to, to_len);
}

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  return sendto(fd, buf, len, flags, nullptr, 0);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static const SendMsg next = real<SendMsg>("sendmsg");
  std::size_t total = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  std::size_t n = allowed(fd, total);
  if (n == total) return next(fd, msg, flags);
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  iovec iov[64];
  msghdr cut = *msg;
  std::size_t k = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen && n > 0 && k < 64; ++i, ++k) {
    iov[k] = msg->msg_iov[i];
    iov[k].iov_len = std::min(iov[k].iov_len, n);
    n -= iov[k].iov_len;
  }
  cut.msg_iov = iov;
  cut.msg_iovlen = k;
  return next(fd, &cut, flags);
}
