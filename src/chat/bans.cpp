// The ban table taken over from the ban file at start-up.
#include <map>
#include <string>

#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

std::uint64_t Hub::load_bans(const std::map<std::string, core::UtcTime>& loaded) {
  const core::UtcTime utc_now = clock_.utc_now();
  std::lock_guard lock(mu_);
  std::uint64_t taken = 0;
  for (const auto& [key, end] : loaded) {
    if (end > utc_now && key != "onion") {  // the shared Tor key can never be banned
      state_->bans.insert_or_assign(key, end);
      ++taken;
    }
  }
  return taken;  // ban_version untouched: loading is not a change to save
}

}  // namespace kestro::chat
