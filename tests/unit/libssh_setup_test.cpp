// Handing a descriptor to libssh: whichever way the accept ends, every descriptor has been
// closed exactly once, or belongs to the session.
#include "server/ssh/libssh_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace kestro::server::ssh {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

enum class BindKind {
  Keyless,      // libssh stores the descriptor, then fails on the missing host key
  Ed25519Only,  // fails before storing it when the session allows no such key type
  WithHostKey,  // accepts
};

BindPtr make_test_bind(BindKind kind) {
  BindPtr bind(ssh_bind_new());
  bool process_config = false;  // never read the system's server configuration
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  if (kind == BindKind::Ed25519Only) {
    ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, "ssh-ed25519");
  }
  if (kind == BindKind::WithHostKey) {
    ssh_key key = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key);  // takes it over
  }
  return bind;
}

// One end of a fresh socketpair, the other end closed: what a connection hands libssh. -1
// on failure.
int socket_end() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  ::close(fds[0]);
  return fds[1];
}

TEST(AcceptFd, EveryOutcomeLeavesEachDescriptorOneOwner) {
  const struct {
    const char* name;
    BindKind bind;
    bool with_session;
    const char* session_key_types;  // set on the session before the accept, if any
    bool accepted;
  } cases[] = {
      {"no session: closed at once", BindKind::WithHostKey, false, nullptr, false},
      {"failure after libssh stored it", BindKind::Keyless, true, nullptr, false},
      {"failure before libssh stored it", BindKind::Ed25519Only, true, "rsa-sha2-256", false},
      {"accepted: the session owns it", BindKind::WithHostKey, true, nullptr, true},
  };
  for (const auto& c : cases) {
    BindPtr bind = make_test_bind(c.bind);
    SessionPtr session(c.with_session ? ssh_new() : nullptr);
    if (c.session_key_types) {
      ASSERT_EQ(
          ssh_options_set(session.get(), SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, c.session_key_types),
          SSH_OK)
          << c.name;
    }
    const long before = open_descriptors();
    const int fd = socket_end();
    ASSERT_NE(fd, -1) << c.name;

    session = accept_fd(bind.get(), std::move(session), fd);
    ASSERT_EQ(session != nullptr, c.accepted) << c.name;
    EXPECT_FALSE(is_open(fd)) << c.name;
    if (session) {
      EXPECT_TRUE(is_open(ssh_get_fd(session.get()))) << c.name;
      EXPECT_EQ(open_descriptors(), before + 1) << c.name;
    } else {
      EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    // Another loop opens a descriptor meanwhile and may get a freed number: nothing of
    // this connection may close it later.
    const int reopened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(reopened, -1);
    session.reset();
    EXPECT_TRUE(is_open(reopened)) << c.name;
    ::close(reopened);
    EXPECT_EQ(open_descriptors(), before) << c.name;
  }
}

// What the fake accept calls below leave behind.
int reused_number = -1;

// libssh fails without storing the descriptor (as when allocating its socket fails).
int fail_before_storing(ssh_bind, ssh_session, socket_t) { return SSH_ERROR; }

// libssh stored the descriptor and let it go, and another loop got its number at once.
int fail_and_number_reused(ssh_bind, ssh_session, socket_t given) {
  ::close(given);
  reused_number = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return SSH_ERROR;
}

TEST(AcceptFd, DecidesByWhatTheNumberNamesAfterTheFailure) {
  const struct {
    const char* name;
    AcceptCall accept;
    bool number_reused;
  } cases[] = {
      {"not stored: the duplicate is closed here", &fail_before_storing, false},
      {"stored, number reused: the other file stays open", &fail_and_number_reused, true},
  };
  for (const auto& c : cases) {
    BindPtr bind = make_test_bind(BindKind::Keyless);
    const long before = open_descriptors();
    const int fd = socket_end();
    ASSERT_NE(fd, -1) << c.name;
    reused_number = -1;

    EXPECT_EQ(accept_fd(bind.get(), SessionPtr(ssh_new()), fd, c.accept), nullptr) << c.name;
    EXPECT_FALSE(is_open(fd)) << c.name;
    if (c.number_reused) {
      ASSERT_NE(reused_number, -1) << c.name;
      EXPECT_TRUE(is_open(reused_number)) << c.name;
      EXPECT_EQ(open_descriptors(), before + 1) << c.name;
      ::close(reused_number);
    }
    EXPECT_EQ(open_descriptors(), before) << c.name;
  }
}

}  // namespace
}  // namespace kestro::server::ssh
