// The session task: one SSH session channel from its opening to its close. Reads the
// requests before the shell, refuses commands, admits the session into the hub, runs a
// front end over the channel, then leaves the hub and closes the channel. The front ends
// themselves live in ui; the channel's libssh side lives in server/ssh.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/hub.h"
#include "server/ssh/channel.h"
#include "ui/session_io.h"

namespace kestro::server {

struct ServerState;
namespace ssh {
struct SessionStart;  // start.h
}

// The terminal asked for before the shell. Sizes are 80 x 24 when the pty request had a
// zero in either; later window changes set them as sent.
struct PtyRecord {
  std::string term;
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
};

// What the requests before the shell amount to so far.
struct RequestState {
  std::optional<PtyRecord> pty;
};

enum class RequestStep : std::uint8_t {
  Continue,  // read the next message
  Shell,     // start the session
  Refuse,    // a command or subsystem: refuse and end
};

// Applies one channel message read before the shell. Everything but pty, window-change,
// shell, exec and subsystem is ignored (data and end of data included).
RequestStep apply_request(RequestState& st, const ssh::ChannelMessage& message);

enum class FrontEnd : std::uint8_t { Bot, FullScreen, Plain };

struct FrontEndChoice {
  FrontEnd front_end = FrontEnd::Plain;
  // For Plain: terminal columns (80 without a pty or when the pty says 0) and whether
  // the server echoes typed characters (exactly when a pty was requested).
  std::uint64_t width = 80;
  bool echo = false;
};

// Which front end a shell session gets, from the user name as sent and the pty record.
// The caller marks a Bot session with Hub::set_bot and applies the theme named by the
// lower-cased user name for FullScreen.
FrontEndChoice choose_front_end(std::string_view user, const std::optional<PtyRecord>& pty);

// The lower-cased name is exactly "agent", "json" or "bot" (full Unicode lower-casing).
bool is_agent_user(std::string_view name);
// Exactly four bytes equal to "dumb" ignoring ASCII letter case.
bool is_dumb_term(std::string_view term);
// "抱歉：{} · Sorry: {}" with the reason in Chinese and in English.
std::string reject_text(chat::RejectReason code);

// Sent, followed by "\n", to a client that asked for a command or subsystem.
inline constexpr std::string_view kCommandRefusal =
    "这里只有聊天室，请不带命令连接 · This server only offers the chat room. Connect without a "
    "command:  ssh -p 2222 guest@<host>";

// The front ends' byte writer over the channel's writing side. write_all queues the bytes
// in order (waiting while the channel's output limit is reached); flush waits until they
// are handed to the SSH layer; shutdown only flushes, because end of data is sent once by
// the session task's end sequence. A gone channel reads as broken_pipe.
class ChannelWriter final : public ui::ByteWriter {
 public:
  explicit ChannelWriter(std::shared_ptr<ssh::SessionChannel> channel)
      : channel_(std::move(channel)) {}

  asio::awaitable<asio::error_code> write_all(std::string_view bytes) override;
  asio::awaitable<asio::error_code> flush() override;
  asio::awaitable<asio::error_code> shutdown() override;

 private:
  std::shared_ptr<ssh::SessionChannel> channel_;
};

// The front ends' input over the channel's messages after the shell: data, window changes,
// and one Closed at end of data, close or the channel's end; other messages are dropped as
// they are read. The only reader of `channel` while it exists.
class ChannelInput final : public ui::InputSource {
 public:
  explicit ChannelInput(std::shared_ptr<ssh::SessionChannel> channel)
      : channel_(std::move(channel)) {}
  ~ChannelInput() override { channel_->on_input(nullptr); }

  std::optional<ui::InputEvent> try_next() override;
  void on_ready(std::function<void()> ready) override { channel_->on_input(std::move(ready)); }

 private:
  std::shared_ptr<ssh::SessionChannel> channel_;
  bool closed_ = false;
};

// The task body for the first session channel of a connection. `user` is the name exactly
// as the client sent it. Nothing the client does makes it throw; the hub session it
// admitted is left at its end, also when an exception ends it early.
asio::awaitable<void> run_session(std::string address_key, std::string user,
                                  std::shared_ptr<ServerState> state, bool is_admin,
                                  std::shared_ptr<ssh::SessionChannel> channel);

// The libssh bridge's SessionStarter for connections of `state`: spawns run_session on
// `executor` (the connection's loop) and returns at once; nothing the task throws reaches
// the caller. An exception that ends the task is logged as one ERROR line "session task
// failed" with its text.
void start_session_task(const asio::any_io_executor& executor, std::shared_ptr<ServerState> state,
                        ssh::SessionStart start);

}  // namespace kestro::server
