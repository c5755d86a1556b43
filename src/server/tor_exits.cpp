// The Tor exit list: the document parser, the libcurl download and the refresher loop.
#include "server/tor_exits.h"

#include <curl/curl.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "server/address_key.h"
#include "server/exit_list.h"
#include "server/shutdown.h"

namespace kestro::server {
namespace {

// The longest address text: a full IPv6 address with an IPv4 tail.
constexpr std::size_t kMaxAddressText = 45;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly one address or nothing. The character check comes first: it keeps zone
// indexes ("%eth0"), prefixes, brackets and embedded NULs away from inet_pton, which
// would otherwise accept a zone or stop reading at a NUL.
std::optional<asio::ip::address> parse_address(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  std::error_code ec;
  const std::string s(text);
  if (text.find(':') == std::string_view::npos) {
    for (char c : text) {
      if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    }
    const auto v4 = asio::ip::make_address_v4(s, ec);
    if (ec) return std::nullopt;
    return asio::ip::address(v4);
  }
  for (char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return std::nullopt;
  }
  const auto v6 = asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return unmap_address(asio::ip::address(v6));
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = core::decode_utf8(s, pos);
    // A literal U+FFFD is three bytes; anything else decoding to it was ill-formed.
    if (c == core::kReplacementChar && s.substr(at, pos - at) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Body {
  std::string text;
  std::size_t cap = 0;
  bool over_cap = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (n > body->cap - body->text.size()) {
    body->over_cap = true;
    return 0;  // makes libcurl abort the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

// libcurl's detailed message when it left one (it names host, port and cause), else the
// generic text of the code.
std::string curl_error(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

// One GET of the URL; the body text or an error text.
Result<std::string> http_get(const ExitListSource& source) {
  using R = Result<std::string>;
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return R::fail("could not create an HTTP client");
  CURL* c = curl.get();

  char detail[CURL_ERROR_SIZE] = {};
  Body body;
  body.cap = source.max_body;
  const bool https = !source.url.starts_with("http://");
  const char* protocols = https ? "https" : "http";
  const auto timeout_ms = static_cast<long>(source.timeout.count());

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_URL, source.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_USERAGENT, "kestro");
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from a pool thread
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Refuses an announced oversized body before reading it; the write callback covers
  // bodies without a length.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(source.max_body));
  set(CURLOPT_WRITEFUNCTION, &write_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (code != CURLE_OK) return R::fail(curl_error(code, detail));

  code = curl_easy_perform(c);
  if (body.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return R::fail("response body exceeds " + std::to_string(source.max_body) + " bytes");
  }
  if (code != CURLE_OK) return R::fail(curl_error(code, detail));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An error page is not a list: report it rather than count it as a short one.
  if (status >= 400) return R::fail("HTTP status " + std::to_string(status));
  if (!is_valid_utf8(body.text)) return R::fail("response body is not valid UTF-8");
  return R::ok(std::move(body.text));
}

// The blocking half of an attempt, as a coroutine so co_spawn can run it on the pool.
// A plain function rather than a capturing lambda: GCC 12 destroys a lambda's captures
// twice when co_spawn owns it. Empty only when `fetch` threw (co_spawn needs a default).
asio::awaitable<std::optional<Result<ExitSet>>> fetch_task(ExitListFetch fetch) {
  co_return fetch();
}

}  // namespace

void parse_exit_list(std::string_view text, ExitSet& out) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto addr = parse_address(line)) out.insert(*addr);
  }
}

ExitSet parse_exit_list(std::string_view text) {
  ExitSet out;
  parse_exit_list(text, out);
  return out;
}

Result<ExitSet> fetch_exit_list(const ExitListSource& source) {
  auto body = http_get(source);
  if (!body) return Result<ExitSet>::fail(body.error());
  return Result<ExitSet>::ok(parse_exit_list(body.value()));
}

Result<ExitSet> fetch_exit_list() { return fetch_exit_list(ExitListSource{}); }

asio::awaitable<void> run_exit_list_refresher(std::shared_ptr<ExitList> exits,
                                              std::shared_ptr<ShutdownSignal> shutdown,
                                              asio::any_io_executor blocking, ExitListFetch fetch,
                                              std::chrono::steady_clock::duration period) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  if (!fetch) fetch = [] { return fetch_exit_list(); };

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The download blocks: it runs on the pool and we resume on our own executor. This is
    // where it is spawned, so a throw from it ends here: that attempt logs nothing.
    auto [error, result] = co_await asio::co_spawn(blocking, fetch_task(fetch), kNoThrow);
    if (!error && result) {
      if (!*result) {
        core::log_line(core::LogLevel::Warn, "tor exit list: fetch failed",
                       {{"err", result->error()}});
      } else if (const std::size_t n = result->value().size(); n >= kMinExitListSize) {
        core::log_line(core::LogLevel::Info, "tor exit list updated",
                       {{"count", std::to_string(n)}});
        exits->replace(std::move(*result).value());
      } else {
        core::log_line(core::LogLevel::Warn, "tor exit list: too short, ignored",
                       {{"count", std::to_string(n)}});
      }
    }

    timer.expires_after(period);
    if (!shutdown->is_set()) {
      co_await (timer.async_wait(kNoThrow) || shutdown->wait());
    }
    const bool due = std::chrono::steady_clock::now() >= timer.expiry();
    // Both ready: either may go first.
    if (shutdown->is_set() && (!due || (core::random_u64() & 1) == 0)) co_return;
  }
}

}  // namespace kestro::server
