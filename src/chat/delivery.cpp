// The delivery queue (a bounded lock-free ring after Vyukov: each cell carries a sequence
// number telling producers and the consumer whose turn it is) and the farewell cell.
#include "chat/delivery.h"

#include <cassert>

namespace kestro::chat {

static_assert((kDeliveryCapacity & (kDeliveryCapacity - 1)) == 0, "capacity is a power of two");

namespace detail {

bool WakerSlot::set(Waker w) {
  if (!w || claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  waker_ = std::move(w);
  ready_.store(true, std::memory_order_release);
  return true;
}

DeliveryState::DeliveryState() {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool DeliveryState::try_push(MessagePtr m) {
  if (closed_.load(std::memory_order_acquire) || receiver_gone_.load(std::memory_order_acquire))
    return false;
  constexpr std::size_t mask = kDeliveryCapacity - 1;
  std::size_t pos = head_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & mask];
    std::size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full: the consumer has not freed this cell yet
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  cell->msg = std::move(m);
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

MessagePtr DeliveryState::try_pop() {
  constexpr std::size_t mask = kDeliveryCapacity - 1;
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  Cell& cell = cells_[pos & mask];
  std::size_t seq = cell.seq.load(std::memory_order_acquire);
  if (seq != pos + 1) return nullptr;  // empty, or a push not yet published
  MessagePtr m = std::move(cell.msg);
  cell.msg.reset();
  cell.seq.store(pos + kDeliveryCapacity, std::memory_order_release);
  tail_.store(pos + 1, std::memory_order_relaxed);
  return m;
}

void DeliveryState::close() { closed_.store(true, std::memory_order_release); }

}  // namespace detail

DeliveryPair DeliveryPair::make() {
  auto s = std::make_shared<detail::DeliveryState>();
  return DeliveryPair{DeliverySender(s), DeliveryReceiver(s)};
}

// The sender is the only producer handle and closing happens in its destructor, so a
// push can never race with the close: the receiver's "closed" really means drained.
DeliverySender::~DeliverySender() {
  if (s_) {
    s_->close();
    s_->waker.wake();
  }
}

DeliverySender& DeliverySender::operator=(DeliverySender&& o) noexcept {
  if (this != &o) {
    DeliverySender old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

bool DeliverySender::try_push(MessagePtr m) const {
  if (!s_ || !s_->try_push(std::move(m))) return false;
  s_->waker.wake();
  return true;
}

DeliveryReceiver::~DeliveryReceiver() {
  if (s_) {
    s_->receiver_gone();
    while (s_->try_pop()) {
    }
  }
}

DeliveryReceiver& DeliveryReceiver::operator=(DeliveryReceiver&& o) noexcept {
  if (this != &o) {
    DeliveryReceiver old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

DeliveryReceiver::Pop DeliveryReceiver::try_pop() {
  if (!s_) return {Status::Closed, nullptr};
  if (MessagePtr m = s_->try_pop()) return {Status::Message, std::move(m)};
  if (!s_->closed()) return {Status::Empty, nullptr};
  // Closed: everything pushed before the close is visible now; take it first.
  if (MessagePtr m = s_->try_pop()) return {Status::Message, std::move(m)};
  return {Status::Closed, nullptr};
}

void DeliveryReceiver::set_waker(Waker w) {
  if (s_) s_->waker.set(std::move(w));
}

SessionControlPair SessionControlPair::make() {
  auto s = std::make_shared<detail::ControlState>();
  return SessionControlPair{SessionControl(s), SessionControlWatch(s)};
}

SessionControl::~SessionControl() {
  if (s_) {
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    s_->waker.wake();
  }
}

SessionControl& SessionControl::operator=(SessionControl&& o) noexcept {
  if (this != &o) {
    SessionControl old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

void SessionControl::set_farewell(std::string text) const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->farewell) return;  // the first farewell wins
    s_->farewell = std::move(text);
    ++s_->version;
  }
  s_->waker.wake();
}

SessionControlWatch::Snapshot SessionControlWatch::read() const {
  if (!s_) return Snapshot{0, std::nullopt, true};
  std::lock_guard lock(s_->mu);
  return Snapshot{s_->version, s_->farewell, s_->sender_gone};
}

bool SessionControlWatch::changed() const { return read().version != seen_; }

void SessionControlWatch::mark_seen() { seen_ = read().version; }

void SessionControlWatch::set_waker(Waker w) {
  if (s_) s_->waker.set(std::move(w));
}

}  // namespace kestro::chat
