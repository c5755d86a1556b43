// The libssh bridge on a real loopback connection with a libssh client: what a callback
// throws never unwinds through libssh; it ends the connection with the connection task's
// one log line once libssh has returned.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/config.h"
#include "server/ssh/auth_policy.h"
#include "server/ssh/callback_guard.h"
#include "server/ssh/config.h"
#include "server/ssh/connection.h"
#include "server/ssh/keys.h"
#include "server/ssh/start.h"
#include "server/throttle.h"

namespace kestro::server::ssh {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Every authentication callback asks whether the name is the administrator's.
class ThrowingPolicy final : public AuthPolicy {
 public:
  // Throws from the name check that both methods tried by the client reach; the message is the err
  // value expected in the log line below.
  bool is_admin_name(std::string_view) const override { throw std::runtime_error("policy broke"); }
  bool is_admin_key(const ssh_key_struct*) const override { return false; }
};

// guard_callback returns the callable's value when it returns. When it throws, the exception is
// stored and the given refusal value (-1 here) is returned. A later throw does not replace the
// first stored exception, which is why "first" is rethrown.
TEST(CallbackGuard, KeepsTheFirstExceptionAndGivesLibsshTheRefusal) {
  std::exception_ptr failure;
  EXPECT_EQ(guard_callback(failure, -1, [] { return 7; }), 7);
  EXPECT_FALSE(failure);
  EXPECT_EQ(guard_callback(failure, -1, []() -> int { throw std::runtime_error("first"); }), -1);
  guard_callback(failure, [] { throw std::logic_error("second"); });
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// A fresh Ed25519 host key is generated. It is built once and shared by both cases.
std::shared_ptr<const SshConfig> test_config() {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  return std::make_shared<SshConfig>(make_ssh_config(KeyPtr(key), ServerConfig{}, false));
}

enum class Method { None, KeyboardInteractive };

// A blocking libssh client: connects and tries one method. Its own time-out bounds every
// wait. The result of the authentication call, or SSH_ERROR when the connect failed.
int try_login(unsigned short port, Method method) {
  ssh_session c = ssh_new();
  // libssh takes these options by pointer, so they need local variables of the right types.
  const int port_number = port;
  const long timeout_s = 10;
  bool process_config = false;
  ssh_options_set(c, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(c, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(c, SSH_OPTIONS_USER, "alice");
  // Keeps the client from reading any ssh configuration files on the machine running the test.
  ssh_options_set(c, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(c, SSH_OPTIONS_TIMEOUT, &timeout_s);
  int rc = ssh_connect(c);
  if (rc == SSH_OK) {
    rc = method == Method::None ? ssh_userauth_none(c, nullptr)
                                : ssh_userauth_kbdint(c, nullptr, nullptr);
    // Disconnect only after a successful connect; ssh_free runs on both paths.
    ssh_disconnect(c);
  }
  ssh_free(c);
  return rc;
}

// Each case gets its own io_context and a listener on an ephemeral loopback port, so the cases
// share nothing but the host key.
TEST(SshConnection, CallbackThatThrowsEndsTheConnectionWithOneLogLine) {
  const struct {
    const char* name;
    Method method;
  } cases[] = {
      {"none: a server callback", Method::None},
      {"keyboard-interactive: the message callback", Method::KeyboardInteractive},
  };
  const auto config = test_config();
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    int login = SSH_AUTH_SUCCESS;
    // try_login blocks, and accept below blocks this thread, so the client must run on its own
    // thread.
    std::thread client([&] { login = try_login(port, c.method); });
    tcp::socket socket = acceptor.accept();

    auto session_started = std::make_shared<std::atomic<bool>>(false);
    // Set only if the connection asks for a session task to be started, which a failed
    // authentication must never do.
    bool session_task = false;
    SshStart start{
        ThrottledStream(std::move(socket), std::make_shared<ClosedSignal>(), 1e9, 1e9),
        "key",
        config,
        std::make_shared<ThrowingPolicy>(),
        session_started,
        [] {},
        [&](const asio::any_io_executor&, SessionStart) { session_task = true; },
        {},
    };
    bool ended = false;
    std::exception_ptr escaped;
    testing::internal::CaptureStderr();
    // The completion handler records whether an exception escaped the connection task; escaped
    // staying null shows the thrown callback error was handled inside.
    asio::co_spawn(io, run_ssh_connection(std::move(start)), [&](std::exception_ptr e) {
      ended = true;
      escaped = e;
    });
    // The deadline turns a hang into a failed assertion instead of a stuck test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    io.run_for(2s);  // the pumps end on the closed streams; returns once nothing is left
    client.join();
    const std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(ended) << c.name;
    EXPECT_FALSE(escaped) << c.name;
    EXPECT_TRUE(io.stopped()) << c.name;
    EXPECT_NE(login, SSH_AUTH_SUCCESS) << c.name;
    EXPECT_FALSE(session_task) << c.name;
    // Exactly one such line is expected, and no other log line at all: the second "level=" search
    // must find nothing.
    const std::string line = R"(level=ERROR msg="connection task failed" err="policy broke")";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(log.find("level=", log.find("level=") + 1), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kestro::server::ssh
