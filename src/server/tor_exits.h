// The Tor exit list: parsing the bulk exit-list document, downloading it over HTTPS, and
// the refresher task that keeps ServerState's ExitList current. ExitList itself (the
// locked set) lives in exit_list.h; who counts as a Tor exit at accept time is admission's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "server/result.h"

namespace kestro::server {

class ExitList;
class ShutdownSignal;

using ExitSet = std::unordered_set<asio::ip::address>;

// Where the Tor project serves its bulk exit address list.
inline constexpr std::string_view kExitListUrl = "https://check.torproject.org/torbulkexitlist";
// The list has a few thousand lines; a body past this cap fails the download, so a
// broken or hostile server cannot make us buffer without end.
inline constexpr std::size_t kMaxExitListBody = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kExitListTimeout{30};
// A shorter download is taken for a truncated or wrong document and ignored.
inline constexpr std::size_t kMinExitListSize = 100;
// Measured from the end of one attempt to the start of the next, whatever its outcome.
inline constexpr std::chrono::seconds kExitListPeriod{21600};

// Adds to `out` every address of the document: one entry per "\n"-separated line (a "\r"
// before it dropped), trimmed of Unicode white space; blank lines and lines starting with
// "#" are skipped, and so is any line that is not exactly one IPv4 (dotted decimal) or
// IPv6 (RFC 4291 text, "::" and an IPv4 tail allowed; no brackets, zone or prefix)
// address. IPv4-mapped IPv6 addresses are added as IPv4. Never fails.
void parse_exit_list(std::string_view text, ExitSet& out);
ExitSet parse_exit_list(std::string_view text);

// What one download asks for. The defaults are the production ones; tests point `url`
// at a local server. Only the URL's own scheme (http or https) is allowed, redirects
// included, so an https source can never be downgraded.
struct ExitListSource {
  std::string url = std::string(kExitListUrl);
  std::chrono::milliseconds timeout = kExitListTimeout;  // the whole request
  std::size_t max_body = kMaxExitListBody;
};

// One blocking GET (user agent "kestro", certificates checked against the system's trust
// store), the body read as UTF-8 text of at most `max_body` bytes and parsed. Errors
// (resolution, connection, TLS, time-out, an HTTP status of 400 or more, a body over the
// cap or not UTF-8) come back as a text. Blocks: call it on the blocking pool only.
Result<ExitSet> fetch_exit_list(const ExitListSource& source);
Result<ExitSet> fetch_exit_list();

// The download the refresher runs; replaceable so tests never touch the network.
using ExitListFetch = std::function<Result<ExitSet>()>;

// The refresher task: an attempt at once, then one `period` after the end of each
// attempt. Each attempt runs `fetch` on `blocking` (never on the event loops) and then:
// n >= 100 addresses: INFO "tor exit list updated" count=n and the list is replaced;
// fewer: WARN "tor exit list: too short, ignored" count=n; an error text e: WARN
// "tor exit list: fetch failed" err=e; `fetch` throwing: nothing logged. Only a
// replacement changes `exits`. Ends once `shutdown` is set: at once during the wait,
// after the attempt's result was handled during a download.
asio::awaitable<void> run_exit_list_refresher(
    std::shared_ptr<ExitList> exits, std::shared_ptr<ShutdownSignal> shutdown,
    asio::any_io_executor blocking, ExitListFetch fetch = {},
    std::chrono::steady_clock::duration period = kExitListPeriod);

}  // namespace kestro::server
