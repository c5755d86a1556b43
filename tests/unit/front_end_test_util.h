// What the front-end loop tests share: one loop, a hand-filled input and a writer into
// memory. Inherit it first, so that the loop outlives the hub and the handles of the
// fixture's other bases.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <string_view>
#include <utility>

#include "ui/session_io.h"

namespace kestro::test {

struct FrontEndIo {
  asio::io_context ctx;
  std::shared_ptr<ui::MemoryWriter::Record> rec = std::make_shared<ui::MemoryWriter::Record>();
  std::shared_ptr<ui::QueueInput> input = std::make_shared<ui::QueueInput>();
  ui::SessionIo io{input, std::make_unique<ui::MemoryWriter>(rec)};
  bool done = false;  // the loop under test has returned

  void send(ui::InputEvent ev) { input->push(std::move(ev)); }
  bool shows(std::string_view s) const { return rec->data.find(s) != std::string::npos; }
};

}  // namespace kestro::test
