#include "server/accept.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/exit_list.h"
#include "server/state.h"
#include "test_util.h"

namespace kestro::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;

// Gives the ban key a fixed fill so the reference keys below are reproducible. It also sets the
// limits the admission tests count against: 8 per key, 2500 in total and 400 for the onion key.
std::shared_ptr<ServerState> make_state() {
  auto s = std::make_shared<ServerState>();
  for (std::size_t i = 0; i < s->ban_key.size(); ++i) s->ban_key[i] = static_cast<std::uint8_t>(i);
  s->exits = std::make_shared<ExitList>();
  s->max_tcp_per_ip = 8;
  s->max_tcp_total = 2500;
  s->max_tcp_onion = 400;
  return s;
}

// Reads under conns_mutex so a count written by a loop thread is seen consistently. A missing
// entry reads as 0, the same as an entry held at zero, which is why has_entry exists.
std::uint64_t count_of(const ServerState& s, const std::string& key) {
  std::lock_guard lock(s.conns_mutex);
  auto it = s.conns.per_key.find(key);
  return it == s.conns.per_key.end() ? 0 : it->second;
}

// Tells a removed entry from one left at zero, which the release tests need because count_of gives
// 0 for both.
bool has_entry(const ServerState& s, const std::string& key) {
  std::lock_guard lock(s.conns_mutex);
  return s.conns.per_key.contains(key);
}

// Runs the context until `done()` or `limit` of real time passes.
template <typename Pred>
bool pump(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 2000ms) {
  // The result says whether done() held before the limit, so callers wrap it in ASSERT_TRUE rather
  // than go on with stale state.
  return test::run_until(io, done, limit);
}

// ---- address keys ----

TEST(AddressKey, IsHmacOfTheAddressUnderTheBanKey) {
  // The expected keys depend on the ban key fill in make_state: changing that fill breaks both
  // strings.
  auto s = make_state();
  // Reference values computed independently (HMAC-SHA256, key bytes 0..31).
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("1.2.3.4")),
            "e3ba74ad607691672b924220");
  // Since IPv6 keys are taken over the /64 prefix, this value stands for all of 2001:db8:1:2::/64.
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("2001:db8:1:2::5")),
            "f77bd36b09e08fb23ffaf057");
}

TEST(AddressKey, Ipv4AndItsMappedFormShareAKey) {
  auto s = make_state();
  // A mapped IPv4 address is folded to its IPv4 form before hashing, so one client counts once
  // whichever form the socket reports.
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("::ffff:1.2.3.4")),
            s->address_key(ListenerKind::Main, make_address("1.2.3.4")));
  // An IPv4-compatible address is not folded.
  EXPECT_NE(s->address_key(ListenerKind::Main, make_address("::1.2.3.4")),
            s->address_key(ListenerKind::Main, make_address("1.2.3.4")));
}

TEST(AddressKey, Ipv6CountsBy64Prefix) {
  auto s = make_state();
  // Only the first 64 bits take part: the next address differs only in the interface half, while
  // the third changes the fourth group.
  const auto a = s->address_key(ListenerKind::Main, make_address("2001:db8:1:2::5"));
  EXPECT_EQ(a, s->address_key(ListenerKind::Main, make_address("2001:db8:1:2:ffff:1:2:3")));
  EXPECT_NE(a, s->address_key(ListenerKind::Main, make_address("2001:db8:1:3::5")));
}

TEST(AddressKey, ChangesWithTheBanKey) {
  auto s = make_state();
  const auto before = s->address_key(ListenerKind::Main, make_address("1.2.3.4"));
  // A one-bit change of the ban key changes the result, so the key is an input of the hash on
  // every call.
  s->ban_key[0] ^= 1;
  EXPECT_NE(before, s->address_key(ListenerKind::Main, make_address("1.2.3.4")));
}

TEST(AddressKey, OnionListenersAlwaysGiveOnion) {
  auto s = make_state();
  // An onion listener ignores the address, even loopback, so all its connections share the one
  // entry checked against max_tcp_onion.
  EXPECT_EQ(s->address_key(ListenerKind::Onion, make_address("1.2.3.4")), "onion");
  EXPECT_EQ(s->address_key(ListenerKind::Onion, make_address("::1")), "onion");
}

TEST(AddressKey, TorExitsGiveOnionWhileListed) {
  auto s = make_state();
  const auto own = s->address_key(ListenerKind::Main, make_address("5.6.7.8"));
  // replace swaps the whole exit set. A listed IPv4 exit matches in its mapped form too, since
  // folding happens before the lookup.
  s->exits->replace({make_address("5.6.7.8"), make_address("2001:db8::1")});
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("5.6.7.8")), "onion");
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("::ffff:5.6.7.8")), "onion");
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("2001:db8::1")), "onion");
  // Exit membership is by exact address, not by /64.
  EXPECT_NE(s->address_key(ListenerKind::Main, make_address("2001:db8::2")), "onion");
  // Emptying the list brings back the hashed key, so membership is checked on each call and not
  // remembered per address.
  s->exits->replace({});
  EXPECT_EQ(s->address_key(ListenerKind::Main, make_address("5.6.7.8")), own);
}

// ---- TCP admission ----

TEST(Admission, PerKeyLimitThenReleaseAdmitsTheNext) {
  auto s = make_state();
  std::vector<ConnGuard> guards;
  // Eight admissions fill the per-key limit of 8. Each guard is kept, because a dropped guard
  // would give its slot back.
  for (int i = 0; i < 8; ++i) {
    auto g = s->admit_tcp("k");
    ASSERT_TRUE(g) << i;
    guards.push_back(std::move(*g));
  }
  EXPECT_FALSE(s->admit_tcp("k"));
  EXPECT_EQ(count_of(*s, "k"), 8u);
  EXPECT_EQ(s->open_connections(), 8u);
  // The guard for "other" is a temporary destroyed at the end of the statement, which releases it
  // again.
  EXPECT_TRUE(s->admit_tcp("other"));  // another key is not affected (guard dropped at once)

  // release gives the slot back before the guard is popped. The count then goes to 7 and back to
  // 8, so destroying a released guard gives nothing back a second time.
  guards.back().release();
  guards.pop_back();
  EXPECT_EQ(count_of(*s, "k"), 7u);
  auto g = s->admit_tcp("k");
  EXPECT_TRUE(g);
  EXPECT_EQ(count_of(*s, "k"), 8u);
}

TEST(Admission, TotalLimitRefusesEveryKey) {
  auto s = make_state();
  // With the total cap at 3, the fourth admission fails for any key. That includes "onion" and
  // "a", which is far below its per-key limit.
  s->max_tcp_total = 3;
  auto a = s->admit_tcp("a");
  auto b = s->admit_tcp("b");
  auto c = s->admit_tcp("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(s->admit_tcp("d"));
  EXPECT_FALSE(s->admit_tcp("onion"));
  EXPECT_FALSE(s->admit_tcp("a"));
  EXPECT_EQ(s->open_connections(), 3u);
  // A refusal leaves no zero-count entry behind for the refused key.
  EXPECT_FALSE(has_entry(*s, "d"));  // a refusal changes nothing
}

TEST(Admission, OnionHasItsOwnCap) {
  auto s = make_state();
  // The per-key limit of 1 is below the onion cap of 3, yet three onion admissions pass, because
  // "onion" is checked against max_tcp_onion in place of max_tcp_per_ip.
  s->max_tcp_per_ip = 1;
  s->max_tcp_onion = 3;
  std::vector<ConnGuard> guards;
  for (int i = 0; i < 3; ++i) {
    auto g = s->admit_tcp("onion");
    ASSERT_TRUE(g) << i;
    guards.push_back(std::move(*g));
  }
  EXPECT_FALSE(s->admit_tcp("onion"));
  // A full onion entry does not block other keys while the total stays below 2500.
  EXPECT_TRUE(s->admit_tcp("k"));
}

TEST(Admission, ReleaseDropsTheEntryAtZeroAndOnlyOnce) {
  auto s = make_state();
  auto a = s->admit_tcp("k");
  auto b = s->admit_tcp("k");
  ASSERT_TRUE(a && b);
  a->release();
  EXPECT_EQ(count_of(*s, "k"), 1u);
  // A released guard is spent: calling release again leaves the count and the total unchanged.
  a->release();  // a second release gives nothing back
  EXPECT_EQ(count_of(*s, "k"), 1u);
  EXPECT_EQ(s->open_connections(), 1u);
  // Resetting the optional runs the guard's destructor. The count reaches zero and the entry is
  // erased rather than kept at 0.
  b.reset();  // the destructor releases a guard that was not released
  EXPECT_FALSE(has_entry(*s, "k"));
  EXPECT_EQ(s->open_connections(), 0u);
}

// ---- accept errors ----

TEST(AcceptError, Classification) {
  struct Case {
    const char* name;
    std::error_code ec;
    AcceptErrorAction want;
  };
  // The errno values are wrapped in asio's system category, the one accept failures arrive in. The
  // last case shows the category matters too: the generic "too many files" is Fatal, while EMFILE
  // in the system category pauses.
  const auto sys = [](int e) { return std::error_code(e, asio::error::get_system_category()); };
  const Case cases[] = {
      {"ENFILE", sys(ENFILE), AcceptErrorAction::PauseThenRetry},
      {"EMFILE", sys(EMFILE), AcceptErrorAction::PauseThenRetry},
      {"ECONNABORTED", sys(ECONNABORTED), AcceptErrorAction::Retry},
      {"EPROTO", sys(EPROTO), AcceptErrorAction::Retry},
      {"ENETUNREACH", sys(ENETUNREACH), AcceptErrorAction::Retry},
      {"EBADF", sys(EBADF), AcceptErrorAction::Fatal},
      {"EINVAL", sys(EINVAL), AcceptErrorAction::Fatal},
      {"ENOMEM", sys(ENOMEM), AcceptErrorAction::Fatal},
      {"other category", std::make_error_code(std::errc::too_many_files_open),
       AcceptErrorAction::Fatal},
  };
  // Each failed expectation carries the case name, so a broken row is named in the output.
  for (const auto& c : cases) EXPECT_EQ(classify_accept_error(c.ec), c.want) << c.name;
}

// ---- the accept loop and the connection task with a stand-in SSH side ----

class ConnectionTest : public ::testing::Test {
 protected:
  // Limits of 60 ms let the identification and channel time-outs fire within one pump. Tests that
  // must outlive them raise identify_limit to 10 s.
  ConnectionTest() {
    fatal_ = std::make_shared<FatalErrorQueue>(io_, 1);
    options_.identify_limit = 60ms;
    options_.channel_limit = 60ms;
  }

  // Starts an accept loop on a fresh loopback listener; returns its port.
  unsigned short start_loop(ListenerKind kind = ListenerKind::Main) {
    // Port 0 lets the system pick a free port, which is read back before the acceptor is moved
    // into the loop.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    // The handler sets loop_ended_ whether the loop returned or threw; only the fatal-error test
    // looks at it.
    asio::co_spawn(
        io_,
        accept_loop(BoundListener{std::move(acceptor), kind}, state_, fatal_, loops_, options_),
        [this](std::exception_ptr) { loop_ended_ = true; });
    return port;
  }

  tcp::socket connect(unsigned short port) {
    tcp::socket s(io_);
    // A blocking connect works on the test thread while io_ is not running, because the listening
    // socket completes the handshake before accept is called.
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
  }

  // Whether the peer closed `s` without sending anything (given time to do so).
  bool closed_without_a_byte(tcp::socket& s) {
    std::optional<std::error_code> result;
    std::size_t got = 0;
    std::array<char, 16> buf;
    // The handler runs only while pump drives io_. If time runs out, result stays empty and the
    // check is false; eof with 0 bytes means the server closed without writing.
    s.async_read_some(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    pump(io_, [&] { return result.has_value(); });
    return result && *result == asio::error::eof && got == 0;
  }

  asio::io_context io_;
  // A single loop on io_, so every connection runs on the test thread and there is nothing to
  // spread.
  std::shared_ptr<Loops> loops_ =
      std::make_shared<Loops>(std::vector<asio::any_io_executor>{io_.get_executor()});
  std::shared_ptr<ServerState> state_ = make_state();
  std::shared_ptr<FatalErrorQueue> fatal_;
  ConnectionOptions options_;
  bool loop_ended_ = false;
};

// A stand-in SSH side that reads until its stream ends.
struct Recorder {
  int started = 0;
  int ended = 0;
  std::string key;
  bool no_delay = false;
  // Holds the error that ended read_until_end, which is eof both when the client closes and when
  // the server side closes the stream.
  std::error_code last_read;
};

// Discards whatever arrives and returns on the first read error; the buffer size only sets how
// much each read takes.
asio::awaitable<void> read_until_end(ThrottledStream& stream, Recorder& r) {
  std::array<char, 256> buf;
  for (;;) {
    auto res = co_await stream.read(asio::buffer(buf));
    if (res.ec) {
      r.last_read = res.ec;
      break;
    }
  }
}

TEST_F(ConnectionTest, AdmittedConnectionRunsSshAndGivesTheAdmissionBack) {
  Recorder rec;
  options_.identify_limit = 10s;
  options_.run_ssh = [&rec](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    rec.key = s.address_key;
    asio::ip::tcp::no_delay nd;
    // next_layer is the TCP socket, so this reads the no-delay option the connection task set
    // before calling run_ssh.
    s.stream.next_layer().get_option(nd);
    rec.no_delay = nd.value();
    co_await read_until_end(s.stream, rec);
    ++rec.ended;
  };
  const auto port = start_loop();
  // stderr is captured so the test can show that an ordinary close logs nothing.
  testing::internal::CaptureStderr();
  auto client = connect(port);
  const auto key = state_->address_key(ListenerKind::Main, make_address("127.0.0.1"));
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 1; }));
  EXPECT_EQ(rec.key, key);
  EXPECT_TRUE(rec.no_delay);
  EXPECT_EQ(count_of(*state_, key), 1u);

  client.close();
  ASSERT_TRUE(pump(io_, [&] { return state_->open_connections() == 0; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // an ordinary end is silent
  EXPECT_EQ(rec.ended, 1);
  EXPECT_EQ(rec.last_read, asio::error::eof);
  EXPECT_FALSE(has_entry(*state_, key));
}

TEST_F(ConnectionTest, OnionListenerCountsAgainstTheOnionCap) {
  Recorder rec;
  options_.identify_limit = 10s;
  options_.run_ssh = [&rec](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    rec.key = s.address_key;
    co_await read_until_end(s.stream, rec);
  };
  // With the onion cap at 1, the second connection on the onion listener is refused before run_ssh
  // and closed without a byte.
  state_->max_tcp_onion = 1;
  const auto port = start_loop(ListenerKind::Onion);
  auto first = connect(port);
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 1; }));
  EXPECT_EQ(rec.key, "onion");
  EXPECT_EQ(count_of(*state_, "onion"), 1u);
  auto second = connect(port);
  EXPECT_TRUE(closed_without_a_byte(second));
  EXPECT_EQ(rec.started, 1);
}

TEST_F(ConnectionTest, RefusedConnectionIsClosedAtOnceAndTheNextOneAdmittedLater) {
  Recorder rec;
  options_.identify_limit = 10s;
  options_.run_ssh = [&rec](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    co_await read_until_end(s.stream, rec);
  };
  state_->max_tcp_per_ip = 2;
  const auto port = start_loop();
  auto a = connect(port);
  auto b = connect(port);
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 2; }));
  auto c = connect(port);
  EXPECT_TRUE(closed_without_a_byte(c));
  EXPECT_EQ(state_->open_connections(), 2u);

  // Once a's slot comes back, d is admitted, so a refusal leaves no lasting block on the key.
  a.close();
  ASSERT_TRUE(pump(io_, [&] { return state_->open_connections() == 1; }));
  auto d = connect(port);
  EXPECT_TRUE(pump(io_, [&] { return rec.started == 3; }));
  EXPECT_EQ(state_->open_connections(), 2u);
}

TEST_F(ConnectionTest, NoIdentificationInTimeDropsTheConnection) {
  Recorder rec;
  // With the default identify_limit of 60 ms and no call to identified(), the connection task
  // closes the stream itself.
  options_.run_ssh = [&rec](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    co_await read_until_end(s.stream, rec);
    ++rec.ended;
  };
  const auto port = start_loop();
  auto client = connect(port);
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 1; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump(io_, [&] { return state_->open_connections() == 0; }));
  // A bound somewhat under the 60 ms limit shows the drop came from the time-out and not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ASSERT_TRUE(pump(io_, [&] { return rec.ended == 1; }));
  EXPECT_EQ(rec.last_read, asio::error::eof);  // the closed stream, not the client
  EXPECT_TRUE(closed_without_a_byte(client));
}

TEST_F(ConnectionTest, NoSessionChannelInTimeClosesTheStream) {
  Recorder rec;
  std::optional<std::error_code> write_error;
  options_.run_ssh = [&](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    // identified() ends the identify limit, but session_started stays false, so the 60 ms channel
    // limit closes the stream. The write that follows then fails with closed_error().
    s.identified();
    co_await read_until_end(s.stream, rec);
    const std::string bye = "bye";
    write_error = (co_await s.stream.write(asio::buffer(bye))).ec;
    ++rec.ended;
  };
  const auto port = start_loop();
  auto client = connect(port);
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 1; }));
  ASSERT_TRUE(pump(io_, [&] { return state_->open_connections() == 0; }));
  EXPECT_EQ(rec.ended, 1);
  EXPECT_EQ(rec.last_read, asio::error::eof);
  ASSERT_TRUE(write_error);
  EXPECT_EQ(*write_error, closed_error());
  EXPECT_TRUE(closed_without_a_byte(client));
}

TEST_F(ConnectionTest, SessionChannelInTimeKeepsTheConnectionWithoutFurtherLimit) {
  Recorder rec;
  options_.run_ssh = [&](ssh::SshStart s) -> asio::awaitable<void> {
    ++rec.started;
    s.identified();
    // Setting session_started before the channel limit lifts both limits. The 300 ms pump that
    // follows is five times either limit.
    s.session_started->store(true);
    co_await read_until_end(s.stream, rec);
    ++rec.ended;
  };
  const auto port = start_loop();
  auto client = connect(port);
  ASSERT_TRUE(pump(io_, [&] { return rec.started == 1; }));
  // Well past both limits the connection is still there.
  pump(
      io_, [] { return false; }, 300ms);
  EXPECT_EQ(rec.ended, 0);
  EXPECT_EQ(state_->open_connections(), 1u);

  client.close();
  ASSERT_TRUE(pump(io_, [&] { return state_->open_connections() == 0; }));
  EXPECT_EQ(rec.ended, 1);
}

TEST_F(ConnectionTest, FailedSshStartGivesTheAdmissionBackAtOnce) {
  int started = 0;
  options_.identify_limit = 10s;
  // The co_return makes the lambda a coroutine, so the throw surfaces when the connection task
  // awaits it. The task must still release the admission and close the socket.
  options_.run_ssh = [&](ssh::SshStart) -> asio::awaitable<void> {
    ++started;
    throw std::runtime_error("handshake failed");
    co_return;
  };
  const auto port = start_loop();
  testing::internal::CaptureStderr();
  auto client = connect(port);
  // All waits and the stderr read run before any assertion, so the capture is always ended even
  // when one check fails.
  const bool ran = pump(io_, [&] { return started == 1; });
  const bool released = pump(
      io_, [&] { return state_->open_connections() == 0; }, 500ms);
  const bool closed = closed_without_a_byte(client);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(released);
  EXPECT_TRUE(closed);
  // A bug, not an ordinary end: exactly one line says so.
  const auto head = log.find(" level=");
  ASSERT_NE(head, std::string::npos) << log;
  EXPECT_EQ(log.substr(head),
            " level=ERROR msg=\"connection task failed\" err=\"handshake failed\"\n");
}

TEST_F(ConnectionTest, FatalAcceptErrorIsSentOnTheQueueAndEndsTheLoop) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Closing the acceptor before the loop starts makes its first accept fail with bad_descriptor,
  // which the classification above treats as Fatal.
  acceptor.close();
  asio::co_spawn(io_, accept_loop(std::move(acceptor), ListenerKind::Main, state_, fatal_, loops_),
                 [this](std::exception_ptr) { loop_ended_ = true; });
  std::optional<std::string> text;
  // The message is "accept: " followed by the error text. The test waits for both that message and
  // the loop's end.
  fatal_->async_receive([&](std::error_code, std::string t) { text = std::move(t); });
  ASSERT_TRUE(pump(io_, [&] { return text.has_value() && loop_ended_; }));
  EXPECT_EQ(*text,
            "accept: " + asio::error::make_error_code(asio::error::bad_descriptor).message());
}

// ---- connections spread over the loops ----

// Two loops, each run by one thread as in the server; the listener is on loop 0.
TEST(AcceptOntoLoops, EachConnectionRunsOnTheLoopItWasAcceptedOnto) {
  // Work guards keep run() from returning on a loop that has no connection yet.
  asio::io_context loop0(1), loop1(1);
  auto keep0 = asio::make_work_guard(loop0);
  auto keep1 = asio::make_work_guard(loop1);
  auto loops = std::make_shared<Loops>(
      std::vector<asio::any_io_executor>{loop0.get_executor(), loop1.get_executor()});
  auto state = make_state();
  auto fatal = std::make_shared<FatalErrorQueue>(loop0, 1);

  struct Seen {
    std::thread::id thread;
    bool on_its_loop = false;  // the stream's executor runs on this very thread
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::thread::id thread0, thread1;
  ConnectionOptions options;
  options.identify_limit = 10s;
  options.run_ssh = [&](ssh::SshStart s) -> asio::awaitable<void> {
    const auto id = std::this_thread::get_id();
    {
      std::lock_guard lock(mu);
      const bool loop0_stream = s.stream.get_executor() == loop0.get_executor();
      // The two facts must agree: the coroutine runs on loop 0's thread exactly when its stream
      // uses loop 0's executor.
      seen.push_back({id, (id == thread0) == loop0_stream});
    }
    s.identified();  // on the connection's loop, as the bridge calls it
    Recorder rec;
    co_await read_until_end(s.stream, rec);
  };

  tcp::acceptor acceptor(loop0, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(loop0,
                 accept_loop(std::move(acceptor), ListenerKind::Main, state, fatal, loops, options),
                 asio::detached);
  std::thread t0([&] { loop0.run(); });
  std::thread t1([&] { loop1.run(); });
  {
    std::lock_guard lock(mu);  // read under the lock by the loops' threads
    thread0 = t0.get_id();
    thread1 = t1.get_id();
  }

  asio::io_context client_io;
  std::vector<tcp::socket> clients;
  // The clients' context is never run; only their blocking connects are used, so all the work is
  // on the server side.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(client_io);
    clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Polls with sleeps because the loops run on their own threads and the test thread cannot pump
  // them.
  const auto wait_until = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return done();
  };
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return seen.size() == 4;
  }));
  {
    std::lock_guard lock(mu);
    int on0 = 0, on1 = 0;
    for (const auto& s : seen) {
      EXPECT_TRUE(s.on_its_loop);
      on0 += s.thread == thread0;
      on1 += s.thread == thread1;
    }
    EXPECT_EQ(on0, 2);  // round-robin
    EXPECT_EQ(on1, 2);
  }
  clients.clear();  // the connections end on their own loops and give the admissions back
  EXPECT_TRUE(wait_until([&] { return state->open_connections() == 0; }));

  // Both loops are stopped before joining, since the accept loop's pending accept would otherwise
  // keep loop 0's run() from returning.
  keep0.reset();
  keep1.reset();
  loop0.stop();
  loop1.stop();
  t0.join();
  t1.join();
}

}  // namespace
}  // namespace kestro::server
