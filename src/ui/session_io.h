// What the session task hands to every front end (the input source and a boxed byte
// writer) and flush_output. The SSH channel's reader and writer themselves are the
// server's; front ends only see InputSource and ByteWriter. Their waits are ui/wake.h's.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::ui {

// One event on a session's input.
struct InputEvent {
  struct Data {  // the bytes of one SSH data message
    std::string bytes;
  };
  struct Resize {  // a window change, values as sent (0 is passed on)
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Closed {};  // end of data, channel close or the channel gone; always the last

  std::variant<Data, Resize, Closed> v;
};

// The reading side of a session, read without waiting on the front end's loop. What it
// holds is bounded by its producer (the SSH channel's limits).
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The next event, or nothing when none is waiting. After Closed, Closed again.
  virtual std::optional<InputEvent> try_next() = 0;
  // `ready` is called on the front end's loop whenever an event may have arrived; it
  // replaces an earlier one.
  virtual void on_ready(std::function<void()> ready) = 0;
};

// An input queue filled by hand, for tests and local tools. Unbounded.
class QueueInput final : public InputSource {
 public:
  void push(InputEvent ev);
  void close();  // Closed after what is queued
  std::optional<InputEvent> try_next() override;
  void on_ready(std::function<void()> ready) override;

 private:
  std::deque<InputEvent> events_;
  bool closed_ = false;
  std::function<void()> ready_;
};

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
struct SessionIo {
  std::shared_ptr<InputSource> input;
  std::unique_ptr<ByteWriter> output;
};

// Writes all of `bytes` and flushes; true when both succeeded. Empty bytes complete at
// once with true and touch the writer not at all. The error itself is dropped: the caller
// only ends. The caller empties its buffer after true.
[[nodiscard]] asio::awaitable<bool> flush_output(SessionIo& io, std::string_view bytes);

}  // namespace kestro::ui
