// Fuzz target for the Tor bulk exit list document (downloaded from outside): every address
// taken must be written back and read again to the same set, IPv4-mapped ones as IPv4.
#include "server/tor_exits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ExitSet exits = parse_exit_list(text);
  std::string again;
  for (const auto& a : exits) {
    FUZZ_CHECK(!(a.is_v6() && a.to_v6().is_v4_mapped()));
    again += a.to_string();
    again += '\n';
  }
  FUZZ_CHECK(parse_exit_list(again) == exits);
  return 0;
}
