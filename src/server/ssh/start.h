// The records passed between the connection task (accept.cpp) and the libssh bridge: what
// the bridge is handed for one admitted connection, and what it hands up when the
// connection's first session channel starts the session task. Of server/ it needs only the
// throttled stream, so that server/ssh/ never includes the server/ headers that include it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/ssh/auth_policy.h"
#include "server/throttle.h"

namespace kestro::server::ssh {

class SessionChannel;  // channel.h
struct SshConfig;      // config.h

// What the session task receives, all moved in.
struct SessionStart {
  std::string address_key;
  std::string user;  // exactly as the client sent it
  bool is_admin = false;
  std::shared_ptr<SessionChannel> channel;
};

// Starts the session task on `executor` (the connection's loop) and returns at once. The
// task owns everything in its SessionStart; nothing it throws reaches the caller.
using SessionStarter = std::function<void(const asio::any_io_executor&, SessionStart)>;

// What the SSH side is handed for one admitted connection.
struct SshStart {
  ThrottledStream stream;   // the connection; whoever drops it last closes the socket
  std::string address_key;  // for the SSH handler
  std::shared_ptr<const SshConfig> config;
  std::shared_ptr<const AuthPolicy> auth;
  // Shared with the connection task: the SSH handler stores true when it accepts the first
  // session channel. Without it 30 s after the identification exchange, the connection's
  // ClosedSignal is closed (reads end, writes fail) and the session must end on that.
  std::shared_ptr<std::atomic<bool>> session_started;
  // To be called once the identification lines have been exchanged (at the latest when the
  // key exchange is done). Until then the connection lives at most 30 s. Only on the
  // connection's loop; later calls change nothing.
  std::function<void()> identified;
  // Called for the connection's first session channel.
  SessionStarter start_session;
  // Called when the connection's socketpair fails for lack of descriptors; may be empty.
  std::function<void()> out_of_descriptors;
};

// The ERROR line of an exception that escaped one of a connection's tasks (a bug); the
// connection then ends without a word to the client.
inline constexpr std::string_view kConnectionFailed = "connection task failed";

}  // namespace kestro::server::ssh
