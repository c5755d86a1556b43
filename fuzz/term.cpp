// Fuzz target for the full-screen interface's pure half: typed bytes through the key
// decoder into line editing, history, Tab completion and the screen drawing, on a hub
// session A (administrator) while a user B types through the hub. Input: A's first size
// (two bytes), then records of an op byte, a length byte and that many bytes:
//   0  A's typed chunk                 1  B's line
//   2  resize to (byte, byte)          3  advance the clock (byte seconds), refresh status
// Checks: no crash, the screen bytes are valid UTF-8 with no control but ESC, BEL, CR and
// LF, the cursor stays inside the input line.
#include "ui/term.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/hub.h"
#include "core/clock.h"
#include "fuzz_check.h"

namespace {

using namespace kestro;

void check_screen(std::string_view out) {
  FUZZ_CHECK(fuzz::is_valid_utf8(out));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(b >= 0x20 || b == 0x1B || b == 0x07 || b == '\r' || b == '\n');
    FUZZ_CHECK(b != 0x7F);
    if (b == 0xC2 && i + 1 < out.size()) FUZZ_CHECK(static_cast<unsigned char>(out[i + 1]) >= 0xA0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  core::ManualClock clock;
  chat::ChatConfig config;
  config.history = 8;
  config.max_len = 60;
  const auto hub = chat::Hub::make(config, clock);
  auto a = hub->connect("key-a", true);
  auto b = hub->connect("key-b", false);
  FUZZ_CHECK(std::holds_alternative<chat::SessionHandle>(a) &&
             std::holds_alternative<chat::SessionHandle>(b));
  auto& ha = std::get<chat::SessionHandle>(a);
  auto& hb = std::get<chat::SessionHandle>(b);

  const std::uint64_t cols = in.byte();
  const std::uint64_t rows = in.byte();
  ui::TermUi term(hub, ha.id, hub->session_view(ha.id), cols, rows);
  term.redraw_all();

  bool ended = false;
  while (!ended && !in.rest().empty()) {
    const std::uint8_t op = in.byte() % 4;
    const std::size_t n = in.byte();
    const std::string_view payload = in.rest().substr(0, n);
    for (std::size_t i = 0; i < payload.size(); ++i) in.byte();

    switch (op) {
      case 0: {
        const auto r = term.apply_keys(term.keys.decode(payload));
        ended = r.end;
        break;
      }
      case 1:
        (void)hub->input(hb.id, payload);
        while (hb.rx.try_pop().status == chat::DeliveryReceiver::Status::Message) {
        }
        break;
      case 2: {
        fuzz::Bytes sz(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
        const std::uint64_t c = sz.byte();
        term.resize(c * 4, sz.byte());
        break;
      }
      default:
        clock.advance(std::chrono::seconds(payload.empty() ? 1 : payload[0]));
        term.refresh_status();
        break;
    }
    std::vector<chat::MessagePtr> batch;
    for (;;) {
      auto p = ha.rx.try_pop();
      if (p.status != chat::DeliveryReceiver::Status::Message) break;
      batch.push_back(std::move(p.message));
    }
    if (!batch.empty()) term.show_batch(batch, clock.now());

    check_screen(term.out);
    term.out.clear();
    FUZZ_CHECK(term.cursor <= term.input.size());
  }
  hub->leave(ha.id);
  hub->leave(hb.id);
  return 0;
}
