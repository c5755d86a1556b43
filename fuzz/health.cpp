// Fuzz target for the health endpoint's request handling: whatever arrives on the port,
// in reads of any size, through the request reader, then the answer chosen as a connection
// does. Input: a byte giving the number of reads with a chosen size (0..7), one byte per
// such read (its size less one), then the bytes that arrive; after the chosen reads the
// rest comes in one read, then end of input. A read never takes more than the reader has
// room for; what it leaves stays for the next read, as in a socket.
// Checks: the reader holds exactly a prefix of what arrived; it stops exactly at end of
// input, a full buffer or the first CR LF CR LF; the answer is 200 for the two health
// request starts and 404 otherwise, with a Content-Length that fits its body.
#include "app/health.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chat/hub.h"
#include "fuzz_check.h"

namespace {

using namespace kestro;

void check_answer(std::string_view received, const std::string& answer) {
  const std::string_view start = received.substr(0, 13);
  if (start == "GET /healthz " || start == "GET /healthz?") {
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  } else {
    FUZZ_CHECK(answer == app::health_not_found_response());
  }
  const std::size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  const std::string_view field = "\r\nContent-Length: ";
  const std::size_t at = answer.find(field);
  FUZZ_CHECK(at != std::string::npos && at < head_end);
  const std::size_t body = answer.size() - head_end - 4;
  FUZZ_CHECK(answer.compare(at + field.size(), std::to_string(body).size() + 2,
                            std::to_string(body) + "\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto hub = chat::Hub::make(chat::ChatConfig{});
  fuzz::Bytes in(data, size);
  const std::size_t chosen = in.byte() % 8;
  std::size_t sizes[8] = {};
  for (std::size_t i = 0; i < chosen; ++i) sizes[i] = std::size_t{in.byte()} + 1;
  const std::string_view arriving = in.rest();

  auto req = std::make_unique<app::HealthRequest>();
  std::size_t taken = 0;  // bytes of `arriving` handed to the reader so far
  for (std::size_t read = 0;; ++read) {
    const std::span<char> space = req->space();
    FUZZ_CHECK(!space.empty());  // the reader stops before its buffer can have no room
    const std::size_t want = read < chosen ? sizes[read] : arriving.size();
    const std::size_t n = std::min({want, space.size(), arriving.size() - taken});
    std::memcpy(space.data(), arriving.data() + taken, n);
    taken += n;
    const bool done = req->advance(n);

    FUZZ_CHECK(req->received() == arriving.substr(0, taken));
    const bool expect_done = n == 0 || taken == app::kHealthRequestLimit ||
                             arriving.substr(0, taken).find("\r\n\r\n") != std::string_view::npos;
    FUZZ_CHECK(done == expect_done);
    if (done) break;
  }

  check_answer(req->received(), app::health_answer(req->received(), *hub));
  return 0;
}
