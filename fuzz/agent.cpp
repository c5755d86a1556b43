// Fuzz target for bot mode: the bot's bytes through the line reader, the JSON input reader
// and parse_agent_line, then what the session does with each input on a hub, the queued
// texts sent as the pacer would, and every record written back. Input: a byte for the
// hub's max-len, then the bot's bytes.
// Checks: queued texts are never commands (a leading "/" is doubled, or it is the "/msg"
// of a "to"), so sending them never quits; every record is one line of valid UTF-8 that
// the bot protocol's own reader takes as an object.
#include "ui/agent.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "chat/hub.h"
#include "core/clock.h"
#include "core/unicode.h"
#include "fuzz_check.h"
#include "ui/agent_json.h"

namespace {

using namespace kestro;

void check_records(ui::AgentOutput& out) {
  std::string_view rest = out.bytes();
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos);  // every record ends its line
    const std::string_view record = rest.substr(0, nl);
    FUZZ_CHECK(fuzz::is_valid_utf8(record));
    FUZZ_CHECK(std::holds_alternative<ui::AgentJson>(ui::read_agent_json(record)));
    rest.remove_prefix(nl + 1);
  }
  out.clear();
}

void check_input(const ui::AgentInput& input, std::uint64_t max_runes) {
  if (const auto* line = std::get_if<ui::AgentInput::Line>(&input.v)) {
    FUZZ_CHECK(fuzz::is_valid_utf8(line->text));
  } else if (const auto* lines = std::get_if<ui::AgentInput::Lines>(&input.v)) {
    FUZZ_CHECK(!lines->texts.empty() && lines->texts.size() <= ui::kAgentMaxSplit);
    for (const auto& t : lines->texts) {
      FUZZ_CHECK(fuzz::is_valid_utf8(t));
      if (t.starts_with("/msg ")) continue;
      FUZZ_CHECK(!t.starts_with('/') || t.starts_with("//"));
      const std::string_view piece = t.starts_with("//") ? std::string_view(t).substr(1) : t;
      FUZZ_CHECK(core::count_chars(piece) <= std::max<std::uint64_t>(max_runes, 2));
    }
  } else if (const auto* err = std::get_if<ui::AgentInput::Error>(&input.v)) {
    FUZZ_CHECK(!err->message.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const std::uint64_t max_runes = 1 + in.byte() % 100;
  const std::string_view bytes = in.rest();

  core::ManualClock clock;
  chat::ChatConfig config;
  config.max_len = max_runes;
  const auto hub = chat::Hub::make(config, clock);
  auto connected = hub->connect("key-bot", false);
  FUZZ_CHECK(std::holds_alternative<chat::SessionHandle>(connected));
  auto& handle = std::get<chat::SessionHandle>(connected);
  hub->set_bot(handle.id);

  ui::AgentOutput out(hub, handle.id);
  ui::write_agent_hello(out);
  check_records(out);
  ui::AgentSendQueue queue;
  ui::AgentLineReader reader;

  auto deliver = [&] {
    for (;;) {
      auto p = handle.rx.try_pop();
      if (p.status != chat::DeliveryReceiver::Status::Message) break;
      if (p.message->kind == chat::MessageKind::History) {
        for (const auto& copy : p.message->backlog) ui::write_agent_event(out, *copy);
      } else {
        ui::write_agent_event(out, *p.message);
      }
    }
    check_records(out);
  };
  // One input line as the loop takes it; true when the session ends.
  auto take = [&](const std::string& line) {
    FUZZ_CHECK(fuzz::is_valid_utf8(line));
    ui::AgentInput input = ui::parse_agent_line(line, max_runes);
    check_input(input, max_runes);
    const bool end =
        ui::handle_agent_input(out, std::move(input), queue) != ui::AgentStep::Continue;
    FUZZ_CHECK(queue.size() <= ui::kAgentSendQueueLimit);
    check_records(out);
    // The pacer lets one queued text go per line here.
    if (!end && !queue.empty()) {
      clock.advance(std::chrono::seconds(2));
      const std::string next = std::move(queue.front());
      queue.pop_front();
      const chat::InputResult r = hub->input(handle.id, next);
      FUZZ_CHECK(!r.quit && !r.clear);
    }
    deliver();
    return end;
  };

  bool ended = false;
  for (std::size_t i = 0; i < bytes.size() && !ended; ++i) {
    if (auto line = reader.push(bytes[i])) ended = take(*line);
  }
  if (!ended)
    if (auto last = reader.finish()) take(*last);
  hub->leave(handle.id);
  return 0;
}
