// Fuzz target for the health endpoint's request check: whatever arrives on the port.
#include "app/health.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(
      reinterpret_cast<const char*>(data),
      size < kestro::app::kHealthRequestLimit ? size : kestro::app::kHealthRequestLimit);
  if (kestro::app::is_health_request(received))
    FUZZ_CHECK(received.starts_with("GET /healthz ") || received.starts_with("GET /healthz?"));
  return 0;
}
