// Read-only snapshots for front ends, the health endpoint and the ban saver, the ban load
// at start-up, and the two operations that tidy and end the hub: sweep and shutdown.
#include <chrono>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/text_rules.h"

namespace kestro::chat {

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(60);

std::string topic_text(const Room& r) {
  if (r.is_private) return join_bilingual("私人房间", "private room");
  if (!r.topic_en.empty() && r.topic_en != r.topic_zh)
    return join_bilingual(r.topic_zh, r.topic_en);
  return r.topic_zh;
}

std::uint64_t unread_of(const Session& s, const Room& r) {
  auto it = s.read_counts.find(r.name);
  const std::uint64_t seen = it == s.read_counts.end() ? 0 : it->second;
  return r.msg_count >= seen ? r.msg_count - seen : 0;
}

}  // namespace

SessionView Hub::session_view(SessionId id) const {
  const core::Instant now = clock_.now();
  std::lock_guard lock(mu_);
  const HubState& st = *state_;
  SessionView v;
  const Session* s = st.session(id);
  if (!s) return v;
  v.nick = s->nick;
  v.room = s->room;
  v.room_label = room_label(st, s->room);
  v.zone = s->zone;
  v.theme = s->theme;
  v.admin = s->is_admin;
  v.bell = !s->bell_off;
  v.muted = s->muted_until && now < *s->muted_until;
  v.online = st.sessions.size();
  const Room* current = st.room(s->room);
  if (current) {
    v.here = current->members.size();
    v.topic = topic_text(*current);
  }
  v.rooms.reserve(st.room_order.size() + 1);
  for (const std::string& name : st.room_order) {
    const Room* r = st.room(name);
    if (!r) continue;
    RoomTab tab;
    tab.name = name;
    tab.label = "#" + name;
    tab.members = r->members.size();
    tab.current = name == s->room;
    tab.unread = tab.current ? 0 : unread_of(*s, *r);
    tab.mentioned = !tab.current && s->mentions.contains(name);
    v.rooms.push_back(std::move(tab));
  }
  if (current && current->is_private) {
    RoomTab tab;
    tab.name = current->name;
    tab.label = "🔒" + current->name;
    tab.members = current->members.size();
    tab.current = true;
    tab.is_private = true;
    v.rooms.push_back(std::move(tab));
  }
  if (now > start_) v.uptime = now - start_;
  return v;
}

std::vector<std::string> Hub::nicknames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(state_->sessions.size());
  for (const auto& [id, s] : state_->sessions) out.push_back(s.nick);
  return out;
}

std::string Hub::nick_of(SessionId id) const {
  std::lock_guard lock(mu_);
  const Session* s = state_->session(id);
  return s ? s->nick : std::string();
}

bool Hub::bell_on(SessionId id) const {
  std::lock_guard lock(mu_);
  const Session* s = state_->session(id);
  return s && !s->bell_off;
}

RenderWatch Hub::render_watch(SessionId id) const {
  std::lock_guard lock(mu_);
  const Session* s = state_->session(id);
  return s ? RenderCellPair::watch(s->render) : RenderWatch();
}

void Hub::set_bot(SessionId id) {
  std::lock_guard lock(mu_);
  if (Session* s = state_->session(id)) s->is_bot = true;
}

HealthCounts Hub::health_counts() const {
  const core::Instant now = clock_.now();
  std::lock_guard lock(mu_);
  const HubState& st = *state_;
  HealthCounts h;
  h.online = st.sessions.size();
  for (const auto& [name, r] : st.rooms)
    if (r.is_private) ++h.private_rooms;
  h.rooms = st.rooms.size() - h.private_rooms;
  if (now > start_)
    h.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  return h;
}

BanSnapshot Hub::ban_snapshot() const {
  const core::UtcTime utc_now = clock_.utc_now();
  std::lock_guard lock(mu_);
  BanSnapshot snap;
  for (const auto& [key, end] : state_->bans)
    if (end > utc_now) snap.bans.emplace(key, end);  // ended ones wait for the sweep
  snap.version = state_->ban_version;
  return snap;
}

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

void Hub::sweep() {
  const core::Instant now = clock_.now();
  const core::UtcTime utc_now = clock_.utc_now();
  std::lock_guard lock(mu_);
  HubState& st = *state_;

  for (auto& [name, r] : st.rooms) prune_history(r, utc_now, config_.history_ttl);

  if (std::erase_if(st.bans, [&](const auto& b) { return b.second <= utc_now; }) > 0)
    ++st.ban_version;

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

void Hub::shutdown(std::string_view en) {
  std::lock_guard lock(mu_);
  HubState& st = *state_;
  st.closing = true;
  const core::UtcTime utc_now = clock_.utc_now();
  std::vector<SessionId> ids;
  ids.reserve(st.sessions.size());
  for (const auto& [id, s] : st.sessions) {
    deliver(s.tx, Message::make(MessageKind::Notice, "服务器正在重启，请稍后重新连接。",
                                std::string(en), utc_now));
    ids.push_back(id);
  }
  const std::string farewell = join_bilingual("服务器重启", en);
  for (SessionId id : ids) disconnect(st, id, farewell, RoomEvent::Left);
}

}  // namespace kestro::chat
