// serve's parts: the shutdown signal, binding of listen addresses, and serve's failure
// path when a listener cannot be bound.
#include "app/serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "app/listen.h"
#include "chat/hub.h"
#include "core/clock.h"
#include "core/fs.h"
#include "hub_test_util.h"
#include "server/bans.h"
#include "server/state.h"
#include "test_util.h"

namespace kestro::app {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context, with a time bound.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result = std::move(v);
    io.stop();  // tasks the coroutine left running do not keep the test waiting
  });
  io.run_for(10s);
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(result.has_value()) << "task did not finish in time";
  return result ? std::move(*result) : T{};
}

TEST(ShutdownSignal, WaitAfterSetReturnsAtOnce) {
  asio::io_context io;
  auto sig = std::make_shared<server::ShutdownSignal>();
  EXPECT_FALSE(sig->is_set());
  sig->set();
  sig->set();  // a second set changes nothing
  EXPECT_TRUE(sig->is_set());
  EXPECT_TRUE(run_bounded(io, [](auto s) -> asio::awaitable<bool> {
    co_await s->wait();
    co_return true;
  }(sig)));
}

TEST(ShutdownSignal, SetFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  auto sig = std::make_shared<server::ShutdownSignal>();
  std::atomic<int> woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [sig, &woken]() -> asio::awaitable<void> {
          co_await sig->wait();
          ++woken;
        },
        [](std::exception_ptr) {});
  }
  io.poll();  // every waiter is now suspended
  EXPECT_EQ(woken, 0);
  std::thread setter([sig] { sig->set(); });
  setter.join();
  io.run_for(5s);
  EXPECT_EQ(woken, 3);
}

TEST(ShutdownSignal, LosingWaitIsCancelledCleanly) {
  asio::io_context io;
  auto sig = std::make_shared<server::ShutdownSignal>();
  auto which = run_bounded(io, [](auto s) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (s->wait() || t.async_wait(asio::use_awaitable));
    co_return r.index();
  }(sig));
  EXPECT_EQ(which, 1u);  // the timer won
  EXPECT_FALSE(sig->is_set());
  sig->set();
  asio::io_context io2;
  EXPECT_TRUE(run_bounded(io2, [](auto s) -> asio::awaitable<bool> {
    co_await s->wait();
    co_return true;
  }(sig)));
}

// The bind result as text: "ok" with the bound address, or the error.
std::string bind_text(std::string addr) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  auto r = run_bounded(io, [](std::string a, asio::thread_pool& b) -> asio::awaitable<std::string> {
    BindResult r = co_await bind_listener(a, b);
    if (auto* err = std::get_if<std::string>(&r)) co_return "error: " + *err;
    co_return "ok " + std::get<tcp::acceptor>(r).local_endpoint().address().to_string();
  }(addr, blocking));
  blocking.join();
  return r;
}

TEST(BindListener, PortOnlyForm) {
  EXPECT_EQ(bind_text(":-1"), "error: bad port");
  EXPECT_EQ(bind_text(":abc"), "error: bad port");
  EXPECT_EQ(bind_text(":65536"), "error: bad port");
  EXPECT_EQ(bind_text(":+"), "error: bad port");
  EXPECT_EQ(bind_text(":1x"), "error: bad port");
}

TEST(BindListener, HostAndPortForms) {
  EXPECT_EQ(bind_text("127.0.0.1:0"), "ok 127.0.0.1");
  EXPECT_EQ(bind_text("127.0.0.1:+0"), "ok 127.0.0.1");  // not a literal: resolved
  EXPECT_EQ(bind_text("localhost:0").substr(0, 3), "ok ");
  EXPECT_TRUE(bind_text(":").starts_with("error: "));
  EXPECT_TRUE(bind_text("127.0.0.1").starts_with("error: "));
  EXPECT_TRUE(bind_text("127.0.0.1:70000").starts_with("error: "));
  EXPECT_TRUE(bind_text("no-such-host.invalid:1").starts_with("error: "));
}

TEST(BindListener, BracketedIpv6) {
  const std::string r = bind_text("[::1]:0");
  // Hosts without IPv6 refuse the bind; either way it is not resolved as a name.
  EXPECT_TRUE(r == "ok ::1" || r.starts_with("error: ")) << r;
}

TEST(BindListener, PortInUse) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(busy.local_endpoint().port());
  EXPECT_EQ(bind_text("127.0.0.1:" + port), "error: Address already in use");
}

// serve's loops: the test's one io_context.
std::shared_ptr<server::Loops> loops_of(asio::io_context& io) {
  return std::make_shared<server::Loops>(std::vector<asio::any_io_executor>{io.get_executor()});
}

// A host key path in a fresh directory, removed afterwards.
class ServeTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"kestro_serve_"};
  std::filesystem::path dir_ = tmp_.path();
  std::filesystem::path host_key_ = dir_ / "host_ed25519";
};

TEST_F(ServeTest, SetUpFailureEndsWithStatusOne) {
  std::filesystem::create_directories(dir_);
  server::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.host_key = dir_;  // a directory cannot be read as a key
  asio::io_context io;
  asio::thread_pool blocking(1);
  testing::internal::CaptureStderr();
  const int status =
      run_bounded(io, serve(config, "", config.addr, chat::Hub::make({}), blocking, loops_of(io)));
  const std::string err = testing::internal::GetCapturedStderr();
  blocking.join();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("level=ERROR msg=\"could not create server\" err="), std::string::npos) << err;
  EXPECT_EQ(err.find("KESTRO listening"), std::string::npos) << err;
}

TEST_F(ServeTest, SecondListenerOnABusyPortFails) {
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = std::to_string(busy.local_endpoint().port());
  server::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.alt_addrs = {"127.0.0.1:0", "127.0.0.1:" + port};
  config.host_key = host_key_;
  asio::thread_pool blocking(1);
  testing::internal::CaptureStderr();
  const int status =
      run_bounded(io, serve(config, "", config.addr, chat::Hub::make({}), blocking, loops_of(io)));
  const std::string err = testing::internal::GetCapturedStderr();
  io.stop();
  blocking.join();
  EXPECT_EQ(status, 1);
  const auto listening = err.find("msg=\"KESTRO listening\" addr=127.0.0.1:0 version=0.12.3\n");
  const auto alt = err.find("msg=\"alternate listener\" addr=127.0.0.1:0\n");
  const auto fail =
      err.find("level=ERROR msg=\"server error\" err=\"alternate listener 127.0.0.1:" + port +
               ": Address already in use\"\n");
  EXPECT_NE(listening, std::string::npos) << err;
  EXPECT_NE(alt, std::string::npos) << err;
  EXPECT_NE(fail, std::string::npos) << err;
  EXPECT_LT(listening, alt);
  EXPECT_LT(alt, fail);
}

// ---- The orderly stop ----

// A hub whose ban version a test can raise: a ban that ends, then a sweep.
struct StopFixture {
  core::ManualClock clock;
  std::shared_ptr<chat::Hub> hub = chat::Hub::make(chat::ChatConfig{}, clock);
  std::shared_ptr<const server::ServerState> state = std::make_shared<server::ServerState>();
  std::shared_ptr<BanSaverHandle> saver = std::make_shared<BanSaverHandle>();

  // Leaves the running ban "cc" and a raised ban version.
  void change_bans() {
    hub->load_bans({{"cc", clock.utc_now() + std::chrono::hours(1)}});
    hub->load_bans({{"aa", clock.utc_now() + std::chrono::minutes(1)}});
    clock.advance(std::chrono::minutes(2));
    hub->sweep();
  }
};

TEST(StopInOrder, LastSaveIsOrderedOnlyOnceTheHubIsDown) {
  StopFixture f;
  auto connected = f.hub->connect("k", false);
  ASSERT_TRUE(std::holds_alternative<chat::SessionHandle>(connected));
  auto& session = std::get<chat::SessionHandle>(connected);
  // The farewell is stored inside Hub::shutdown: the order must not have come yet.
  std::optional<bool> ordered_at_farewell;
  session.control.set_waker([&] { ordered_at_farewell = f.saver->last_save->is_set(); });

  asio::io_context io;
  // A stand-in for the saver, ending only when ordered to save.
  std::optional<std::uint64_t> online_at_order;
  asio::co_spawn(
      io,
      [](StopFixture& f, std::optional<std::uint64_t>& online) -> asio::awaitable<void> {
        co_await f.saver->last_save->wait();
        online = f.hub->health_counts().online;
        ban_saver_ended(*f.saver, nullptr, true);
      }(f, online_at_order),
      [](std::exception_ptr) {});
  io.poll();
  EXPECT_FALSE(online_at_order);

  testing::internal::CaptureStderr();
  const int status = run_bounded(io, stop_in_order(f.hub, f.state, f.saver));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ordered_at_farewell, std::optional<bool>(false));
  EXPECT_EQ(online_at_order, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(err.ends_with(" level=INFO msg=stopped\n")) << err;
}

// With the real saver: a ban changed just before the stop is in the file; a last save
// that fails ends with status 1, after "stopped".
TEST_F(ServeTest, LastSaveDecidesTheStatus) {
  const struct {
    const char* name;
    bool blocked;  // a file where the ban file's directory should be
    int status;
  } cases[] = {{"saved", false, 0}, {"not writable", true, 1}};
  for (const auto& c : cases) {
    StopFixture f;
    const auto dir = dir_ / c.name;
    if (c.blocked) {
      std::filesystem::create_directories(dir_);
      ASSERT_FALSE(core::write_atomic(dir, "in the way"));
    }
    const auto path = dir / "bans.json";
    asio::io_context io;
    asio::thread_pool blocking(1);
    asio::co_spawn(
        io,
        server::run_ban_saver(path, f.hub, f.saver->last_save, blocking.get_executor(),
                              std::chrono::hours(1)),
        [saver = f.saver](std::exception_ptr e, bool saved) { ban_saver_ended(*saver, e, saved); });
    io.poll();  // the first tick: nothing changed yet
    f.change_bans();

    testing::internal::CaptureStderr();
    const int status = run_bounded(io, stop_in_order(f.hub, f.state, f.saver));
    const std::string err = testing::internal::GetCapturedStderr();
    blocking.join();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_TRUE(err.ends_with(" level=INFO msg=stopped\n")) << c.name << "\n" << err;
    const auto failed = err.find("level=ERROR msg=\"saving bans failed\" err=");
    EXPECT_EQ(failed != std::string::npos, c.blocked) << c.name << "\n" << err;
    if (!c.blocked) {
      std::string text;
      EXPECT_FALSE(core::read_file(path, text)) << c.name;
      EXPECT_NE(text.find("\n    \"cc\": \""), std::string::npos) << c.name << "\n" << text;
    }
  }
}

// Lists asked for just before a stop: their sessions are gone when the pool reaches them,
// so none is built ahead of the last save, whatever was freed goes on the pool, and the
// save holds the ban lifted before the signal.
TEST_F(ServeTest, ListsQueuedForGoneSessionsDoNotHoldUpTheLastSave) {
  StopFixture f;
  const auto path = dir_ / "bans.json";
  const auto ban_key = [](int i) {
    char k[25];  // the id /unban takes is the first 8 digits
    std::snprintf(k, sizeof k, "%08x%016x", i, 0);
    return std::string(k);
  };
  std::map<std::string, core::UtcTime> bans;
  for (int i = 1; i <= 1000; ++i) bans.emplace(ban_key(i), f.clock.utc_now() + 1h);
  f.hub->load_bans(std::move(bans));

  asio::io_context io;
  asio::thread_pool blocking(1);
  f.hub->set_offload([&](std::function<void()> job) { asio::post(blocking, std::move(job)); });
  asio::co_spawn(
      io,
      server::run_ban_saver(path, f.hub, f.saver->last_save, blocking.get_executor(),
                            std::chrono::hours(1)),
      [saver = f.saver](std::exception_ptr e, bool saved) { ban_saver_ended(*saver, e, saved); });
  io.poll();

  auto connected = f.hub->connect("k", true);
  ASSERT_TRUE(std::holds_alternative<chat::SessionHandle>(connected));
  auto& admin = std::get<chat::SessionHandle>(connected);
  // The pool waits for the hub to go down (the farewell is stored inside Hub::shutdown),
  // so every job below is still queued then, as it would be behind a long list.
  std::promise<void> hub_down;
  std::once_flag down_once;
  admin.control.set_waker([&] { std::call_once(down_once, [&] { hub_down.set_value(); }); });
  asio::post(blocking, [down = hub_down.get_future()] { down.wait(); });

  std::atomic<int> built{0};
  std::atomic<std::thread::id> freed_on{};
  for (int i = 0; i < 50; ++i) {
    f.hub->input(admin.id, "/bans");
    // A list of the test's own, which tells whether it was built and where it was freed.
    std::shared_ptr<void> held(nullptr, [&](void*) { freed_on = std::this_thread::get_id(); });
    chat::HubTestPeer::run_deferred(*f.hub, admin.id,
                                    [&built, held]() -> std::optional<chat::Message> {
                                      ++built;
                                      return std::nullopt;
                                    });
  }
  f.hub->input(admin.id, "/unban " + ban_key(7).substr(0, 8));

  testing::internal::CaptureStderr();
  const int status = run_bounded(io, stop_in_order(f.hub, f.state, f.saver));
  const std::string err = testing::internal::GetCapturedStderr();
  f.hub->set_offload(nullptr);
  blocking.join();
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(built, 0);
  EXPECT_NE(freed_on.load(), std::this_thread::get_id());
  EXPECT_NE(freed_on.load(), std::thread::id());
  std::string text;
  ASSERT_FALSE(core::read_file(path, text));
  EXPECT_EQ(text.find(ban_key(7)), std::string::npos) << text;
  EXPECT_NE(text.find("\n    \"" + ban_key(8) + "\": \""), std::string::npos) << text;
}

TEST(StopInOrder, SaverThatThrewIsLoggedAndEndsWithStatusOne) {
  StopFixture f;
  testing::internal::CaptureStderr();
  ban_saver_ended(*f.saver, std::make_exception_ptr(std::runtime_error("out of memory")), true);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.ends_with(" level=ERROR msg=\"ban saver failed\" err=\"out of memory\"\n"))
      << logged;
  EXPECT_TRUE(f.saver->ended->is_set());

  asio::io_context io;
  testing::internal::CaptureStderr();
  const int status = run_bounded(io, stop_in_order(f.hub, f.state, f.saver));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.ends_with(" level=INFO msg=stopped\n")) << err;
}

TEST(StopInOrder, WithoutBanFileEndsWithStatusZero) {
  StopFixture f;
  asio::io_context io;
  testing::internal::CaptureStderr();
  const int status = run_bounded(io, stop_in_order(f.hub, f.state, nullptr));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kestro::app
