/*
 * Tests ThrottledStream, which paces reads from a TCP socket with a token bucket read through an
 * injected clock, and ClosedSignal, whose close ends pending waits. Each fixture test makes a real
 * loopback pair, writes from the client end and reads through a stream wrapped around the server
 * end. The manual clock moves only when a test advances it, so a debt lasts until the test does
 * so. Reads are charged to the bucket; writes are not. Helpers pump the io_context under a
 * real-time limit, so a hung operation fails the test instead of blocking it.
 */
#include "server/throttle.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace kestro::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using IoResult = ThrottledStream::IoResult;

// The bucket's arithmetic is tested with core::TokenBucket; here, what a read asks for.

TEST(ThrottledReadSize, Table) {
  struct Case {
    const char* name;
    double capacity;
    std::size_t room;
    std::size_t want;
  };
  // The request is the capacity truncated to a whole number and capped by the buffer room. A
  // capacity below one, including zero and negative values, is raised to one byte so a read still
  // makes progress. A capacity too large for 64 bits yields the room, and zero room gives zero.
  const Case cases[] = {
      {"capacity", 8000, 65536, 8000},           {"room smaller", 8000, 100, 100},
      {"fraction truncated", 99.9, 1000, 99},    {"zero raised to one", 0, 1000, 1},
      {"below one raised to one", 0.5, 1000, 1}, {"negative raised to one", -3, 1000, 1},
      {"beyond 64 bits", 1e30, 4096, 4096},      {"no room", 8000, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(throttled_read_size(c.capacity, c.room), c.want) << c.name;
  }
}

// ---- ThrottledStream over a real loopback connection ----

struct Pair {
  tcp::socket client;
  tcp::socket server;
};

// Port 0 asks for an ephemeral loopback port. The connect and accept are synchronous, so both ends
// are open before a test body runs; only the acceptor is discarded on return.
Pair connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Runs the context until `done()` or `limit` of real time passes.
template <typename Pred>
void pump(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 2000ms) {
  // Restart is needed because a context that earlier ran out of work stays stopped, and
  // run_one_for would then return at once.
  io.restart();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
}

// Runs `op` on the context until it completes or `limit` of real time passes.
template <typename T>
std::optional<T> run_until_done(asio::io_context& io, asio::awaitable<T> op,
                                std::chrono::milliseconds limit = 2000ms) {
  std::optional<T> out;
  // A coroutine exception is rethrown from the completion handler, so it propagates out of
  // run_one_for into the test.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  pump(
      io, [&] { return out.has_value(); }, limit);
  // Empty when the limit passed first; callers catch that with ASSERT_TRUE.
  return out;
}

// Waits (with a limit) until `n` bytes sit unread on the socket.
void await_available(tcp::socket& s, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 2s;
  // Polls because the bytes from a large asio::write can reach the peer's receive buffer after the
  // call returns; waiting for all of them makes the later read sizes deterministic.
  while (s.available() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(s.available(), n);
}

class ThrottledStreamTest : public ::testing::Test {
 protected:
  // io_ is declared before pair_, so it is built first and the sockets can be bound to it.
  ThrottledStreamTest() : pair_(connected_pair(io_)) {}

  // Moves pair_.server into the stream, so make can serve only one stream per test. The lambda
  // makes the stream read time from clock_, and signal_ lets the test close the stream from
  // outside.
  ThrottledStream make(double rate, double capacity) {
    return ThrottledStream(std::move(pair_.server), signal_, rate, capacity,
                           [this] { return clock_.now(); });
  }
  void send(std::size_t n) {
    std::vector<char> bytes(n, 'x');
    asio::write(pair_.client, asio::buffer(bytes));
  }

  asio::io_context io_;
  Pair pair_;
  // Held by shared_ptr so a thread can capture a copy and call close().
  std::shared_ptr<ClosedSignal> signal_ = std::make_shared<ClosedSignal>();
  core::ManualClock clock_;
  // At 64 KiB the buffer is larger than any capacity used here, so it never shortens a read below
  // the bucket's request.
  std::vector<char> buf_ = std::vector<char>(65536);
};

TEST_F(ThrottledStreamTest, ExampleDeliversTwoBurstsThenWaitsOutTheDebt) {
  // With rate 1000 and capacity 8000, 20000 waiting bytes arrive as follows. The first 8000 come
  // from the full bucket with no debt. The next 8000 come at once but overdraw, so throttled_until
  // becomes t0 + 8 s. The last 4000 arrive only after that wait.
  auto stream = make(1000, 8000);
  const auto t0 = clock_.now();
  send(20000);
  await_available(stream.next_layer(), 20000);

  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ec);
  EXPECT_EQ(r->n, 8000u);
  EXPECT_EQ(stream.throttled_until(), std::nullopt);

  r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 8000u);
  EXPECT_EQ(stream.throttled_until(), t0 + 8s);

  // The third read is held back while the clock stands before the end of the wait.
  std::optional<IoResult> third;
  // Spawned directly so the test can run the context for 50 ms and see the read still parked.
  asio::co_spawn(io_, stream.read(asio::buffer(buf_)),
                 [&](std::exception_ptr, IoResult r) { third = r; });
  io_.restart();
  io_.run_for(50ms);
  EXPECT_FALSE(third);
  // 20000 - 8000 - 8000 = 4000 bytes still on the socket show the held read has not touched it.
  EXPECT_EQ(stream.next_layer().available(), 4000u);
  signal_->close();  // ends the wait; the next test lets the clock run instead
  pump(io_, [&] { return third.has_value(); });
  ASSERT_TRUE(third);
}

TEST_F(ThrottledStreamTest, ThirdReadGoesAheadOnceTheClockHasPassedTheWait) {
  auto stream = make(1000, 8000);
  const auto t0 = clock_.now();
  send(20000);
  await_available(stream.next_layer(), 20000);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);

  // Moving the clock to exactly t0 + 8 s ends the debt, so the read needs no real waiting and a
  // 500 ms limit suffices.
  clock_.advance(8s);
  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)), 500ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ec);
  EXPECT_EQ(r->n, 4000u);
  // Nothing accrued during the wait, so the 4000 bytes are owed from t0 + 8 s on.
  EXPECT_EQ(stream.throttled_until(), t0 + 12s);
}

TEST_F(ThrottledStreamTest, ShortRemainingWaitRunsOnTheRealTimer) {
  auto stream = make(1000, 8000);
  send(20000);
  await_available(stream.next_layer(), 20000);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);

  // With 30 ms of the debt left on the manual clock, the remainder is waited out on a real timer,
  // so at least 30 ms of steady time passes before the read completes.
  clock_.advance(8s - 30ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 4000u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(ThrottledStreamTest, NeverAsksForMoreThanTheCapacity) {
  // A capacity of 100 caps the request at 100 bytes, even with 1000 bytes waiting and a 64 KiB
  // buffer, so 900 remain on the socket.
  auto stream = make(1000, 100);
  send(1000);
  await_available(stream.next_layer(), 1000);
  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 100u);
  EXPECT_EQ(stream.next_layer().available(), 900u);
}

TEST_F(ThrottledStreamTest, RateZeroPassesStraightThrough) {
  // A zero rate turns pacing off: no read is held and throttled_until stays empty, so the loop
  // drains all 20000 bytes in as many reads as it takes.
  auto stream = make(0, 0);
  send(20000);
  await_available(stream.next_layer(), 20000);
  std::size_t total = 0;
  while (total < 20000) {
    auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ec);
    total += r->n;
    EXPECT_EQ(stream.throttled_until(), std::nullopt);
  }
  EXPECT_EQ(total, 20000u);
}

TEST_F(ThrottledStreamTest, ClientEndOfFileIsReportedAndRefills) {
  auto stream = make(1000, 8000);
  send(8000);
  await_available(stream.next_layer(), 8000);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);
  // Shutting the client's send side makes the server read end-of-file. Two seconds at 1000 per
  // second refill 2000 tokens, and the eof read charges nothing, so the bucket holds exactly 2000.
  pair_.client.shutdown(tcp::socket::shutdown_send);
  clock_.advance(2s);
  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ec, asio::error::eof);
  EXPECT_EQ(r->n, 0u);
  EXPECT_DOUBLE_EQ(stream.bucket().tokens(), 2000);
}

TEST_F(ThrottledStreamTest, CloseWakesAReadWaitingForData) {
  auto stream = make(1000, 8000);
  std::optional<IoResult> out;
  asio::co_spawn(io_, stream.read(asio::buffer(buf_)),
                 [&](std::exception_ptr, IoResult r) { out = r; });
  io_.restart();
  // poll runs only ready handlers, so the read has started and is parked on the empty socket when
  // it returns.
  io_.poll();
  ASSERT_FALSE(out);
  // Closed from another thread, as the connection task may run elsewhere.
  std::thread([s = signal_] { s->close(); }).join();
  pump(io_, [&] { return out.has_value(); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ec, asio::error::eof);
}

TEST_F(ThrottledStreamTest, CloseWakesAReadWaitingOutTheDebt) {
  // This builds the same 8 s debt as the first example; here close() cuts the timer wait short,
  // and the read ends with eof and nothing delivered.
  auto stream = make(1000, 8000);
  send(20000);
  await_available(stream.next_layer(), 20000);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);
  ASSERT_EQ(run_until_done(io_, stream.read(asio::buffer(buf_)))->n, 8000u);

  std::optional<IoResult> out;
  asio::co_spawn(io_, stream.read(asio::buffer(buf_)),
                 [&](std::exception_ptr, IoResult r) { out = r; });
  io_.restart();
  io_.poll();
  ASSERT_FALSE(out);  // an 8 s wait on the timer
  signal_->close();
  pump(io_, [&] { return out.has_value(); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ec, asio::error::eof);
  EXPECT_EQ(out->n, 0u);
}

TEST_F(ThrottledStreamTest, AfterCloseReadsEndAndWritesFailButShutdownStillWorks) {
  auto stream = make(1000, 8000);
  send(100);
  await_available(stream.next_layer(), 100);
  // Closing before any read means reads report eof and writes fail, even with data waiting.
  signal_->close();

  auto r = run_until_done(io_, stream.read(asio::buffer(buf_)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ec, asio::error::eof);  // although bytes are waiting

  const std::string hello = "hello";
  auto w = run_until_done(io_, stream.write(asio::buffer(hello)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ec, closed_error());
  EXPECT_EQ(w->ec.message(), "closed");
  EXPECT_EQ(w->ec, std::errc::connection_aborted);

  std::error_code ec;
  // Shutdown still reaches the socket after close, so the client's one-byte read sees eof instead
  // of blocking.
  stream.shutdown_send(ec);
  EXPECT_FALSE(ec);
  char c;
  pair_.client.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ThrottledStreamTest, WritesAreNotThrottled) {
  // With a one-token bucket, charging writes would stall a 100000-byte transfer for a very long
  // time. Finishing within the pump limit, with the bucket still at 1, shows writes are free.
  auto stream = make(1, 1);
  std::vector<char> big(100000, 'y');
  std::optional<std::size_t> written;
  // Written as the SSH bridge writes: write_now, and wait_writable when the socket is full.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::size_t done = 0;
        while (done < big.size()) {
          auto r = stream.write_now(asio::buffer(big.data() + done, big.size() - done));
          // would_block means the send buffer is full. wait_writable's result is truthy only when
          // the stream can no longer write, and that ends the coroutine.
          if (r.ec == asio::error::would_block) {
            if (co_await stream.wait_writable()) co_return;
            continue;
          }
          if (r.ec) co_return;
          done += r.n;
        }
        written = done;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Drain the client side meanwhile so the writes can finish.
  std::vector<char> sink(big.size());
  // The client drains on its own thread with a blocking read, since the writes can finish only as
  // the socket buffers empty.
  std::thread reader([&] { asio::read(pair_.client, asio::buffer(sink)); });
  pump(io_, [&] { return written.has_value(); });
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, big.size());
  EXPECT_EQ(stream.bucket().tokens(), 1);  // writes charge nothing
}

TEST_F(ThrottledStreamTest, SmallReadDeliversWhatIsThereAndChargesIt) {
  // Only 10 bytes are there, so read_now delivers those and charges exactly them: 8000 - 10 = 7990
  // tokens, no debt, and throttled_until stays empty.
  auto stream = make(1000, 8000);
  send(10);
  await_available(stream.next_layer(), 10);
  auto ready = run_until_done(io_, stream.wait_readable());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  auto r = stream.read_now(asio::buffer(buf_));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(stream.bucket().tokens(), 7990);
  EXPECT_EQ(stream.throttled_until(), std::nullopt);
}

// ---- the wait-then-read form: same pacing, no buffer while waiting ----

TEST_F(ThrottledStreamTest, ReadNowKeepsTheLimitAndWaitReadableWaitsOutTheDebt) {
  // read_now never suspends. It gives would_block when there is no data or a debt is pending;
  // otherwise it delivers and charges as read does, so the timings match the first example.
  auto stream = make(1000, 8000);
  const auto t0 = clock_.now();
  // Nothing there yet: would_block, and the bucket is not charged.
  EXPECT_EQ(stream.read_now(asio::buffer(buf_)).ec, asio::error::would_block);
  EXPECT_EQ(stream.bucket().tokens(), 8000);

  send(20000);
  auto ready = run_until_done(io_, stream.wait_readable());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  // wait_readable may finish at the first arriving bytes, so all 20000 are awaited before reading,
  // keeping the 8000-byte reads exact.
  await_available(stream.next_layer(), 20000);
  auto r = stream.read_now(asio::buffer(buf_));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 8000u);
  r = stream.read_now(asio::buffer(buf_));  // overdraws: delivered, the debt is 8 s
  EXPECT_EQ(r.n, 8000u);
  EXPECT_EQ(stream.throttled_until(), t0 + 8s);
  // Data is there, but the debt holds the next read back.
  r = stream.read_now(asio::buffer(buf_));
  EXPECT_EQ(r.ec, asio::error::would_block);
  EXPECT_EQ(stream.next_layer().available(), 4000u);

  clock_.advance(8s);
  ready = run_until_done(io_, stream.wait_readable(), 500ms);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  r = stream.read_now(asio::buffer(buf_));
  EXPECT_EQ(r.n, 4000u);
  EXPECT_EQ(stream.throttled_until(), t0 + 12s);
}

TEST_F(ThrottledStreamTest, WaitReadableEndsAtTheCloseAndEndOfFileRefills) {
  struct Case {
    const char* name;
    bool owe_debt;  // waiting out a debt rather than for data
  };
  // Each case gets a fresh pair and signal so its close leaves the fixture's stream, used below,
  // open. The debt case makes wait_readable wait on the timer rather than on the socket.
  for (const Case c : {Case{"waiting for data", false}, Case{"waiting out the debt", true}}) {
    Pair pair = connected_pair(io_);
    auto signal = std::make_shared<ClosedSignal>();
    ThrottledStream stream(std::move(pair.server), signal, 1000, 8000,
                           [this] { return clock_.now(); });
    if (c.owe_debt) {
      std::vector<char> bytes(16000, 'x');
      asio::write(pair.client, asio::buffer(bytes));
      await_available(stream.next_layer(), 16000);
      ASSERT_EQ(stream.read_now(asio::buffer(buf_)).n, 8000u) << c.name;
      ASSERT_EQ(stream.read_now(asio::buffer(buf_)).n, 8000u) << c.name;
    }
    std::optional<std::error_code> out;
    asio::co_spawn(io_, stream.wait_readable(),
                   [&](std::exception_ptr, std::error_code ec) { out = ec; });
    io_.restart();
    io_.poll();
    ASSERT_FALSE(out) << c.name;
    std::thread([signal] { signal->close(); }).join();
    pump(io_, [&] { return out.has_value(); });
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, asio::error::eof) << c.name;
    EXPECT_EQ(stream.read_now(asio::buffer(buf_)).ec, asio::error::eof) << c.name;
  }

  // End-of-file ends wait_readable with no error, and read_now then reports eof. The 2 s advance
  // refills 2000 tokens that the eof read does not spend.
  auto stream = make(1000, 8000);
  send(8000);
  await_available(stream.next_layer(), 8000);
  ASSERT_EQ(stream.read_now(asio::buffer(buf_)).n, 8000u);
  pair_.client.shutdown(tcp::socket::shutdown_send);
  clock_.advance(2s);
  auto ready = run_until_done(io_, stream.wait_readable());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);
  auto r = stream.read_now(asio::buffer(buf_));
  EXPECT_EQ(r.ec, asio::error::eof);
  EXPECT_DOUBLE_EQ(stream.bucket().tokens(), 2000);
}

TEST_F(ThrottledStreamTest, WriteNowIsNotPacedAndFailsAfterClose) {
  // A five-byte write_now goes out whole despite the one-token bucket. After close, write_now and
  // wait_writable give closed_error, while bytes written before the close still reach the client.
  auto stream = make(1, 1);
  const std::string hello = "hello";
  auto w = stream.write_now(asio::buffer(hello));
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.n, hello.size());
  auto ready = run_until_done(io_, stream.wait_writable());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(*ready);

  signal_->close();
  EXPECT_EQ(stream.write_now(asio::buffer(hello)).ec, closed_error());
  ready = run_until_done(io_, stream.wait_writable());
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, closed_error());
  std::string got(hello.size(), '\0');
  asio::read(pair_.client, asio::buffer(got));
  EXPECT_EQ(got, hello);
}

// ---- ClosedSignal ----

TEST(ClosedSignal, WaitCompletesAtOnceWhenAlreadyClosed) {
  asio::io_context io;
  ClosedSignal s;
  s.close();
  bool done = false;
  asio::co_spawn(io, s.wait(), [&](std::exception_ptr) { done = true; });
  // run_for bounds the test at one second; the wait completes with no close issued after the
  // spawn.
  io.run_for(1s);
  EXPECT_TRUE(done);
}

TEST(ClosedSignal, CloseFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  ClosedSignal s;
  int done = 0;
  // Three coroutines wait on one signal; poll parks them, and a single close from another thread
  // must complete all three.
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, s.wait(), [&](std::exception_ptr) { ++done; });
  io.poll();
  ASSERT_EQ(done, 0);
  std::thread([&] { s.close(); }).join();
  pump(io, [&] { return done == 3; });
  EXPECT_EQ(done, 3);
  EXPECT_TRUE(s.closed());
}

TEST(ClosedSignal, DroppedSubscriptionIsNotCalled) {
  ClosedSignal s;
  int calls = 0;
  {
    // A callback runs only while its subscription handle lives, so this one, dropped at the end of
    // the block, never fires. The second close does not call the kept callback again, leaving
    // calls at 1.
    auto sub = s.subscribe([&] { ++calls; });
  }
  auto kept = s.subscribe([&] { ++calls; });
  s.close();
  s.close();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestro::server
