// Admission, disconnect and nick generation: the door of the hub. Delivery itself is the
// queue in delivery.cpp; rooms and room events are rooms.cpp.
#include <chrono>
#include <cstdio>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "core/random.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(60);
constexpr int kNickMinWidth = 4;
constexpr int kNickMaxWidth = 19;  // 10^19 is the largest power of ten in 64 bits
constexpr int kNickDrawsPerWidth = 20;

std::string nick_candidate(std::uint64_t modulus, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llu", width,
                static_cast<unsigned long long>(core::random_u64() % modulus));
  return std::string("anonymous_") + buf;
}

}  // namespace

core::Instant saturating_add(core::Instant t, core::Duration d) {
  if (d > core::Duration::zero() && core::Instant::max() - t < d) return core::Instant::max();
  return t + d;
}

std::string Hub::generate_nick(const HubState& st) const {
  std::uint64_t modulus = 10000;
  if (st.nick_index.empty()) return nick_candidate(modulus, kNickMinWidth);
  for (int width = kNickMinWidth; width <= kNickMaxWidth; ++width, modulus *= 10) {
    for (int i = 0; i < kNickDrawsPerWidth; ++i) {
      std::string nick = nick_candidate(modulus, width);
      if (!st.nick_index.contains(nick)) return nick;
    }
    if (width == kNickMaxWidth) break;  // the next modulus would overflow
  }
  return {};  // every width exhausted: unreachable in practice
}

std::variant<SessionHandle, RejectReason> Hub::connect(std::string_view key, bool is_admin) {
  const core::Instant now = clock_.now();
  const core::UtcTime utc_now = clock_.utc_now();
  std::lock_guard lock(mu_);
  HubState& st = *state_;

  if (st.closing) return RejectReason::Full;

  if (const core::UtcTime* end = st.bans.find(key)) {
    if (*end <= utc_now) {
      st.bans.erase(key);  // ended: lazily removed here, admission goes on
      ++st.ban_version;
    } else if (!is_admin) {
      return RejectReason::Banned;
    }
  }

  std::deque<core::Instant>* connects = nullptr;
  if (!is_admin) {
    if (st.sessions.size() >= config_.max_clients) return RejectReason::Full;
    const bool onion = key == "onion";
    const std::uint64_t session_limit = onion ? config_.onion_max_sessions : config_.max_per_ip;
    const std::uint64_t rate_limit = onion ? config_.onion_conn_per_min : config_.conn_per_min;
    auto count = st.addr_sessions.find(key);
    if (count != st.addr_sessions.end() && count->second >= session_limit)
      return RejectReason::TooManySessions;
    auto [it, _] = st.addr_connects.try_emplace(std::string(key));
    connects = &it->second;
    // A clock younger than the window keeps every recorded instant.
    if (now.time_since_epoch() >= kConnectWindow) {
      const core::Instant window_start = now - kConnectWindow;
      while (!connects->empty() && connects->front() < window_start) connects->pop_front();
    }
    if (connects->size() >= rate_limit) return RejectReason::TooFast;
  }

  // Drawn before anything is recorded, so an (impossible) exhausted search leaves nothing
  // half-made behind.
  std::string nick = generate_nick(st);
  if (nick.empty()) return RejectReason::Full;
  if (connects) connects->push_back(now);

  const SessionId id = ++st.next_session_id;
  DeliveryPair queue = DeliveryPair::make();
  SessionControlPair control = SessionControlPair::make();
  RenderCellPair render = RenderCellPair::make();

  Session s(st.hash);
  s.addr_key = std::string(key);
  s.nick = nick;
  s.flood = core::TokenBucket(config_.msg_rate, config_.msg_burst, now);
  s.last_active = now;
  s.tx = std::move(queue.tx);
  s.control = std::move(control.tx);
  s.render = std::move(render.tx);
  s.is_admin = is_admin;
  s.publish_render();
  for (const std::string& name : st.room_order) {
    const Room* r = st.room(name);
    s.read_counts.insert_or_assign(name, r ? r->msg_count : 0);
  }

  Message welcome =
      Message::make(MessageKind::Info, "欢迎，" + nick + "！直接打字就能聊天，/help 查看命令。",
                    "Welcome, " + nick + "! Just type to chat; /help lists commands.", utc_now);
  welcome.lines = {"服务器能看到聊天内容，别发能认出你的信息 · /privacy"};
  welcome.lines_en = {
      "The server can read messages — don't post anything that identifies you · /privacy"};
  deliver(s.tx, std::move(welcome));
  if (!config_.motd.empty()) {
    Message motd = Message::make(MessageKind::Notice, config_.motd.front(), "", utc_now);
    motd.lines.assign(config_.motd.begin() + 1, config_.motd.end());
    deliver(s.tx, std::move(motd));
  }

  st.nick_index.insert_or_assign(nick, id);  // generated nicks are already lower case
  ++st.addr_sessions[std::string(key)];
  st.sessions.emplace(id, std::move(s));

  join_room(st, id, st.room_order.front());
  return SessionHandle{std::move(queue.rx), std::move(control.rx), std::move(render.rx), id};
}

void Hub::leave(SessionId id) {
  std::lock_guard lock(mu_);
  disconnect(*state_, id, "", RoomEvent::Left);
}

void Hub::disconnect(HubState& st, SessionId id, std::string_view farewell, RoomEvent event) {
  auto it = st.sessions.find(id);
  if (it == st.sessions.end()) return;  // already gone: the first farewell stands
  Session s = std::move(it->second);
  st.sessions.erase(it);
  // From here the session's view is the empty one; its front end may still be draining.
  s.render.publish(RenderState{});

  if (Room* r = st.room(s.room)) r->members.erase(id);
  room_event(st, s.room, s.nick, event);
  drop_room_if_empty(st, s.room);

  const std::string lower = core::to_lower(s.nick);
  if (auto n = st.nick_index.find(lower); n != st.nick_index.end() && n->second == id)
    st.nick_index.erase(n);
  if (s.last_rename) {
    st.nick_holds.insert_or_assign(
        lower, NickHold{s.addr_key, saturating_add(clock_.now(), config_.nick_hold)});
  }
  if (auto a = st.addr_sessions.find(s.addr_key); a != st.addr_sessions.end()) {
    if (a->second > 1)
      --a->second;
    else
      st.addr_sessions.erase(a);
  }
  s.control.set_farewell(std::string(farewell));
  // Leaving scope drops s: its queue closes after the front end drains it.
}

void Hub::drop_room_if_empty(HubState& st, const std::string& name) {
  auto it = st.rooms.find(name);
  if (it != st.rooms.end() && it->second.is_private && it->second.members.empty())
    st.rooms.erase(it);
}

}  // namespace kestro::chat
