// Fuzz target for the ban file reader (its own JSON reader and the RFC 3339 dates): what
// parses must write back to bytes that parse to the same bans.
#include "server/bans.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_rfc3339(bytes);

  const auto bans = parse_ban_file(bytes, "bans.json");
  if (!bans) {
    FUZZ_CHECK(std::string_view(bans.error()).starts_with("bans.json: "));
    return 0;
  }
  const auto text = ban_file_text(ban_file_rows(bans.value()));
  const auto again = parse_ban_file(text, "bans.json");
  FUZZ_CHECK(again);
  FUZZ_CHECK(again.value() == bans.value());
  return 0;
}
