// Moving sessions between rooms and telling rooms about it: join_room, room events,
// system lines, join/leave summaries and room labels.
#include <algorithm>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/text_rules.h"

namespace kestro::chat {

namespace {

// Replayed copies for one viewer: posts of ignored authors left out, each marked history.
std::vector<MessagePtr> history_for_viewer(const Session& viewer,
                                           std::deque<MessagePtr>::const_iterator first,
                                           std::deque<MessagePtr>::const_iterator last) {
  // Each kept message is copied into a new shared Message flagged is_history, so the room's stored
  // entries stay unflagged for later joiners; the reserve assumes nothing is filtered out.
  std::vector<MessagePtr> out;
  out.reserve(static_cast<std::size_t>(last - first));
  for (; first != last; ++first) {
    const Message& m = **first;
    // Ignores are applied per viewer here, so the same history can replay differently to two
    // joiners.
    if (viewer.ignored.contains(m.author)) continue;
    Message copy = m;
    copy.is_history = true;
    out.push_back(std::make_shared<const Message>(std::move(copy)));
  }
  return out;
}

}  // namespace

RoomEventText room_event_text(RoomEvent event) {
  switch (event) {
    case RoomEvent::Joined:
      return {"进入了房间", "joined", true};
    case RoomEvent::LeftForAnotherRoom:
      return {"去了别的房间", "left for another room", true};
    case RoomEvent::Left:
      return {"离开了", "left", true};
    case RoomEvent::TimedOut:
      return {"长时间未发言，已断开", "timed out", true};
    // Kicked and Banned are the two events marked not summarisable, so room_event posts them
    // however crowded the room is.
    case RoomEvent::Kicked:  // an administrator's act is always shown
      return {"被管理员踢出", "was kicked", false};
    case RoomEvent::Banned:
      return {"被管理员封禁", "was banned", false};
  }
  return {"", "", false};  // not reached: every event is listed above
}

// Pops from the front while entries are older than ttl and stops at the first one that is not, so
// it relies on history running oldest to newest. Example: ttl 1h with ages 2h, 30m, 3h removes
// only the first.
void prune_history(Room& room, core::UtcTime utc_now, core::Duration ttl) {
  while (!room.history.empty() && utc_now - room.history.front()->time > ttl)
    room.history.pop_front();
}

// Returns the lock sign plus the name for a private room, and '#' plus the name for a public room
// or for a name with no room.
std::string Hub::room_label(const HubState& st, std::string_view name) {
  const Room* r = st.room(name);
  return (r && r->is_private ? "🔒" : "#") + std::string(name);
}

void Hub::join_room(HubState& st, SessionId id, const std::string& room_name) {
  Session* s = st.session(id);
  // Callers check the room and refuse a join of the current room; stay harmless if not.
  if (!s || !st.room(room_name) || s->room == room_name) return;
  const std::string nick = s->nick;
  const std::string old = s->room;

  if (Room* old_room = st.room(old)) {
    old_room->members.erase(id);
    // Storing the old room's msg_count as read means /rooms counts unread messages there only from
    // this moment.
    s->read_counts.insert_or_assign(old, old_room->msg_count);
    room_event(st, old, nick, RoomEvent::LeftForAnotherRoom);
    drop_room_if_empty(st, old);  // an emptied private room goes before the new join line
  }

  Room* r = st.room(room_name);
  const core::UtcTime utc_now = clock_.utc_now();
  // Pruned on entry, so the backlog never replays messages older than history_ttl.
  prune_history(*r, utc_now, config_.history_ttl);

  s->room = room_name;
  s->read_counts.insert_or_assign(room_name, r->msg_count);
  s->mentions.erase(room_name);

  // Example: cap 50 with 12 stored gives n = 12, the whole history; with 80 stored it gives the
  // last 50. The replay is sent as one History batch, and only if something is left after the
  // ignore filter.
  const std::uint64_t cap = r->is_private ? config_.private_history : config_.history;
  const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(cap, r->history.size()));
  std::vector<MessagePtr> backlog = history_for_viewer(*s, r->history.end() - n, r->history.end());
  if (!backlog.empty()) {
    Message batch = Message::make(MessageKind::History, "", "", utc_now);
    batch.room = room_name;
    batch.is_history = true;
    batch.backlog = std::move(backlog);
    deliver(s->tx, std::move(batch));
  }

  room_event(st, room_name, nick, RoomEvent::Joined);  // not a member yet: no own arrival line
  r->members.insert(id);

  const std::uint64_t here = r->members.size();
  const std::string label = room_label(st, room_name);
  std::string topic_zh, topic_en;
  if (r->is_private) {
    topic_zh = "私人房间";
    topic_en = "private room";
  } else {
    topic_zh = r->topic_zh;
    topic_en = r->topic_en.empty() ? r->topic_zh : r->topic_en;
  }

  std::string hint;
  // Only the lone member of a public room gets a pointer to the busiest other room in room_order;
  // on a tie the first one wins, and rooms with no members are never picked.
  if (here == 1 && !r->is_private) {
    const Room* best = nullptr;
    std::uint64_t best_n = 0;
    for (const std::string& name : st.room_order) {
      if (name == room_name) continue;
      const Room* other = st.room(name);
      if (other && other->members.size() > best_n) {
        best = other;
        best_n = other->members.size();
      }
    }
    if (best) {
      const std::string n_text = std::to_string(best_n);
      hint = join_bilingual(
          "这里暂时只有你；#" + best->name + " 有 " + n_text + " 人，/join " + best->name,
          "only you here; #" + best->name + " has " + n_text + " — /join " + best->name);
    } else if (st.sessions.size() > 1) {
      hint = join_bilingual("这里暂时只有你，有人进来会显示在这里",
                            "only you here for now; arrivals show up here");
    } else {
      hint = join_bilingual("暂时只有你在线，有人进来会显示在这里",
                            "you're the only one online for now; arrivals show up here");
    }
  } else if (r->history.empty()) {
    hint = join_bilingual("这里还没有消息，说第一句吧", "no messages yet — say something");
  }

  const std::string count = std::to_string(here);
  Message info =
      Message::make(MessageKind::Info, "已进入 " + label + " · " + topic_zh + " · " + count + " 人",
                    "Now in " + label + " · " + topic_en + " · " + count + " here", utc_now);
  info.room = room_name;
  if (!hint.empty()) info.lines.push_back(std::move(hint));
  deliver(s->tx, std::move(info));
}

void Hub::room_event(HubState& st, const std::string& room, std::string_view nick,
                     RoomEvent event) {
  Room* r = st.room(room);
  if (!r) return;
  const RoomEventText t = room_event_text(event);
  // The subject is never counted: a joiner is added after, a leaver removed before.
  if (t.summarisable && config_.quiet_above > 0 &&
      r->members.size() > static_cast<std::uint64_t>(config_.quiet_above)) {
    // Example: with quiet_above 20 and 21 members, a join or an ordinary leave only increments a
    // pending counter for flush_summaries; quiet_above 0 turns summaries off.
    if (event == RoomEvent::Joined)
      ++r->pending_joins;
    else
      ++r->pending_leaves;
    return;
  }
  post_system(st, room, std::string(nick) + " " + std::string(t.zh), std::string(t.en));
}

void Hub::post_system(HubState& st, const std::string& room, std::string text, std::string en) {
  Room* r = st.room(room);
  if (!r) return;  // no id used up for a vanished room
  Message m = Message::make(MessageKind::System, std::move(text), std::move(en), clock_.utc_now());
  m.room = room;
  m.id = st.take_message_id();
  // One shared Message is built and the same pointer goes to every current member's queue.
  const auto shared = std::make_shared<const Message>(std::move(m));
  for (SessionId member : r->members) {
    if (const Session* s = st.session(member)) deliver(s->tx, shared);
  }
}

// Runs under the hub lock. It first gathers the rooms with pending counts, then posts one system
// line for each and resets that room's counters. Example: 3 joins and 1 leave give "3 人进入、1 人离开"
// and "3 joined, 1 left".
void Hub::flush_summaries() {
  std::lock_guard lock(mu_);
  HubState& st = *state_;
  std::vector<std::string> due;
  for (const auto& [name, room] : st.rooms)
    if (room.pending_joins != 0 || room.pending_leaves != 0) due.push_back(name);
  for (const std::string& name : due) {
    Room& r = *st.room(name);
    std::string zh, en;
    if (r.pending_joins > 0) {
      zh = std::to_string(r.pending_joins) + " 人进入";
      en = std::to_string(r.pending_joins) + " joined";
    }
    if (r.pending_leaves > 0) {
      if (!zh.empty()) {
        zh += "、";
        en += ", ";
      }
      zh += std::to_string(r.pending_leaves) + " 人离开";
      en += std::to_string(r.pending_leaves) + " left";
    }
    // The counters are cleared before posting, so each arrival or departure is reported once.
    r.pending_joins = 0;
    r.pending_leaves = 0;
    post_system(st, name, std::move(zh), std::move(en));
  }
}

}  // namespace kestro::chat
