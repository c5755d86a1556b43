// The session channel as the session task sees it: the client's channel messages, read
// waiting or not, and an ordered, bounded writing side. Used on the connection's loop
// only; the libssh side (connection.cpp) is reached through the shared ChannelCore, never
// directly.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kestro::server::ssh {

// "pty-req": terminal type and size as sent (zero sizes are left to the reader).
struct PtyRequest {
  std::string term;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
};

// "window-change": the size as sent.
struct WindowChange {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
};

struct ShellRequest {};

struct ExecRequest {
  std::string command;
};

struct SubsystemRequest {
  std::string name;
};

// Delivered for the record; the client was already told "failure".
struct EnvRequest {
  std::string name;
  std::string value;
};

// Channel data (stream 0). Extended data from the client is dropped by the bridge.
struct ChannelData {
  std::string bytes;
};

// The client's CHANNEL_EOF: no more data will come; requests still may.
struct EndOfData {};

// The client's CHANNEL_CLOSE. Nothing follows it.
struct ChannelClose {};

using ChannelMessage =
    std::variant<PtyRequest, WindowChange, ShellRequest, ExecRequest, SubsystemRequest, EnvRequest,
                 ChannelData, EndOfData, ChannelClose>;

class ChannelCore;  // shared with the connection; see channel_core.h

// Handed to the session task for the first session channel of a connection, as a
// std::shared_ptr so that the session task's reader and writer can share it. Dropping the
// last reference closes the channel (like close()).
class SessionChannel {
 public:
  explicit SessionChannel(std::shared_ptr<ChannelCore> core);
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // Reading side (one reader at a time). The next message in the order the client sent
  // it; waits while there is none. std::nullopt once the channel is gone: after
  // ChannelClose was returned, or when the connection ended. Never throws.
  asio::awaitable<std::optional<ChannelMessage>> next_message();

  // The same without waiting.
  struct Poll {
    enum class Status : std::uint8_t { Message, Empty, Gone } status = Status::Empty;
    ChannelMessage message;  // set when status is Message
  };
  Poll poll_message();
  // `ready` runs (on the loop) whenever a message or the channel's end may have arrived.
  void on_input(std::function<void()> ready);

  // Writing side. Data, exit status, end of data and close go out in call order.
  //
  // Queues all of `bytes` as channel data. Waits first while kOutputLimit bytes or more
  // are queued and not yet taken by the SSH layer (the client's window and libssh's own
  // buffer hold the rest back). false: the channel is closed or gone; the bytes are lost.
  asio::awaitable<bool> write(std::string bytes);
  // Waits until everything queued so far has been handed to the SSH layer.
  // false: the channel is closed or gone first.
  asio::awaitable<bool> flush();
  // Each queues one channel request or message; after close() nothing more is sent.
  // Failures (channel gone) are silent, as the session task ignores them.
  void send_exit_status(std::uint32_t status);
  void send_eof();
  void close();

  // True once the channel is closed by us or the connection has ended.
  bool is_gone() const;

  // Queued output above which write() waits.
  static constexpr std::size_t kOutputLimit = 64 * 1024;

 private:
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace kestro::server::ssh
