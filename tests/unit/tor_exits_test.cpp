// Tests for the Tor exit list: the document parser, the download against a local HTTP
// server on 127.0.0.1, and the refresher with fake downloads.
#include "server/tor_exits.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/exit_list.h"
#include "server/shutdown.h"

namespace kestro::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;

// make_address throws on text that isn't an address, so a mistyped expected value fails loudly
// instead of comparing against some default address.
asio::ip::address addr(const char* text) { return make_address(text); }

// "10.0.x.y" lines for n distinct addresses.
std::string list_of(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    // Index i gives third octet i/256 and fourth octet i%256. For example, i = 300 gives 1 and 44.
    // Lines stay distinct up to 65536 entries, and two calls with overlapping n repeat the same
    // leading lines.
    text += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  }
  return text;
}

// Built through the parser itself, so its size equals n only because every generated line is
// distinct and accepted.
ExitSet set_of(std::size_t n) { return parse_exit_list(list_of(n)); }

// ---------------------------------------------------------------------------------------
// Parsing

TEST(ParseExitList, ValidListWithCommentsBlanksAndCrLf) {
  // One document that mixes every skip rule at once: a comment line and an indented one, CRLF
  // endings, blank and space-only lines, tabs and spaces around an address, and a final line
  // without a newline.
  const auto set = parse_exit_list(
      "# Tor bulk exit list\r\n"
      "\r\n"
      "192.0.2.1\r\n"
      "  198.51.100.2\t\r\n"
      "\xE2\x80\x83"
      "203.0.113.3"
      "\xC2\xA0\n"  // em space and no-break space trimmed
      "   \n"
      "  # indented comment\n"
      "2001:db8::1\n"
      "203.0.113.4");  // last line without a newline
  // Exactly five entries means that no comment, blank line or white space produced an entry of its
  // own.
  EXPECT_EQ(set, (ExitSet{addr("192.0.2.1"), addr("198.51.100.2"), addr("203.0.113.3"),
                          addr("2001:db8::1"), addr("203.0.113.4")}));
}

TEST(ParseExitList, EmptyDocument) {
  EXPECT_TRUE(parse_exit_list("").empty());
  // A document holding only line breaks and a comment gives an empty set, not an error.
  EXPECT_TRUE(parse_exit_list("\n\r\n# nothing\n").empty());
}

TEST(ParseExitList, AddsToTheGivenSet) {
  ExitSet set{addr("192.0.2.9")};
  // The two-argument form merges into the existing set instead of clearing it, so the earlier
  // entry survives.
  parse_exit_list("192.0.2.1\n", set);
  EXPECT_EQ(set, (ExitSet{addr("192.0.2.9"), addr("192.0.2.1")}));
}

// One table row. name becomes the test's suffix, and line is parsed on its own as a whole
// document.
struct LineCase {
  const char* name;
  const char* line;
  const char* want;  // the stored address, or nullptr when the line is skipped
};

class ParseExitLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseExitLine, OneLine) {
  const auto& c = GetParam();
  // Each line is parsed without a trailing newline, so every row also goes through the last-line
  // path.
  const auto set = parse_exit_list(c.line);
  if (c.want == nullptr) {
    EXPECT_TRUE(set.empty()) << c.line;
  } else {
    EXPECT_EQ(set, ExitSet{addr(c.want)}) << c.line;
  }
}

// The rows show a strict syntax: one bare address per line, IPv6 stored in canonical form, and
// IPv4-mapped IPv6 folded to IPv4. Ports, prefixes, zones, brackets, leading zeros, hex or signed
// octets, trailing words and trailing comments each drop the whole line.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseExitLine,
    ::testing::Values(
        LineCase{"ipv4", "198.51.100.7", "198.51.100.7"},
        LineCase{"ipv4_zero", "0.0.0.0", "0.0.0.0"},
        LineCase{"ipv6_full", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        LineCase{"ipv6_compressed", "2001:db8::1", "2001:db8::1"},
        LineCase{"ipv6_upper", "2001:DB8::A", "2001:db8::a"},
        LineCase{"ipv6_loopback", "::1", "::1"},
        LineCase{"ipv6_ipv4_tail", "64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        LineCase{"mapped_stored_as_ipv4", "::ffff:198.51.100.7", "198.51.100.7"},
        LineCase{"mapped_hex_form", "::ffff:c633:6407", "198.51.100.7"},
        LineCase{"mapped_padded", "  ::FFFF:198.51.100.7 \r", "198.51.100.7"},
        LineCase{"trailing_text", "198.51.100.7 exit", nullptr},
        LineCase{"two_addresses", "198.51.100.7 198.51.100.8", nullptr},
        LineCase{"trailing_comment", "198.51.100.7 # exit", nullptr},
        LineCase{"ExitAddress_record", "ExitAddress 198.51.100.7 2026-01-01 00:00:00", nullptr},
        LineCase{"ipv4_with_port", "198.51.100.7:9001", nullptr},
        LineCase{"ipv4_prefix", "198.51.100.0/24", nullptr},
        LineCase{"ipv4_short", "198.51.100", nullptr},
        LineCase{"ipv4_octet_too_big", "198.51.100.256", nullptr},
        LineCase{"ipv4_leading_zero", "198.051.100.7", nullptr},
        LineCase{"ipv4_hex", "0xc6.51.100.7", nullptr},
        LineCase{"ipv4_sign", "+198.51.100.7", nullptr},
        LineCase{"ipv6_brackets", "[2001:db8::1]", nullptr},
        LineCase{"ipv6_zone", "fe80::1%eth0", nullptr},
        LineCase{"ipv6_numeric_zone", "fe80::1%1", nullptr},
        LineCase{"ipv6_prefix", "2001:db8::/32", nullptr},
        LineCase{"ipv6_two_gaps", "2001::db8::1", nullptr},
        LineCase{"ipv6_too_many_groups", "1:2:3:4:5:6:7:8:9", nullptr},
        LineCase{"ipv6_group_too_long", "2001:db8::12345", nullptr},
        LineCase{"hostname", "exit.example", nullptr}, LineCase{"garbage", "<html>", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseExitList, EmbeddedNulSkipsTheLine) {
  // A C string would stop at the NUL and read a clean address.
  using namespace std::string_view_literals;
  // The NUL makes the line ill-formed, so the whole line is dropped and is not cut short at the
  // NUL.
  EXPECT_TRUE(parse_exit_list("198.51.100.7\0garbage\n"sv).empty());
  // Only the line holding the NUL is lost; parsing goes on with the next line.
  EXPECT_EQ(parse_exit_list("198.51.100.7\0\n198.51.100.8\n"sv), ExitSet{addr("198.51.100.8")});
}

TEST(ParseExitList, DuplicatesCountOnce) {
  // Six lines but only two distinct addresses: the plain, mapped and indented IPv4 forms collapse
  // into one entry, and the two IPv6 spellings compare equal once parsed.
  const auto set = parse_exit_list(
      "198.51.100.7\n198.51.100.7\n::ffff:198.51.100.7\n  198.51.100.7\n"
      "2001:db8::1\n2001:DB8:0:0::1\n");
  EXPECT_EQ(set.size(), 2u);
}

TEST(ParseExitList, IllFormedBytesAreNotWhiteSpace) {
  // A byte that isn't well-formed UTF-8 is not trimmed as space, so it stays in front of the
  // address and the line fails.
  EXPECT_TRUE(parse_exit_list("\xFF"
                              "198.51.100.7\n")
                  .empty());
  // On a line of its own, the bad byte costs only that line.
  EXPECT_EQ(parse_exit_list("\xFF\n198.51.100.8\n"), ExitSet{addr("198.51.100.8")});
}

// ---------------------------------------------------------------------------------------
// A tiny HTTP server on 127.0.0.1 that answers every request with one canned response
// and records the request heads. With `hang` it reads the request and never answers.

class LocalHttp {
 public:
  // Binding to port 0 lets the system pick a free port, which url() reads back. The accept loop is
  // spawned before the thread starts, and every coroutine then runs on that one thread.
  explicit LocalHttp(std::string response, bool hang = false)
      : response_(std::move(response)),
        hang_(hang),
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalHttp() {
    // stop() abandons the accept loop and any hanging serve without finishing them. The join has
    // to finish before the members are destroyed, because the thread still uses them.
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/torbulkexitlist") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Returns a copy under the lock, because serve appends on the server thread while tests read on
  // their own thread.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An error, such as the acceptor being closed, ends the loop. Each connection gets its own
      // coroutine, so a hanging one never blocks the next accept.
      auto [ec, socket] =
          co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Errors come back as values instead of exceptions, so each step can check them or ignore
    // them.
    constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
    std::string head;
    // Reads up to the blank line that ends the head, with the head limited to 65536 bytes. n
    // counts through that blank line, so any body bytes read past it are cut off by the substr.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 65536),
                                                   "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, n));
    }
    if (hang_) {
      // Holds the connection until the server is destroyed.
      asio::steady_timer forever(io_, std::chrono::hours(1));
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
    // The same canned bytes go back whatever was asked. Shutting down both directions then marks
    // the end of a response that has no Content-Length.
    co_await asio::async_write(socket, asio::buffer(response_), kNoThrow);
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::string response_;
  bool hang_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string ok_response(const std::string& body, bool with_length = true) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  // Without the length, the client can find the end of the body only when the server closes the
  // connection.
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

ExitListSource local(const LocalHttp& server) {
  ExitListSource s;
  s.url = server.url();
  // Five seconds bounds a broken test without slowing down normal runs.
  s.timeout = 5s;
  return s;
}

// ---------------------------------------------------------------------------------------
// Downloading

TEST(FetchExitList, ParsesTheBodyAndSendsOurUserAgent) {
  LocalHttp server(ok_response("# list\n198.51.100.7\n::ffff:198.51.100.8\n2001:db8::1\n"));
  const auto r = fetch_exit_list(local(server));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), (ExitSet{addr("198.51.100.7"), addr("198.51.100.8"), addr("2001:db8::1")}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request target is the path taken from the source URL, sent as HTTP/1.1.
  EXPECT_TRUE(requests[0].starts_with("GET /torbulkexitlist HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nUser-Agent: kestro\r\n"), std::string::npos) << requests[0];
}

TEST(FetchExitList, BodyWithoutLengthIsReadToTheEnd) {
  // 150 lines with no length header must all be read until the connection ends.
  LocalHttp server(ok_response(list_of(150), false));
  const auto r = fetch_exit_list(local(server));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().size(), 150u);
}

TEST(FetchExitList, BodyAtTheCapIsAccepted) {
  const std::string body = list_of(10);
  LocalHttp server(ok_response(body, false));
  auto source = local(server);
  // The cap is set to exactly the body size. Equality passes, so only a body longer than max_body
  // is refused.
  source.max_body = body.size();
  const auto r = fetch_exit_list(source);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().size(), 10u);
}

TEST(FetchExitList, BodyOverTheCapFails) {
  // The real cap, announced by a length: refused before the body is read.
  const std::string big(kMaxExitListBody + 1, '#');
  {
    LocalHttp server(ok_response(big, true));
    const auto r = fetch_exit_list(local(server));
    ASSERT_FALSE(r);
    // The text carries the value of kMaxExitListBody.
    EXPECT_EQ(r.error(), "response body exceeds 4194304 bytes");
  }
  // No length: the body is cut off as it arrives.
  {
    LocalHttp server(ok_response(big, false));
    const auto r = fetch_exit_list(local(server));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "response body exceeds 4194304 bytes");
  }
}

TEST(FetchExitList, ErrorStatusFails) {
  // Any status other than success fails, even when the response has a body.
  LocalHttp server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
  const auto r = fetch_exit_list(local(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP status 404");
}

TEST(FetchExitList, BodyNotUtf8Fails) {
  // One ill-formed line rejects the whole download, unlike parse_exit_list, which would drop only
  // that line.
  LocalHttp server(ok_response("198.51.100.7\n\xC0\xAF\n"));
  const auto r = fetch_exit_list(local(server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response body is not valid UTF-8");
}

TEST(FetchExitList, TimeOutFails) {
  LocalHttp server("", true);
  auto source = local(server);
  // The hanging server never answers, so only this 200 ms limit can end the call.
  source.timeout = 200ms;
  const auto r = fetch_exit_list(source);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST(FetchExitList, ConnectionRefusedFails) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    // Binding port 0 and then closing the acceptor gives a port that was free a moment ago and now
    // has no listener.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }  // closed again: nothing listens there now
  ExitListSource source;
  source.url = "http://127.0.0.1:" + std::to_string(port) + "/torbulkexitlist";
  source.timeout = 5s;
  const auto r = fetch_exit_list(source);
  ASSERT_FALSE(r);
  // Only the phrase is checked, because the rest of the error text may vary.
  EXPECT_NE(r.error().find("Couldn't connect to server"), std::string::npos) << r.error();
}

TEST(FetchExitList, FollowsRedirectWithinTheScheme) {
  LocalHttp target(ok_response(list_of(3)));
  // The redirect points at the second server's full URL. The target seeing exactly one request
  // shows that the redirect was followed once.
  LocalHttp server("HTTP/1.1 302 Found\r\nLocation: " + target.url() +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto r = fetch_exit_list(local(server));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().size(), 3u);
  EXPECT_EQ(target.requests().size(), 1u);
}

TEST(FetchExitList, RedirectToAnotherSchemeFails) {
  // Nothing but the source's own scheme: never a local file.
  LocalHttp server(
      "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  const auto r = fetch_exit_list(local(server));
  ASSERT_FALSE(r);
  // The error names the scheme that was refused.
  EXPECT_NE(r.error().find("\"file\" not supported"), std::string::npos) << r.error();
}

// ---------------------------------------------------------------------------------------
// The refresher, with fake downloads and no network

class Refresher : public ::testing::Test {
 protected:
  // Runs the refresher on `io_` with `fetch` until it ends (or 5 s pass); returns the
  // captured standard error.
  std::string run(ExitListFetch fetch,
                  std::chrono::steady_clock::duration period = kExitListPeriod) {
    ::testing::internal::CaptureStderr();
    // The completion handler runs on io_ and sets ended_. An exception escaping the coroutine
    // fails EXPECT_FALSE instead of being lost.
    asio::co_spawn(
        io_,
        run_exit_list_refresher(exits_, shutdown_, pool_.get_executor(), std::move(fetch), period),
        [this](std::exception_ptr e) {
          EXPECT_FALSE(e);
          ended_ = true;
        });
    // run_for in 10 ms slices lets the loop check ended_ between slices, and the deadline ends a
    // refresher that would otherwise never finish.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
    return ::testing::internal::GetCapturedStderr();
  }

  // A fetch that gives `result` and sets the shutdown signal, so the refresher handles
  // this one attempt and then ends.
  ExitListFetch once(Result<ExitSet> result) {
    // The result is captured by value and returned on every call. The lambda runs on the pool
    // thread, which is why calls_ is atomic.
    return [this, result] {
      ++calls_;
      fetch_thread_ = std::this_thread::get_id();
      // Setting shutdown inside the fetch means the refresher sees it as soon as this attempt is
      // handled.
      shutdown_->set();
      return result;
    };
  }

  asio::io_context io_;
  // A single pool thread, separate from the thread driving io_, where the fetch is expected to
  // run.
  asio::thread_pool pool_{1};
  std::shared_ptr<ExitList> exits_ = std::make_shared<ExitList>();
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  bool ended_ = false;
  std::atomic<int> calls_{0};
  std::thread::id fetch_thread_;
};

TEST_F(Refresher, HundredAddressesReplaceTheList) {
  // 100 addresses is enough to replace the list, and the log line carries the count.
  const std::string err = run(once(Result<ExitSet>::ok(set_of(100))));
  ASSERT_TRUE(ended_);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(exits_->size(), 100u);
  EXPECT_TRUE(exits_->contains(addr("10.0.0.99")));
  EXPECT_NE(err.find(" level=INFO msg=\"tor exit list updated\" count=100\n"), std::string::npos)
      << err;
}

TEST_F(Refresher, DownloadRunsOnTheBlockingPool) {
  run(once(Result<ExitSet>::ok(set_of(100))));
  ASSERT_TRUE(ended_);
  // The fetch ran on a thread other than the one driving io_.
  EXPECT_NE(fetch_thread_, std::this_thread::get_id());
}

TEST_F(Refresher, NinetyNineAddressesKeepTheOldList) {
  // The list is preloaded with 150 entries so that a rejected result can be told apart from a
  // replacement.
  exits_->replace(set_of(150));
  ExitSet short_list = set_of(99);
  const std::string err = run(once(Result<ExitSet>::ok(short_list)));
  ASSERT_TRUE(ended_);
  EXPECT_EQ(exits_->size(), 150u);
  EXPECT_TRUE(exits_->contains(addr("10.0.0.149")));
  EXPECT_NE(err.find(" level=WARN msg=\"tor exit list: too short, ignored\" count=99\n"),
            std::string::npos)
      << err;
}

TEST_F(Refresher, ShortListBeforeAnyDownloadLeavesItEmpty) {
  // 99 distinct addresses written as more lines still count 99.
  const std::string doc = list_of(99) + list_of(20);
  run(once(Result<ExitSet>::ok(parse_exit_list(doc))));
  ASSERT_TRUE(ended_);
  // With no earlier list, a short result leaves the list empty instead of installing the 99
  // entries.
  EXPECT_EQ(exits_->size(), 0u);
  EXPECT_FALSE(exits_->contains(addr("10.0.0.1")));
}

TEST_F(Refresher, FetchFailureKeepsTheOldListAndWarns) {
  exits_->replace(set_of(150));
  const std::string err = run(once(Result<ExitSet>::fail("Timeout was reached: too slow")));
  ASSERT_TRUE(ended_);
  EXPECT_EQ(exits_->size(), 150u);
  // The error value is quoted because it contains spaces. In RepeatsAfterThePeriodUntilShutdown,
  // the single word down is logged without quotes.
  EXPECT_NE(err.find(" level=WARN msg=\"tor exit list: fetch failed\" err=\"Timeout was reached: "
                     "too slow\"\n"),
            std::string::npos)
      << err;
}

TEST_F(Refresher, ThrowingFetchLogsNothingAndKeepsTheList) {
  exits_->replace(set_of(150));
  // The exception is swallowed: run's handler sees no exception, nothing is logged, and the list
  // stays as it was.
  const std::string err = run([this]() -> Result<ExitSet> {
    shutdown_->set();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(ended_);
  EXPECT_EQ(exits_->size(), 150u);
  EXPECT_EQ(err, "");
}

TEST_F(Refresher, RealDownloadFromLocalServer) {
  LocalHttp server(ok_response("# exits\n" + list_of(120)));
  const ExitListSource source = local(server);
  // The real download runs inside the refresher, so the local server is reached from the pool
  // thread.
  const std::string err = run([this, source] {
    auto r = fetch_exit_list(source);
    shutdown_->set();
    return r;
  });
  ASSERT_TRUE(ended_);
  EXPECT_EQ(exits_->size(), 120u);
  EXPECT_NE(err.find("msg=\"tor exit list updated\" count=120\n"), std::string::npos) << err;
}

TEST_F(Refresher, RepeatsAfterThePeriodUntilShutdown) {
  // Each attempt's result counts on its own: a later failure keeps the earlier list.
  const std::string err = run(
      [this]() -> Result<ExitSet> {
        // The first attempt installs 100 entries, and the second fails. The third returns only 5
        // entries and is ignored as too short, so the size stays 100.
        const int n = ++calls_;
        if (n == 1) return Result<ExitSet>::ok(set_of(100));
        if (n == 2) return Result<ExitSet>::fail("down");
        shutdown_->set();
        return Result<ExitSet>::ok(set_of(5));
      },
      1ms);
  ASSERT_TRUE(ended_);
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(exits_->size(), 100u);
  const auto updated = err.find("msg=\"tor exit list updated\" count=100");
  const auto failed = err.find("msg=\"tor exit list: fetch failed\" err=down");
  const auto short_ = err.find("msg=\"tor exit list: too short, ignored\" count=5");
  ASSERT_NE(updated, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  ASSERT_NE(short_, std::string::npos) << err;
  // Comparing the positions in stderr proves that the three messages appear in the order of the
  // attempts.
  EXPECT_LT(updated, failed);
  EXPECT_LT(failed, short_);
}

TEST_F(Refresher, ShutdownDuringTheLongWaitEndsItAtOnce) {
  std::promise<void> attempted;
  auto fetch = [&]() -> Result<ExitSet> {
    // The promise tells the main thread, from the pool thread, that the first attempt has
    // happened.
    if (++calls_ == 1) attempted.set_value();
    return Result<ExitSet>::ok(set_of(100));
  };
  ::testing::internal::CaptureStderr();
  // This uses the default period, so after one attempt the refresher waits for the full long
  // period unless shutdown interrupts it.
  asio::co_spawn(io_, run_exit_list_refresher(exits_, shutdown_, pool_.get_executor(), fetch),
                 [this](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   ended_ = true;
                 });
  // A separate thread drives io_, so the main thread stays free to wait for the attempt and to set
  // shutdown.
  std::thread runner([this] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
  });
  ASSERT_EQ(attempted.get_future().wait_for(5s), std::future_status::ready);
  // Now inside (or about to enter) the six-hour wait.
  const auto start = std::chrono::steady_clock::now();
  // Only the shutdown signal can end the wait within the test's time.
  shutdown_->set();
  runner.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended_);
  // Finishing within one second shows that the wait was cut short and not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // No second attempt was made after shutdown.
  EXPECT_EQ(calls_, 1);
}

}  // namespace
}  // namespace kestro::server
