// The OS random source through OpenSSL's RAND_bytes; failure aborts the process.
#include "core/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace kestro::core {
namespace {

[[noreturn]] void random_failed() {
  // Nothing that needs fresh randomness may carry on without it.
  write_stderr("system random number generator failed\n");
  std::abort();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) random_failed();
    out = out.subspan(chunk);
  }
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_bytes(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace kestro::core
