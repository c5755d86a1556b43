// Fuzz target for the ban file reader (its own JSON reader and the RFC 3339 dates): what
// parses must write back to bytes that parse to the same bans, and the hub's ban table,
// which packs a bucket's keys into one buffer, must hold them all and save the same bytes.
#include "server/bans.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chat/ban_table.h"
#include "chat/hub.h"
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

  kestro::chat::BanTable table;
  std::vector<kestro::chat::BanView> views;
  for (const auto& [key, end] : bans.value()) views.push_back({key, end});
  table.insert_sorted(views);
  FUZZ_CHECK(table.size() == bans.value().size());
  bool all_run = true;
  for (const auto& [key, end] : bans.value()) {
    const auto* found = table.find(key);
    FUZZ_CHECK(found && *found == end);
    all_run = all_run && end > kestro::core::UtcTime::min();
  }
  kestro::chat::BanSnapshot snap;
  snap.table = table.snapshot();
  snap.at = kestro::core::UtcTime::min();
  if (all_run) FUZZ_CHECK(ban_file_text_for(snap) == text);
  return 0;
}
