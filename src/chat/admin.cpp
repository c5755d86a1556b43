// Administrator commands: kick, mute, bans, topic, reports and broadcast. The dispatcher
// only routes these names here for administrators; the ban saver persists what /ban,
// /unban and /unbanall change (it watches ban_version).
#include "chat/admin.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <utility>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "chat/text_rules.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

constexpr std::size_t kKickReasonCap = 120;
constexpr std::size_t kTopicCap = 80;
constexpr std::int64_t kDefaultMuteMinutes = 10;
constexpr std::int64_t kDefaultBanMinutes = 60;
constexpr std::size_t kBanIdChars = 8;

// The first n characters of a text (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) core::decode_utf8(s, pos);
  return s.substr(0, pos);
}

// Minutes for /mute and /ban: the count when positive, else the default, at most a century.
std::int64_t penalty_minutes(std::string_view rest, std::int64_t fallback) {
  const auto n = parse_count(rest);
  if (!n || *n <= 0) return fallback;
  return std::min(*n, kMaxPenaltyMinutes);
}

// utc + m minutes, held at the end of the UTC range (a clock set centuries ahead).
core::UtcTime saturating_add_minutes(core::UtcTime utc, std::int64_t m) {
  const std::chrono::minutes d(m);
  if (utc > core::UtcTime{} && core::UtcTime::max() - utc < d) return core::UtcTime::max();
  return utc + d;
}

void reply(HubState& st, SessionId id, MessageKind kind, std::string zh, std::string en,
           core::UtcTime now) {
  // The administrator may have removed their own session (/kick of oneself).
  if (const Session* s = st.session(id))
    deliver(s->tx, Message::make(kind, std::move(zh), std::move(en), now));
}

std::string kicked_by_admin() { return join_bilingual("被管理员踢出", "kicked by admin"); }

}  // namespace

std::vector<SessionId> ban_targets(const std::unordered_map<SessionId, Session>& sessions,
                                   std::string_view key) {
  std::vector<SessionId> out;
  for (const auto& [id, s] : sessions)
    if (s.addr_key == key && !s.is_admin) out.push_back(id);
  return out;
}

std::vector<std::string> ban_list_lines(
    const std::vector<std::pair<std::string, core::UtcTime>>& bans, core::UtcTime now) {
  std::vector<std::string> lines;
  lines.reserve(bans.size());
  for (const auto& [key, end] : bans) {
    // Both ends come from the UTC clock's range, so the difference fits; truncated to seconds.
    std::int64_t left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
    if (left < 0) left = 0;
    const auto rounded = static_cast<std::uint64_t>((left + 30) / 60 * 60);
    lines.push_back("  " + std::string(first_chars(key, kBanIdChars)) + "   " +
                    format_duration(rounded));
  }
  return lines;
}

std::optional<std::int64_t> parse_count(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!core::is_white_space(core::decode_utf8(text, next))) break;
    pos = next;
  }
  text.remove_prefix(pos);
  if (text.empty()) return std::nullopt;
  std::size_t len = 0;
  const bool sign = text[0] == '+' || text[0] == '-';
  if (sign) ++len;
  const std::size_t digits_start = len;
  while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
  if (len == digits_start) return std::nullopt;  // no digit, or a lone sign
  // from_chars takes "-" but not "+".
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, text.data() + len, value);
  if (ec != std::errc{} || ptr != text.data() + len) return std::nullopt;  // outside 64 bits
  return value;
}

void Hub::cmd_admin(HubState& st, SessionId id, std::string_view name, std::string_view args) {
  const core::UtcTime utc = clock_.utc_now();
  const core::Instant now = clock_.now();
  const std::string cmd(name);

  const std::size_t space = args.find(' ');
  const std::string_view word = args.substr(0, space);
  const std::string_view rest = space == std::string_view::npos
                                    ? std::string_view{}
                                    : trim_white_space(args.substr(space + 1));

  if (name == "kick" || name == "mute" || name == "unmute" || name == "ban") {
    std::string_view nick = word;
    while (!nick.empty() && nick.front() == '@') nick.remove_prefix(1);
    auto found = st.nick_index.find(core::to_lower(nick));
    Session* t = found == st.nick_index.end() ? nullptr : st.session(found->second);
    if (!t) {
      reply(st, id, MessageKind::Error, "用法：/" + cmd + " <昵称> …（找不到这个人）",
            "Usage: /" + cmd + " <nick> … (user not found)", utc);
      return;
    }
    const SessionId target = found->second;
    if (target != id && t->is_admin) {
      reply(st, id, MessageKind::Error, "不能对另一位管理员用 /" + cmd + "。",
            "Cannot /" + cmd + " another admin.", utc);
      return;
    }

    if (name == "kick") {
      const std::string why = sanitize_text(rest, kKickReasonCap);
      // A reason made only of refused characters counts as no reason.
      const std::string farewell =
          why.empty() ? kicked_by_admin() : join_bilingual("被踢出", "kicked") + "：" + why;
      disconnect(st, target, farewell, RoomEvent::Kicked);
      return;
    }

    if (name == "mute") {
      const std::int64_t m = penalty_minutes(rest, kDefaultMuteMinutes);
      t->muted_until = saturating_add(now, std::chrono::minutes(m));
      const std::string ms = std::to_string(m);
      deliver(t->tx, Message::make(MessageKind::Error, "你被管理员禁言 " + ms + " 分钟。",
                                   "You were muted for " + ms + " min by an admin.", utc));
      reply(st, id, MessageKind::Info, "已禁言 " + t->nick + " " + ms + " 分钟。",
            "Muted " + t->nick + " for " + ms + " min.", utc);
      return;
    }

    if (name == "unmute") {
      t->muted_until.reset();
      t->strikes = 0;
      deliver(t->tx,
              Message::make(MessageKind::Info, "你已解除禁言。", "You can talk again.", utc));
      reply(st, id, MessageKind::Info, "已解除 " + t->nick + " 的禁言。",
            "Unmuted " + t->nick + ".", utc);
      return;
    }

    // ban
    const std::string key = t->addr_key;
    const std::string typed(word);
    if (key == "onion") {
      // Every Tor user shares this key: banning it would lock all of them out.
      disconnect(st, target, kicked_by_admin(), RoomEvent::Kicked);
      reply(st, id, MessageKind::Info,
            typed + " 通过 Tor 连接，无法按地址封禁，已改为踢出。屡犯可用 /mute。",
            typed +
                " came via Tor and can't be banned by address — kicked instead. Use /mute "
                "for repeat offenders.",
            utc);
      return;
    }
    const std::int64_t m = penalty_minutes(rest, kDefaultBanMinutes);
    st.bans.insert_or_assign(key, saturating_add_minutes(utc, m));
    ++st.ban_version;
    const std::string ms = std::to_string(m);
    const std::string farewell =
        join_bilingual("被封禁 " + ms + " 分钟", "banned for " + ms + " min");
    for (SessionId victim : ban_targets(st.sessions, key))
      disconnect(st, victim, farewell, RoomEvent::Banned);
    reply(st, id, MessageKind::Info, "已封禁 " + typed + " 的地址 " + ms + " 分钟。",
          "Banned " + typed + "'s address for " + ms + " min.", utc);
    return;
  }

  if (name == "unban") {
    const std::string ban_id = core::to_lower(args);
    auto hit = st.bans.end();
    if (!ban_id.empty()) {
      for (auto it = st.bans.begin(); it != st.bans.end(); ++it) {
        if (first_chars(it->first, kBanIdChars) == ban_id) {
          hit = it;
          break;
        }
      }
    }
    if (hit == st.bans.end()) {
      reply(st, id, MessageKind::Error, "没有 id 为 " + ban_id + " 的封禁，见 /bans",
            "No ban with id " + ban_id + " — see /bans", utc);
      return;
    }
    st.bans.erase(hit);
    ++st.ban_version;
    reply(st, id, MessageKind::Info, "已解封 " + ban_id + "。", "Unbanned " + ban_id + ".", utc);
    return;
  }

  if (name == "unbanall") {
    const std::string n = std::to_string(st.bans.size());
    st.bans.clear();
    ++st.ban_version;  // also for an empty table: the saver rewrites the file
    reply(st, id, MessageKind::Info, "已清除 " + n + " 条封禁。", "Cleared " + n + " bans.", utc);
    return;
  }

  if (name == "bans") {
    if (st.bans.empty()) {
      reply(st, id, MessageKind::Info, "当前没有封禁。", "No active bans.", utc);
      return;
    }
    std::vector<std::pair<std::string, core::UtcTime>> list(st.bans.begin(), st.bans.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string n = std::to_string(st.bans.size());
    Message m = Message::make(MessageKind::Info,
                              n + " 条封禁（id 是匿名地址哈希，后面是剩余时间）· /unban <id>",
                              n + " active bans (id = anonymous address hash, then time left) · "
                                  "/unban <id>",
                              utc);
    m.lines = ban_list_lines(list, utc);
    if (const Session* s = st.session(id)) deliver(s->tx, std::move(m));
    return;
  }

  if (name == "topic") {
    const Session* s = st.session(id);
    if (!s) return;
    const std::string room = s->room;
    Room* r = st.room(room);
    if (!r) return;
    const std::string topic = sanitize_text(args, kTopicCap);
    r->topic_zh = topic;
    r->topic_en = topic;
    post_system(st, room, "房间主题改为：" + topic, "topic changed");
    return;
  }

  if (name == "reports") {
    if (st.reports.empty()) {
      reply(st, id, MessageKind::Info, "暂无举报。", "No reports.", utc);
      return;
    }
    const std::string n = std::to_string(st.reports.size());
    Message m =
        Message::make(MessageKind::Info, "最近 " + n + " 条举报", n + " recent reports", utc);
    m.lines.assign(st.reports.begin(), st.reports.end());
    if (const Session* s = st.session(id)) deliver(s->tx, std::move(m));
    return;
  }

  if (name == "broadcast" || name == "announce") {
    const Session* s = st.session(id);
    if (!s) return;
    const std::string text = sanitize_text(args, config_.max_len);
    if (text.empty()) {
      reply(st, id, MessageKind::Error, "用法：/broadcast <内容>", "Usage: /broadcast <text>", utc);
      return;
    }
    Message m = Message::make(MessageKind::Notice, text, "", utc);
    m.from = s->nick;
    m.id = st.take_message_id();
    const auto shared = std::make_shared<const Message>(std::move(m));
    for (const auto& [_, other] : st.sessions) deliver(other.tx, shared);
    return;
  }
  assert(false && "the dispatcher routes only the eleven administrator names");
}

}  // namespace kestro::chat
