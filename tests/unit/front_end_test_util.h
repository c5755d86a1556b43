// What the front-end loop tests share: one loop, a hand-filled input and a writer into
// memory. Inherit it first, so that the loop outlives the hub and the handles of the
// fixture's other bases.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ui/session_io.h"

namespace kestro::test {

// A hand-filled input that calls `on_read` with each event it hands out: what that does
// happens after the front end's read and before the front end acts on the event.
class HookedInput final : public ui::InputSource {
 public:
  void push(ui::InputEvent ev) { queue_.push(std::move(ev)); }
  void close() { queue_.close(); }
  std::optional<ui::InputEvent> try_next() override {
    std::optional<ui::InputEvent> ev = queue_.try_next();
    if (ev && on_read) on_read(*ev);
    return ev;
  }
  void on_ready(std::function<void()> ready) override { queue_.on_ready(std::move(ready)); }

  std::function<void(const ui::InputEvent&)> on_read;

 private:
  ui::QueueInput queue_;
};

struct FrontEndIo {
  asio::io_context ctx;
  std::shared_ptr<ui::MemoryWriter::Record> rec = std::make_shared<ui::MemoryWriter::Record>();
  std::shared_ptr<HookedInput> input = std::make_shared<HookedInput>();
  ui::SessionIo io{input, std::make_unique<ui::MemoryWriter>(rec)};
  bool done = false;  // the loop under test has returned

  void send(ui::InputEvent ev) { input->push(std::move(ev)); }
  bool shows(std::string_view s) const { return rec->data.find(s) != std::string::npos; }
};

}  // namespace kestro::test
