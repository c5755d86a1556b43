// SessionChannel and ChannelCore: the queues between a session task and its connection.
#include "server/ssh/channel.h"

#include <utility>

#include "server/ssh/channel_core.h"

namespace kestro::server::ssh {

ChannelCore::ChannelCore(asio::any_io_executor executor, std::function<void()> wake_connection)
    : wake_connection_(std::move(wake_connection)), session_wake_(executor) {}

void ChannelCore::ring_session() {
  session_wake_.notify();
  if (on_input_) on_input_();
}

std::size_t ChannelCore::inbound_data_room() const {
  return inbound_data_ >= kInboundDataLimit ? 0 : kInboundDataLimit - inbound_data_;
}

// Checks run in order: data is counted against kInboundDataLimit and refused whole if it would
// pass it (60000 queued plus 6000 gives 66000 > 65536, dropped); a window change replaces a window
// change at the back; other messages stop at kInboundMessageLimit, except EndOfData and
// ChannelClose. Only an appended message rings the session.
bool ChannelCore::push_inbound(ChannelMessage message) {
  if (gone_) return false;
  if (auto* data = std::get_if<ChannelData>(&message)) {
    if (inbound_data_ + data->bytes.size() > kInboundDataLimit) return false;
    inbound_data_ += data->bytes.size();
  } else if (std::holds_alternative<WindowChange>(message) && !inbound_.empty() &&
             std::holds_alternative<WindowChange>(inbound_.back())) {
    // A replaced entry is still queued and unread, so the reader needs no new ring.
    inbound_.back() = std::move(message);  // only the latest size matters
    return true;
  } else if (inbound_.size() >= kInboundMessageLimit &&
             !std::holds_alternative<EndOfData>(message) &&
             !std::holds_alternative<ChannelClose>(message)) {
    return false;
  }
  inbound_.push_back(std::move(message));
  ring_session();
  return true;
}

// unsent_ is left as is: the bytes still count until output_taken() reports them handed to libssh.
std::deque<OutItem> ChannelCore::take_output() { return std::exchange(outbound_, {}); }

void ChannelCore::output_taken(std::size_t bytes) {
  // Clamped so that reporting more than unsent_ leaves zero instead of wrapping the unsigned
  // count.
  unsent_ -= bytes <= unsent_ ? bytes : unsent_;
  session_wake_.notify();
}

void ChannelCore::set_gone() {
  if (gone_) return;
  gone_ = true;
  ring_session();
}

// Counts close_queued_ too, so the session sees the channel as gone as soon as it calls close().
bool ChannelCore::is_gone() const { return gone_ || close_queued_; }

SessionChannel::Poll ChannelCore::poll_message() {
  using Status = SessionChannel::Poll::Status;
  // Once ChannelClose is read, anything still queued behind it is never returned.
  if (close_delivered_) return {Status::Gone, {}};
  // gone_ yields Gone only when the queue is empty, so the reader still gets what arrived before
  // the end.
  if (inbound_.empty()) return {gone_ ? Status::Gone : Status::Empty, {}};
  SessionChannel::Poll got{Status::Message, std::move(inbound_.front())};
  inbound_.pop_front();
  if (auto* data = std::get_if<ChannelData>(&got.message)) {
    inbound_data_ -= data->bytes.size();
    // The connection may be holding more data back for want of room.
    wake_connection_();
  }
  if (std::holds_alternative<ChannelClose>(got.message)) close_delivered_ = true;
  return got;
}

asio::awaitable<std::optional<ChannelMessage>> ChannelCore::next_message() {
  for (;;) {
    SessionChannel::Poll got = poll_message();
    if (got.status == SessionChannel::Poll::Status::Message) co_return std::move(got.message);
    if (got.status == SessionChannel::Poll::Status::Gone) co_return std::nullopt;
    co_await session_wake_.wait();
  }
}

asio::awaitable<bool> ChannelCore::write(std::string bytes) {
  for (;;) {
    if (gone_ || close_queued_) co_return false;
    // The limit is checked only before queuing, and all of `bytes` is then added: 60000 unsent
    // plus a 100000-byte write leaves 160000.
    if (unsent_ < SessionChannel::kOutputLimit) break;
    co_await session_wake_.wait();
  }
  unsent_ += bytes.size();
  outbound_.push_back(OutData{std::move(bytes)});
  wake_connection_();
  co_return true;
}

asio::awaitable<bool> ChannelCore::flush() {
  for (;;) {
    // An empty unsent count answers true even when the channel is already gone.
    if (unsent_ == 0) co_return true;
    if (gone_) co_return false;
    co_await session_wake_.wait();
  }
}

// Kept out of line: inlined into its callers, g++ 12 warns falsely that the moved
// variant's string may be uninitialized.
[[gnu::noinline]] void ChannelCore::queue(OutItem&& item) {
  // Items after close() or the channel's end are dropped silently.
  if (gone_ || close_queued_) return;
  if (std::holds_alternative<OutClose>(item)) close_queued_ = true;
  outbound_.push_back(std::move(item));
  wake_connection_();
}

SessionChannel::SessionChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

SessionChannel::~SessionChannel() {
  // The front end's callback is cleared first, so that ringing the session no longer calls it; the
  // close then goes out unless one was already queued.
  core_->on_input(nullptr);
  core_->queue(OutClose{});
}

asio::awaitable<std::optional<ChannelMessage>> SessionChannel::next_message() {
  return core_->next_message();
}

SessionChannel::Poll SessionChannel::poll_message() { return core_->poll_message(); }

void SessionChannel::on_input(std::function<void()> ready) { core_->on_input(std::move(ready)); }

asio::awaitable<bool> SessionChannel::write(std::string bytes) {
  return core_->write(std::move(bytes));
}

asio::awaitable<bool> SessionChannel::flush() { return core_->flush(); }

void SessionChannel::send_exit_status(std::uint32_t status) { core_->queue(OutExitStatus{status}); }

void SessionChannel::send_eof() { core_->queue(OutEof{}); }

void SessionChannel::close() { core_->queue(OutClose{}); }

bool SessionChannel::is_gone() const { return core_->is_gone(); }

}  // namespace kestro::server::ssh
