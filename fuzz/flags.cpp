// Fuzz target for the command line: Flags::parse over the server's option table, then
// the rooms option and the configuration records start-up builds from the options.
// Input: the arguments, one per '\n'-separated piece.
#include "app/flags.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/startup.h"
#include "chat/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::app;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    args.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }

  Flags flags = kestro_flags();
  const ParseOutcome outcome = flags.parse(args);
  if (const auto* err = std::get_if<ParseError>(&outcome)) {
    FUZZ_CHECK(!err->message.empty());
  }
  // The usage text shows the values as set, even after an error.
  FUZZ_CHECK(!usage_text(flags).empty());
  if (!std::holds_alternative<ParseDone>(outcome)) return 0;

  const auto rooms = parse_rooms(flags.get_str("rooms"));
  if (const auto* list = std::get_if<std::vector<kestro::chat::RoomSpec>>(&rooms)) {
    const auto chat = build_chat_config(flags, *list, {});
    const auto applied = kestro::chat::apply_defaults(chat);
    FUZZ_CHECK(!applied.rooms.empty());
    FUZZ_CHECK(applied.max_len > 0 && applied.history > 0);
    (void)build_server_config(flags, applied.max_clients);
  }
  (void)split_alt_addrs(flags.get_str("alt-addr"));
  return 0;
}
