// Administrator commands: kick, mute, bans, topic, reports and broadcast, one handler
// each. The dispatcher lets only administrators reach them; the ban saver persists what
// /ban, /unban and /unbanall change (it watches ban_version).
#include "chat/admin.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "chat/command_context.h"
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

std::string kicked_by_admin() { return join_bilingual("被管理员踢出", "kicked by admin"); }

// The session a /kick, /mute, /unmute or /ban names, and the arguments around its nick.
struct Target {
  SessionId id = 0;
  Session* session = nullptr;
  std::string_view word;  // the nick as typed, "@"s included
  std::string_view rest;  // after the first ASCII space (tabs do not split), trimmed
};

// The target, found by its nick (leading "@"s dropped, any letter case), or nullopt after
// answering why not: nobody online by that nick, or another administrator (one's own
// session may be the target).
std::optional<Target> find_target(CommandContext& c) {
  const std::size_t space = c.args.find(' ');
  const std::string_view word = c.args.substr(0, space);
  const std::string_view rest = space == std::string_view::npos
                                    ? std::string_view{}
                                    : trim_white_space(c.args.substr(space + 1));
  const std::string cmd(c.name);
  std::string_view nick = word;
  while (!nick.empty() && nick.front() == '@') nick.remove_prefix(1);
  auto found = c.st.nick_index.find(core::to_lower(nick));
  Session* t = found == c.st.nick_index.end() ? nullptr : c.st.session(found->second);
  if (!t) {
    c.reply(MessageKind::Error, "用法：/" + cmd + " <昵称> …（找不到这个人）",
            "Usage: /" + cmd + " <nick> … (user not found)");
    return std::nullopt;
  }
  if (found->second != c.id && t->is_admin) {
    c.reply(MessageKind::Error, "不能对另一位管理员用 /" + cmd + "。",
            "Cannot /" + cmd + " another admin.");
    return std::nullopt;
  }
  return Target{found->second, t, word, rest};
}

}  // namespace

std::vector<SessionId> ban_targets(const std::unordered_map<SessionId, Session>& sessions,
                                   std::string_view key) {
  std::vector<SessionId> out;
  for (const auto& [id, s] : sessions)
    if (s.addr_key == key && !s.is_admin) out.push_back(id);
  return out;
}

std::vector<std::string> ban_list_lines(
    const std::vector<std::pair<std::string_view, core::UtcTime>>& bans, core::UtcTime now) {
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

void cmd_kick(CommandContext& c) {
  const auto t = find_target(c);
  if (!t) return;
  const std::string why = sanitize_text(t->rest, kKickReasonCap);
  // A reason made only of refused characters counts as no reason.
  const std::string farewell =
      why.empty() ? kicked_by_admin() : join_bilingual("被踢出", "kicked") + "：" + why;
  c.disconnect(t->id, farewell, RoomEvent::Kicked);
}

void cmd_mute(CommandContext& c) {
  const auto t = find_target(c);
  if (!t) return;
  const std::int64_t m = penalty_minutes(t->rest, kDefaultMuteMinutes);
  t->session->muted_until = saturating_add(c.now(), std::chrono::minutes(m));
  const std::string ms = std::to_string(m);
  deliver(t->session->tx,
          Message::make(MessageKind::Error, "你被管理员禁言 " + ms + " 分钟。",
                        "You were muted for " + ms + " min by an admin.", c.utc_now()));
  c.reply(MessageKind::Info, "已禁言 " + t->session->nick + " " + ms + " 分钟。",
          "Muted " + t->session->nick + " for " + ms + " min.");
}

void cmd_unmute(CommandContext& c) {
  const auto t = find_target(c);
  if (!t) return;
  t->session->muted_until.reset();
  t->session->strikes = 0;
  deliver(t->session->tx,
          Message::make(MessageKind::Info, "你已解除禁言。", "You can talk again.", c.utc_now()));
  c.reply(MessageKind::Info, "已解除 " + t->session->nick + " 的禁言。",
          "Unmuted " + t->session->nick + ".");
}

void cmd_ban(CommandContext& c) {
  const auto t = find_target(c);
  if (!t) return;
  const std::string key = t->session->addr_key;
  const std::string typed(t->word);
  if (key == "onion") {
    // Every Tor user shares this key: banning it would lock all of them out.
    c.disconnect(t->id, kicked_by_admin(), RoomEvent::Kicked);
    c.reply(MessageKind::Info,
            typed + " 通过 Tor 连接，无法按地址封禁，已改为踢出。屡犯可用 /mute。",
            typed +
                " came via Tor and can't be banned by address — kicked instead. Use /mute "
                "for repeat offenders.");
    return;
  }
  const std::int64_t m = penalty_minutes(t->rest, kDefaultBanMinutes);
  c.st.bans.insert_or_assign(key, saturating_add_minutes(c.utc_now(), m));
  ++c.st.ban_version;
  const std::string ms = std::to_string(m);
  const std::string farewell =
      join_bilingual("被封禁 " + ms + " 分钟", "banned for " + ms + " min");
  for (SessionId victim : ban_targets(c.st.sessions, key))
    c.disconnect(victim, farewell, RoomEvent::Banned);
  c.reply(MessageKind::Info, "已封禁 " + typed + " 的地址 " + ms + " 分钟。",
          "Banned " + typed + "'s address for " + ms + " min.");
}

void cmd_unban(CommandContext& c) {
  const std::string ban_id = core::to_lower(c.args);
  // An id is a key's first 8 characters, or the whole key when shorter: an id of fewer
  // characters can only be a whole key, looked up at once. Otherwise only the keys that
  // begin with the id are looked at, in key order.
  const auto find_key = [&]() -> std::string {
    if (ban_id.empty()) return {};
    if (core::count_chars(ban_id) < kBanIdChars)
      return c.st.bans.find(ban_id) ? ban_id : std::string();
    return c.st.bans.first_with_prefix(
        ban_id, [&](std::string_view key) { return first_chars(key, kBanIdChars) == ban_id; });
  };
  const std::string hit = find_key();
  if (hit.empty()) {
    c.reply(MessageKind::Error, "没有 id 为 " + ban_id + " 的封禁，见 /bans",
            "No ban with id " + ban_id + " — see /bans");
    return;
  }
  c.st.bans.erase(hit);
  ++c.st.ban_version;
  c.reply(MessageKind::Info, "已解封 " + ban_id + "。", "Unbanned " + ban_id + ".");
}

void cmd_unbanall(CommandContext& c) {
  const std::string n = std::to_string(c.st.bans.size());
  // Freeing millions of bans takes long enough to stall every session: the lock only
  // swaps in an empty table, and the old buckets are freed after its release, off the
  // event loops.
  c.defer([old = std::exchange(c.st.bans, BanTable{})]() mutable -> std::optional<Message> {
    old.clear();
    return std::nullopt;
  });
  ++c.st.ban_version;  // also for an empty table: the saver rewrites the file
  c.reply(MessageKind::Info, "已清除 " + n + " 条封禁。", "Cleared " + n + " bans.");
}

void cmd_bans(CommandContext& c) {
  if (c.st.bans.empty()) {
    c.reply(MessageKind::Info, "当前没有封禁。", "No active bans.");
    return;
  }
  // Sorting and formatting millions of bans takes long enough to stall every session: the
  // lock only copies the bucket pointers, the list is built after its release, off the
  // event loops.
  c.defer([table = c.st.bans.snapshot(), utc = c.utc_now()]() -> std::optional<Message> {
    // The keys are views into the snapshot, which outlives the list.
    std::vector<std::pair<std::string_view, core::UtcTime>> list;
    list.reserve(table.size());
    table.for_each([&](const BanView& b) { list.emplace_back(b.key, b.end); });
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string n = std::to_string(table.size());
    Message m = Message::make(MessageKind::Info,
                              n + " 条封禁（id 是匿名地址哈希，后面是剩余时间）· /unban <id>",
                              n + " active bans (id = anonymous address hash, then time left) · "
                                  "/unban <id>",
                              utc);
    m.lines = ban_list_lines(list, utc);
    return m;
  });
}

void cmd_topic(CommandContext& c) {
  const std::string room = c.self().room;
  Room* r = c.st.room(room);
  if (!r) return;
  const std::string topic = sanitize_text(c.args, kTopicCap);
  r->topic_zh = topic;
  r->topic_en = topic;
  c.post_system(room, "房间主题改为：" + topic, "topic changed");
}

void cmd_reports(CommandContext& c) {
  if (c.st.reports.empty()) {
    c.reply(MessageKind::Info, "暂无举报。", "No reports.");
    return;
  }
  const std::string n = std::to_string(c.st.reports.size());
  Message m =
      Message::make(MessageKind::Info, "最近 " + n + " 条举报", n + " recent reports", c.utc_now());
  m.lines.assign(c.st.reports.begin(), c.st.reports.end());
  deliver(c.self().tx, std::move(m));
}

void cmd_broadcast(CommandContext& c) {
  const Session& s = c.self();
  const std::string text = sanitize_text(c.args, c.config().max_len);
  if (text.empty()) {
    c.reply(MessageKind::Error, "用法：/broadcast <内容>", "Usage: /broadcast <text>");
    return;
  }
  Message m = Message::make(MessageKind::Notice, text, "", c.utc_now());
  m.from = s.nick;
  m.id = c.st.take_message_id();
  const auto shared = std::make_shared<const Message>(std::move(m));
  for (const auto& [_, other] : c.st.sessions) deliver(other.tx, shared);
}

}  // namespace kestro::chat
