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
  // Map order is byte order, so `taken` comes out sorted as insert_sorted needs it; the
  // keys move over before the lock is taken.
  std::vector<Ban> taken;
  taken.reserve(loaded.size());
  while (!loaded.empty()) {
    auto node = loaded.extract(loaded.begin());
    // The shared Tor key can never be banned.
    if (node.mapped() > utc_now && node.key() != "onion")
      taken.push_back(Ban{std::move(node.key()), node.mapped()});
  }
  const std::uint64_t n = taken.size();
  std::lock_guard lock(mu_);
  state_->bans.insert_sorted(std::move(taken));
  return n;  // ban_version untouched: loading is not a change to save
}

}  // namespace kestro::chat
