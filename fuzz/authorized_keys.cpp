// Fuzz target for the administrator key file: one authorized_keys line (options, type,
// Base64 blob, comment) and the whole-file reader with its fallback token search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/ssh/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::server::ssh;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string_view first = text.substr(0, text.find('\n'));
  if (auto key = parse_authorized_key_line(first)) {
    FUZZ_CHECK(key.value().key != nullptr);
    // The key's own line reads back as the same key.
    const std::string line = public_key_line(key.value().key.get());
    FUZZ_CHECK(!line.empty());
    auto again = parse_public_key_line(line);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again.value().type == key.value().type);
    std::vector<PublicKey> listed;
    listed.push_back(std::move(again.value()));
    FUZZ_CHECK(is_listed_key(listed, key.value().key.get()));
  }

  if (auto keys = parse_admin_keys(text)) {
    // One key per line at most, numbered from 1 in file order.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::size_t last = 0;
    for (const auto& k : keys.value()) {
      FUZZ_CHECK(k.key != nullptr);
      FUZZ_CHECK(k.line > last && k.line <= lines);
      last = k.line;
    }
  } else {
    FUZZ_CHECK(std::string_view(keys.error()).starts_with("parse "));
  }
  return 0;
}
