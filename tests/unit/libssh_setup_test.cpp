// Handing a descriptor to libssh: after a failed accept exactly one owner closes it.
#include "server/ssh/libssh_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro::server::ssh {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A bind without a host key: libssh 0.10 stores the descriptor in the session, then fails
// on the missing key.
BindPtr keyless_bind() {
  BindPtr bind(ssh_bind_new());
  bool process_config = false;  // never read the system's server configuration
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  return bind;
}

TEST(AcceptFd, FailureLeavesEachDescriptorOneOwner) {
  const struct {
    const char* name;
    bool with_session;
  } cases[] = {
      {"failure after libssh stored it: the session closes it", true},
      {"failure before: closed at once", false},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[0]);
    const int fd = fds[1];
    BindPtr bind = keyless_bind();
    SessionPtr session(c.with_session ? ssh_new() : nullptr);
    ASSERT_FALSE(accept_fd(bind.get(), session.get(), fd)) << c.name;
    EXPECT_EQ(is_open(fd), c.with_session) << c.name;
    // Another loop opens a descriptor in between: had the number been closed here while
    // libssh kept it, this one would get it, and freeing the session would close it.
    const int reopened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(reopened, -1);
    session.reset();
    EXPECT_TRUE(is_open(reopened)) << c.name;
    if (reopened != fd) {
      EXPECT_FALSE(is_open(fd)) << c.name;
    }
    ::close(reopened);
  }
}

}  // namespace
}  // namespace kestro::server::ssh
