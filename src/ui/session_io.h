// What the session task hands to every front end (the input queue's receiving side and a
// boxed byte writer), flush_output, and the Asio adapters that turn the hub's Asio-free
// wakers into something a front end's coroutine can wait on. The SSH channel writer
// itself is the server's; front ends only see ByteWriter.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/delivery.h"

namespace kestro::ui {

// One event on a session's input queue; the input pump is the only producer.
struct InputEvent {
  struct Data {  // a copy of one SSH data message
    std::string bytes;
  };
  struct Resize {  // a window change, values as sent (0 is passed on)
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Closed {};  // end of data, channel close or the channel gone; always the last

  std::variant<Data, Resize, Closed> v;
};

// Events the pump may get ahead of the front end; beyond that the pump waits.
inline constexpr std::size_t kInputCapacity = 64;

using InputChannel = asio::experimental::concurrent_channel<void(asio::error_code, InputEvent)>;

// A new input queue of kInputCapacity events. The pump keeps a copy of the pointer to
// send; SessionIo keeps one to receive.
std::shared_ptr<InputChannel> make_input_channel(const asio::any_io_executor& ex);

// The writing side of a session: bytes reach the client in the order written. Errors come
// back as values; after one, the front end stops writing. One caller at a time: a
// front end waits for each operation before starting the next. `bytes` must stay valid
// until write_all completes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual asio::awaitable<asio::error_code> write_all(std::string_view bytes) = 0;
  virtual asio::awaitable<asio::error_code> flush() = 0;
  virtual asio::awaitable<asio::error_code> shutdown() = 0;
};

// A writer into memory, for tests and local tools. `fail` makes every later operation
// fail with broken_pipe without writing.
class MemoryWriter final : public ByteWriter {
 public:
  struct Record {
    std::string data;         // everything written
    std::size_t writes = 0;   // successful write_all calls
    std::size_t flushes = 0;  // successful flush calls
    bool shut_down = false;
    bool fail = false;
  };
  // `record` is shared so a test can keep looking after the writer went into SessionIo.
  explicit MemoryWriter(std::shared_ptr<Record> record) : rec_(std::move(record)) {}

  asio::awaitable<asio::error_code> write_all(std::string_view bytes) override;
  asio::awaitable<asio::error_code> flush() override;
  asio::awaitable<asio::error_code> shutdown() override;

 private:
  std::shared_ptr<Record> rec_;
};

// What the session task hands to a front end; it drops it after the front end ended.
// Dropping closes the input queue, so the pump's next send fails and the pump ends.
struct SessionIo {
  std::shared_ptr<InputChannel> input;
  std::unique_ptr<ByteWriter> output;

  SessionIo(std::shared_ptr<InputChannel> in, std::unique_ptr<ByteWriter> out)
      : input(std::move(in)), output(std::move(out)) {}
  SessionIo(SessionIo&&) noexcept = default;
  SessionIo& operator=(SessionIo&&) = delete;
  ~SessionIo();
};

// Writes all of `bytes` and flushes; true when both succeeded. Empty bytes complete at
// once with true and touch the writer not at all. The error itself is dropped: the caller
// only ends. The caller empties its buffer after true.
[[nodiscard]] asio::awaitable<bool> flush_output(SessionIo& io, std::string_view bytes);

// The next input event if one is waiting, without waiting; an input queue that has ended
// (closed and drained) reads as Closed.
std::optional<InputEvent> try_receive_input(InputChannel& input);

// A level-triggered "look again" for one front end. Its waker may be installed on the
// session's delivery queue and farewell cell: it never blocks (a try_send on a channel of
// capacity 1; a full channel already means "look again"), so it is safe under the hub lock
// and from any thread. The waker keeps the channel alive; drop the session's handle
// before the io_context that runs the front end.
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& ex);

  chat::Waker waker() const;
  // Fires this signal now (as the waker would).
  void wake() const;

  // Waits until the signal fired or an input event arrived; returns the event when one
  // was received (an ended input queue reads as Closed), nothing after a wake. Both
  // receives are waited for to the end, so an event received by the losing side is still
  // returned, never lost. Other sources are then polled by the caller.
  asio::awaitable<std::optional<InputEvent>> wait_or_input(InputChannel& input);

  // Waits until the signal fired.
  asio::awaitable<void> wait();

 private:
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  std::shared_ptr<Channel> ch_;
};

}  // namespace kestro::ui
