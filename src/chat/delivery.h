// How the hub hands things to one session's front end without ever waiting: the bounded
// delivery queue of shared Messages and the SessionControl farewell cell, each with a
// waker the consumer installs, and the SessionHandle that bundles them with the render
// cell (render_state.h). No Asio here; the front end adapts the wakers to its loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "chat/message.h"
#include "chat/render_state.h"

namespace kestro::chat {

// Messages one session may have waiting; the 129th is lost for that session only.
inline constexpr std::size_t kDeliveryCapacity = 128;

// Called by a producer to poke the consumer. It runs on the producer's thread WITH THE HUB
// LOCK HELD, so it must be cheap, must not block or take the hub lock, and must be safe
// from any thread (the front ends' ui::Wake arms a flag and posts to its loop at most
// once). Its captures must stay valid for as long as producers may call it: capture
// shared ownership, not references.
using Waker = std::function<void()>;

namespace detail {

// Set once by the consumer, then read lock-free by producers.
class WakerSlot {
 public:
  // Only the first call installs; later calls are ignored (returns false).
  bool set(Waker w);
  void wake() const {
    if (ready_.load(std::memory_order_acquire)) waker_();
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> ready_{false};
  Waker waker_;
};

// Bounded lock-free ring (sequence-numbered cells), many producers, one consumer.
class DeliveryState {
 public:
  DeliveryState();
  bool try_push(MessagePtr m);
  MessagePtr try_pop();  // null when empty
  void close();          // sender gone; consumer drains, then sees closed
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void receiver_gone() { receiver_gone_.store(true, std::memory_order_release); }
  WakerSlot waker;

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    MessagePtr msg;
  };
  std::array<Cell, kDeliveryCapacity> cells_;
  alignas(64) std::atomic<std::size_t> head_{0};  // next push position
  alignas(64) std::atomic<std::size_t> tail_{0};  // next pop position (consumer only)
  std::atomic<bool> closed_{false};
  std::atomic<bool> receiver_gone_{false};
};

struct ControlState {
  std::mutex mu;
  std::optional<std::string> farewell;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WakerSlot waker;
};

}  // namespace detail

// The hub's end of a delivery queue, kept in the Session. Dropping it closes the queue:
// the receiver still gets everything already queued, then sees it closed.
class DeliverySender {
 public:
  DeliverySender() = default;
  DeliverySender(DeliverySender&&) noexcept = default;
  DeliverySender& operator=(DeliverySender&& o) noexcept;
  ~DeliverySender();

  // Never waits. False when the queue holds kDeliveryCapacity messages, is closed or its
  // receiver is gone: the message is then lost for this session only. Wakes the consumer
  // after a successful push.
  bool try_push(MessagePtr m) const;

 private:
  friend struct DeliveryPair;
  explicit DeliverySender(std::shared_ptr<detail::DeliveryState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DeliveryState> s_;
};

// The front end's end. Single consumer: only one thread pops at a time.
class DeliveryReceiver {
 public:
  enum class Status : std::uint8_t { Message, Empty, Closed };
  struct Pop {
    Status status;
    MessagePtr message;  // set when status is Message
  };

  DeliveryReceiver() = default;
  DeliveryReceiver(DeliveryReceiver&&) noexcept = default;
  DeliveryReceiver& operator=(DeliveryReceiver&& o) noexcept;
  ~DeliveryReceiver();  // later pushes are dropped at once

  // Message in the order queued; Empty when nothing is waiting; Closed only once the
  // sender is gone AND everything queued before that has been popped.
  Pop try_pop();

  // Install the waker once, then drain with try_pop before the first wait: pushes made
  // before the installation did not call it. Called after every successful push and once
  // at close. Later calls are ignored.
  void set_waker(Waker w);

 private:
  friend struct DeliveryPair;
  explicit DeliveryReceiver(std::shared_ptr<detail::DeliveryState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DeliveryState> s_;
};

struct DeliveryPair {
  DeliverySender tx;
  DeliveryReceiver rx;
  static DeliveryPair make();  // a new empty queue of kDeliveryCapacity
};

// Try-queue one message for one session; a full or closed queue drops it silently.
// Many recipients: build one MessagePtr and call this per recipient.
inline void deliver(const DeliverySender& tx, MessagePtr m) { (void)tx.try_push(std::move(m)); }
inline void deliver(const DeliverySender& tx, Message m) {
  deliver(tx, std::make_shared<const Message>(std::move(m)));
}

// The hub's side of a session's farewell cell, kept in the Session.
// Dropping it marks the sender gone and wakes the receiver.
class SessionControl {
 public:
  SessionControl() = default;
  SessionControl(SessionControl&&) noexcept = default;
  SessionControl& operator=(SessionControl&& o) noexcept;
  ~SessionControl();

  // First text wins (an empty text counts as a text): stores it, bumps the version and
  // wakes the receiver; later calls change nothing and wake nobody. Takes only the
  // cell's own short lock; the waker runs after that lock is released.
  void set_farewell(std::string text) const;

 private:
  friend struct SessionControlPair;
  explicit SessionControl(std::shared_ptr<detail::ControlState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ControlState> s_;
};

// The front end's side, read without the hub lock.
class SessionControlWatch {
 public:
  struct Snapshot {
    std::uint64_t version = 0;            // 0 until the farewell is stored, then 1
    std::optional<std::string> farewell;  // the farewell text, once stored
    bool sender_gone = false;             // the hub dropped the session
  };

  SessionControlWatch() = default;
  SessionControlWatch(SessionControlWatch&&) noexcept = default;
  SessionControlWatch& operator=(SessionControlWatch&&) noexcept = default;

  Snapshot read() const;
  // True when the version moved past the one last marked seen (starts at 0).
  bool changed() const;
  void mark_seen();  // remembers the current version
  // Same contract as DeliveryReceiver::set_waker; called on a farewell and when the
  // sender is dropped.
  void set_waker(Waker w);

 private:
  friend struct SessionControlPair;
  explicit SessionControlWatch(std::shared_ptr<detail::ControlState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ControlState> s_;
  std::uint64_t seen_ = 0;
};

struct SessionControlPair {
  SessionControl tx;
  SessionControlWatch rx;
  static SessionControlPair make();  // empty cell, version 0
};

// What a successful Hub::connect returns; the front end keeps it for the session's life.
struct SessionHandle {
  DeliveryReceiver rx;          // every message for this session, in the order sent
  SessionControlWatch control;  // at version 0; changes when the hub stores the farewell
  RenderWatch render;           // nick, zone, theme, bell; the first update() copies them
  SessionId id = 0;             // for every later hub call
};

}  // namespace kestro::chat
