// The 60-second sweep: drops aged history, ended bans, idle sessions, ended nick holds
// and connect instants older than the window.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/text_rules.h"

namespace kestro::chat {

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(60);

}  // namespace

void Hub::sweep() {
  const core::Instant now = clock_.now();
  const core::UtcTime utc_now = clock_.utc_now();
  // With millions of bans ending, rebuilding their buckets would hold the lock long
  // enough to stall every loop: only the bucket pointers are taken here.
  BanTable::Sweep bans;
  std::shared_ptr<const Offload> offload;
  {
    std::lock_guard lock(mu_);
    HubState& st = *state_;
    bans = st.bans.start_sweep(utc_now);
    offload = offload_;

    for (auto& [name, r] : st.rooms) prune_history(r, utc_now, config_.history_ttl);

    for (const bool bots : {false, true}) {
      const core::Duration timeout = bots ? config_.bot_idle_timeout : config_.idle_timeout;
      if (timeout <= core::Duration::zero()) continue;  // 0: never
      std::vector<SessionId> idle;
      for (const auto& [id, s] : st.sessions)
        if (s.is_bot == bots && !s.is_admin && now - s.last_active > timeout) idle.push_back(id);
      if (idle.empty()) continue;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      const auto [zh, en] = duration_label(static_cast<std::uint64_t>(secs.count()),
                                           static_cast<std::uint32_t>((timeout - secs).count()));
      const std::string farewell = join_bilingual(zh + " 未发言，已断开", "idle for " + en);
      for (SessionId id : idle) disconnect(st, id, farewell, RoomEvent::TimedOut);
    }

    std::erase_if(st.nick_holds, [&](const auto& h) { return h.second.until <= now; });

    const bool window_full = now.time_since_epoch() >= kConnectWindow;
    for (auto it = st.addr_connects.begin(); it != st.addr_connects.end();) {
      auto& q = it->second;
      if (window_full)
        while (!q.empty() && q.front() < now - kConnectWindow) q.pop_front();
      it = q.empty() ? st.addr_connects.erase(it) : std::next(it);
    }
  }
  if (bans.empty()) return;
  run_off_lock(std::move(offload), [bans = std::move(bans)](Hub& hub) mutable {
    bans.rebuild();
    hub.finish_ban_sweep(bans);
  });
}

void Hub::finish_ban_sweep(const BanTable::Sweep& sweep) {
  std::lock_guard lock(mu_);
  if (state_->bans.finish_sweep(sweep) > 0) ++state_->ban_version;
}

}  // namespace kestro::chat
