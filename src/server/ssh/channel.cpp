// SessionChannel and ChannelCore: the queues between a session task and its connection.
#include "server/ssh/channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "server/ssh/channel_core.h"

namespace kestro::server::ssh {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

ChannelCore::ChannelCore(asio::any_io_executor executor, std::function<void()> wake_connection)
    : wake_connection_(std::move(wake_connection)),
      readable_(executor, 1),
      writable_(executor, 1) {}

void ChannelCore::ring(Doorbell& bell) {
  // A full doorbell already holds a wake-up; one is enough.
  bell.try_send(asio::error_code{}, true);
}

std::size_t ChannelCore::inbound_data_room() const {
  std::lock_guard lock(mu_);
  return inbound_data_ >= kInboundDataLimit ? 0 : kInboundDataLimit - inbound_data_;
}

bool ChannelCore::push_inbound(ChannelMessage message) {
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    if (auto* data = std::get_if<ChannelData>(&message)) {
      if (inbound_data_ + data->bytes.size() > kInboundDataLimit) return false;
      inbound_data_ += data->bytes.size();
    } else if (std::holds_alternative<WindowChange>(message) && !inbound_.empty() &&
               std::holds_alternative<WindowChange>(inbound_.back())) {
      inbound_.back() = std::move(message);  // only the latest size matters
      return true;
    } else if (inbound_.size() >= kInboundMessageLimit &&
               !std::holds_alternative<EndOfData>(message) &&
               !std::holds_alternative<ChannelClose>(message)) {
      return false;
    }
    inbound_.push_back(std::move(message));
  }
  ring(readable_);
  return true;
}

std::deque<OutItem> ChannelCore::take_output() {
  std::lock_guard lock(mu_);
  return std::exchange(outbound_, {});
}

void ChannelCore::output_taken(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    unsent_ -= bytes <= unsent_ ? bytes : unsent_;
  }
  ring(writable_);
}

void ChannelCore::set_gone() {
  {
    std::lock_guard lock(mu_);
    if (gone_) return;
    gone_ = true;
  }
  // Closing a doorbell wakes every waiter, now and later; each then sees gone_.
  readable_.close();
  writable_.close();
}

bool ChannelCore::is_gone() const {
  std::lock_guard lock(mu_);
  return gone_ || close_queued_;
}

asio::awaitable<std::optional<ChannelMessage>> ChannelCore::next_message() {
  for (;;) {
    std::optional<ChannelMessage> message;
    {
      std::lock_guard lock(mu_);
      if (!inbound_.empty() && !close_delivered_) {
        message = std::move(inbound_.front());
        inbound_.pop_front();
        if (auto* data = std::get_if<ChannelData>(&*message)) inbound_data_ -= data->bytes.size();
        if (std::holds_alternative<ChannelClose>(*message)) close_delivered_ = true;
      } else if (gone_ || close_delivered_) {
        co_return std::nullopt;
      }
    }
    if (message) {
      // The connection may be holding more data back for want of room.
      if (std::holds_alternative<ChannelData>(*message)) wake_connection_();
      co_return message;
    }
    auto [ec, unused] = co_await readable_.async_receive(kTuple);
    (void)unused;
    if (ec && ec != asio::experimental::error::channel_closed) co_return std::nullopt;
  }
}

asio::awaitable<bool> ChannelCore::write(std::string bytes) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (gone_ || close_queued_) co_return false;
      if (unsent_ < SessionChannel::kOutputLimit) {
        unsent_ += bytes.size();
        outbound_.push_back(OutData{std::move(bytes)});
        break;
      }
    }
    auto [ec, unused] = co_await writable_.async_receive(kTuple);
    (void)unused;
    if (ec && ec != asio::experimental::error::channel_closed) co_return false;
  }
  wake_connection_();
  co_return true;
}

asio::awaitable<bool> ChannelCore::flush() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (unsent_ == 0) co_return true;
      if (gone_) co_return false;
    }
    auto [ec, unused] = co_await writable_.async_receive(kTuple);
    (void)unused;
    if (ec && ec != asio::experimental::error::channel_closed) co_return false;
  }
}

void ChannelCore::queue(OutItem item) {
  {
    std::lock_guard lock(mu_);
    if (gone_ || close_queued_) return;
    if (std::holds_alternative<OutClose>(item)) close_queued_ = true;
    outbound_.push_back(std::move(item));
  }
  wake_connection_();
}

SessionChannel::SessionChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

SessionChannel::~SessionChannel() { core_->queue(OutClose{}); }

asio::awaitable<std::optional<ChannelMessage>> SessionChannel::next_message() {
  return core_->next_message();
}

asio::awaitable<bool> SessionChannel::write(std::string bytes) {
  return core_->write(std::move(bytes));
}

asio::awaitable<bool> SessionChannel::flush() { return core_->flush(); }

void SessionChannel::send_exit_status(std::uint32_t status) { core_->queue(OutExitStatus{status}); }

void SessionChannel::send_eof() { core_->queue(OutEof{}); }

void SessionChannel::close() { core_->queue(OutClose{}); }

bool SessionChannel::is_gone() const { return core_->is_gone(); }

}  // namespace kestro::server::ssh
