// The ban table taken over from the ban file at start-up.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

std::uint64_t Hub::load_bans(std::map<std::string, core::UtcTime> loaded) {
  const core::UtcTime utc_now = clock_.utc_now();
  // Map order is byte order, so `taken` comes out sorted as insert_sorted needs it. The
  // table copies the keys into its buckets; the map's are freed here on return.
  std::vector<BanView> taken;
  taken.reserve(loaded.size());
  for (const auto& [key, end] : loaded)
    // The shared Tor key can never be banned.
    if (end > utc_now && key != "onion") taken.push_back(BanView{key, end});
  const std::uint64_t n = taken.size();
  std::lock_guard lock(mu_);
  state_->bans.insert_sorted(taken);
  return n;  // ban_version untouched: loading is not a change to save
}

}  // namespace kestro::chat
