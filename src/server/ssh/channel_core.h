// ChannelCore: the state one session channel shares between the connection (which talks to
// libssh) and the session task (through SessionChannel). Both live on the connection's
// loop, so it needs no lock: each side only rings the other's wake.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "server/ssh/channel.h"
#include "ui/wake.h"

namespace kestro::server::ssh {

// One item of the writing side, in call order.
struct OutData {
  std::string bytes;
};
struct OutExitStatus {
  std::uint32_t status = 0;
};
struct OutEof {};
struct OutClose {};
using OutItem = std::variant<OutData, OutExitStatus, OutEof, OutClose>;

class ChannelCore {
 public:
  // `executor` is the connection's loop; `wake_connection` is rung on it whenever the
  // session side queues output or makes room for held-back input.
  ChannelCore(asio::any_io_executor executor, std::function<void()> wake_connection);

  // Limits on what the client can make us hold for a session task that does not read.
  // Data beyond kInboundDataLimit stays in libssh, whose channel window then stops the
  // client; other messages beyond kInboundMessageLimit are dropped (a window change
  // replaces a queued one instead).
  static constexpr std::size_t kInboundDataLimit = 64 * 1024;
  static constexpr std::size_t kInboundMessageLimit = 128;

  // --- Connection side ---

  // Bytes of channel data that may be queued now.
  std::size_t inbound_data_room() const;
  // Queues a message for the session. ChannelData must fit inbound_data_room();
  // EndOfData and ChannelClose are always kept. false: dropped.
  bool push_inbound(ChannelMessage message);
  // Moves the queued writing-side items out; their data still counts against
  // kOutputLimit until output_taken() reports it handed to libssh.
  std::deque<OutItem> take_output();
  void output_taken(std::size_t bytes);
  // The channel is closed or the connection ended: the reader gets what is queued and
  // then std::nullopt; writers fail. Idempotent.
  void set_gone();

  // --- Session side ---
  asio::awaitable<std::optional<ChannelMessage>> next_message();
  SessionChannel::Poll poll_message();
  void on_input(std::function<void()> ready) { on_input_ = std::move(ready); }
  asio::awaitable<bool> write(std::string bytes);
  asio::awaitable<bool> flush();
  void queue(OutItem&& item);
  bool is_gone() const;

 private:
  // Rings whoever waits on the session side.
  void ring_session();

  std::deque<ChannelMessage> inbound_;
  std::size_t inbound_data_ = 0;
  std::deque<OutItem> outbound_;
  std::size_t unsent_ = 0;     // data queued or taken but not yet handed to libssh
  bool close_queued_ = false;  // the session called close(): nothing more is queued
  bool gone_ = false;
  bool close_delivered_ = false;  // the reader saw ChannelClose: nothing follows
  std::function<void()> wake_connection_;
  // One waiter at a time on the session side: the session task before the shell, then the
  // front end inside a write or flush. Rung on input, on output taken and on gone.
  ui::Wake session_wake_;
  std::function<void()> on_input_;  // the front end's own wake, once it reads input
};

}  // namespace kestro::server::ssh
