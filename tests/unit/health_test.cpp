// The health endpoint: which requests get the counts, the exact answers, when the request
// reader stops, one connection's life over a real loopback socket, and the connection cap.
#include "app/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace kestro::app {
namespace {

using asio::ip::tcp;

TEST(HealthRequest, WhichRequestsGetTheCounts) {
  for (auto yes : {"GET /healthz ", "GET /healthz HTTP/1.1\r\n\r\n", "GET /healthz?x=1 HTTP/1.0"}) {
    EXPECT_TRUE(is_health_request(yes)) << yes;
  }
  for (auto no : {"", "GET /healthz", "HEAD /healthz ", "get /healthz ", "GET /healthz/ ",
                  "GET /HEALTHZ ", "GET  /healthz ", "POST /healthz "}) {
    EXPECT_FALSE(is_health_request(no)) << no;
  }
}

TEST(HealthResponse, OkBody) {
  chat::HealthCounts c;
  c.online = 3;
  c.rooms = 5;
  c.private_rooms = 1;
  c.uptime_seconds = 42;
  const std::string body =
      "{\"online\":3,\"private_rooms\":1,\"rooms\":5,\"status\":\"ok\",\"uptime_seconds\":42,"
      "\"version\":\"0.12.3\"}\n";
  EXPECT_EQ(health_ok_response(c),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(HealthResponse, NotFound) {
  EXPECT_EQ(health_not_found_response(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
            "Connection: close\r\n\r\n404 page not found\n");
}

// One read of `chunk` into the request, as much as fits; "" is end of input.
bool feed(HealthRequest& req, std::string_view chunk) {
  const std::size_t n = std::min(chunk.size(), req.space().size());
  std::memcpy(req.space().data(), chunk.data(), n);
  return req.advance(n);
}

TEST(HealthRequest, WhenReadingStops) {
  const std::string full(kHealthRequestLimit, 'a');
  const struct {
    const char* name;
    std::vector<std::string_view> reads;  // the last one is the read that ends it
    std::size_t received;
  } cases[] = {
      {"blank line in one read", {"GET / HTTP/1.1\r\n\r\nrest"}, 22},
      {"blank line over two reads", {"GET / HTTP/1.1\r\n\r", "\n"}, 18},
      {"blank line split in the middle", {"GET /\r\n", "\r\n"}, 9},
      {"blank line over four reads", {"\r", "\n", "\r", "\n"}, 4},
      {"bare LFs do not end it", {"GET /\n\n", "\r\n\n", ""}, 10},
      {"end of input at once", {""}, 0},
      {"full buffer in one read", {full}, kHealthRequestLimit},
      {"full buffer over two reads",
       {std::string_view(full).substr(0, 4000), full},
       kHealthRequestLimit},
  };
  for (const auto& c : cases) {
    HealthRequest req;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(feed(req, c.reads[i]), i + 1 == c.reads.size()) << c.name << " read " << i;
    }
    EXPECT_EQ(req.received().size(), c.received) << c.name;
  }
}

// One health connection served on a loopback port by a runtime thread of its own.
class HealthConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
  }

  // Accepts one connection and answers it with the given read limit.
  void serve_one(std::chrono::steady_clock::duration limit) {
    asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<void> {
          auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
          co_await health_connection(std::move(socket), hub_, limit);
        },
        [this](std::exception_ptr) { done_.set_value(); });
    runner_ = std::thread([this] { io_.run(); });
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(acceptor_.local_endpoint());
    return s;
  }

  // Everything the server sends until it closes.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  std::shared_ptr<chat::Hub> hub_ = chat::Hub::make(chat::ChatConfig{});
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  std::promise<void> done_;
  std::thread runner_;
};

TEST_F(HealthConnectionTest, CountsOfAFreshHub) {
  serve_one(std::chrono::seconds(5));
  auto s = connect();
  asio::write(s, asio::buffer(std::string_view("GET /healthz?full HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string got = read_all(s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  const std::string prefix =
      "{\"online\":0,\"private_rooms\":0,\"rooms\":5,\"status\":\"ok\",\"uptime_seconds\":";
  EXPECT_NE(got.find("\r\n\r\n" + prefix), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(",\"version\":\"0.12.3\"}\n")) << got;
}

TEST_F(HealthConnectionTest, HalfCloseIsAnsweredAtOnce) {
  serve_one(std::chrono::seconds(5));
  auto s = connect();
  asio::write(s, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\n")));
  s.shutdown(tcp::socket::shutdown_send);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = read_all(s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(HealthConnectionTest, NothingSentGives404) {
  serve_one(std::chrono::seconds(5));
  auto s = connect();
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(s), health_not_found_response());
}

TEST_F(HealthConnectionTest, OtherPathGives404) {
  serve_one(std::chrono::seconds(5));
  auto s = connect();
  asio::write(s, asio::buffer(std::string_view("GET /healthz/ HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(read_all(s), health_not_found_response());
}

TEST_F(HealthConnectionTest, OversizedRequestIsAnsweredFromItsStart) {
  serve_one(std::chrono::seconds(5));
  auto s = connect();
  std::string req = "GET /healthz HTTP/1.1\r\nX: ";
  req.resize(kHealthRequestLimit, 'a');  // no blank line: the full buffer ends the read
  asio::write(s, asio::buffer(req));
  EXPECT_TRUE(read_all(s).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HealthConnectionTest, UnfinishedRequestIsClosedUnanswered) {
  serve_one(std::chrono::milliseconds(200));
  auto s = connect();
  asio::write(s, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\n")));
  EXPECT_EQ(read_all(s), "");
}

// The accept loop on a loopback port, run by a thread of its own.
class HealthEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = acceptor.local_endpoint();
    asio::co_spawn(io_, serve_health(std::move(acceptor), hub_, shutdown_), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    shutdown_->set();
    runner_.join();  // returns once the test's clients are gone
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(endpoint_);
    return s;
  }

  // Sends a health request and returns everything received until the server closes.
  std::string ask() {
    auto s = connect();
    std::error_code ec;
    asio::write(s, asio::buffer(std::string_view("GET /healthz HTTP/1.1\r\n\r\n")), ec);
    std::string out;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  std::shared_ptr<chat::Hub> hub_ = chat::Hub::make(chat::ChatConfig{});
  std::shared_ptr<server::ShutdownSignal> shutdown_ = std::make_shared<server::ShutdownSignal>();
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::endpoint endpoint_;
  std::thread runner_;
};

TEST_F(HealthEndpointTest, ConnectionsPastTheCapAreClosedAtOnce) {
  // Silent clients: each holds its place for the whole read limit.
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kHealthConnectionLimit; ++i) held.push_back(connect());

  auto extra = connect();
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  std::error_code ec;
  asio::read(extra, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "");
  // Served, it would have been closed only when the read limit ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHealthReadLimit / 2);

  // One place comes free once the server has closed that connection; until then a new
  // connection may still be turned away.
  held.front().close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) answer = ask();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

}  // namespace
}  // namespace kestro::app
