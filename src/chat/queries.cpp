// Read-only snapshots for the front ends, the health endpoint and the ban saver.
#include <chrono>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/text_rules.h"

namespace kestro::chat {

namespace {

// Private rooms never show their topic; a public room shows both languages only when the English
// topic exists and differs from the Chinese, otherwise the Chinese alone.
std::string topic_text(const Room& r) {
  if (r.is_private) return join_bilingual("私人房间", "private room");
  if (!r.topic_en.empty() && r.topic_en != r.topic_zh)
    return join_bilingual(r.topic_zh, r.topic_en);
  return r.topic_zh;
}

std::uint64_t unread_of(const Session& s, const Room& r) {
  auto it = s.read_counts.find(r.name);
  const std::uint64_t seen = it == s.read_counts.end() ? 0 : it->second;
  // A read count above the room's total gives 0 instead of wrapping the unsigned subtraction.
  return r.msg_count >= seen ? r.msg_count - seen : 0;
}

}  // namespace

SessionView Hub::session_view(SessionId id) const {
  // Read before the lock is taken, keeping the locked section shorter.
  const core::Instant now = clock_.now();
  std::lock_guard lock(mu_);
  const HubState& st = *state_;
  SessionView v;
  const Session* s = st.session(id);
  // An unknown id gets a default-constructed view.
  if (!s) return v;
  v.nick = s->nick;
  v.room = s->room;
  v.room_label = room_label(st, s->room);
  v.zone = s->zone;
  v.theme = s->theme;
  v.admin = s->is_admin;
  v.bell = !s->bell_off;
  // Muted only while an end instant is set and still ahead of now.
  v.muted = s->muted_until && now < *s->muted_until;
  v.online = st.sessions.size();
  const Room* current = st.room(s->room);
  if (current) {
    v.here = current->members.size();
    v.topic = topic_text(*current);
  }
  // The extra slot is for the private-room tab that may be appended below.
  v.rooms.reserve(st.room_order.size() + 1);
  for (const std::string& name : st.room_order) {
    const Room* r = st.room(name);
    // Names in the order list that have no room are skipped.
    if (!r) continue;
    RoomTab tab;
    tab.name = name;
    tab.label = "#" + name;
    tab.members = r->members.size();
    tab.current = name == s->room;
    // The current room never shows an unread count or a mention mark.
    tab.unread = tab.current ? 0 : unread_of(*s, *r);
    tab.mentioned = !tab.current && s->mentions.contains(name);
    v.rooms.push_back(std::move(tab));
  }
  // A private current room gets its own last tab, labelled with a lock instead of "#", and no
  // unread count.
  if (current && current->is_private) {
    RoomTab tab;
    tab.name = current->name;
    tab.label = "🔒" + current->name;
    tab.members = current->members.size();
    tab.current = true;
    tab.is_private = true;
    v.rooms.push_back(std::move(tab));
  }
  // Uptime stays at its default unless the clock has moved past the start.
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
  // Counts public rooms only; private ones are reported separately.
  h.rooms = st.rooms.size() - h.private_rooms;
  if (now > start_)
    h.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  return h;
}

BanSnapshot Hub::ban_snapshot() const {
  BanSnapshot snap;
  // Taken before the lock, so the stamp may be slightly earlier than the table it accompanies.
  snap.at = clock_.utc_now();
  std::lock_guard lock(mu_);
  snap.table = state_->bans.snapshot();  // ended bans are left out later, off the lock
  snap.version = state_->ban_version;
  return snap;
}

std::uint64_t Hub::ban_version() const {
  std::lock_guard lock(mu_);
  return state_->ban_version;
}

std::vector<Ban> BanSnapshot::running() const {
  std::vector<Ban> out;
  // Copies each running ban's key into an owned string, so the result does not depend on the
  // snapshot's views.
  for_each_running([&](const BanView& b) { out.push_back(Ban{std::string(b.key), b.end}); });
  return out;
}

}  // namespace kestro::chat
