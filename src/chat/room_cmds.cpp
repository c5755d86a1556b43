// The room and privacy commands: /rooms, /whoami, /join, /leave, /create and /privacy.
// Every move between rooms goes through Hub::join_room (rooms.cpp); these only decide
// whether to move and what to answer the caller.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "chat/command_context.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "chat/text_rules.h"
#include "core/random.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

// Private room codes: no 0/o, 1/l/i, so a code read aloud or retyped survives.
constexpr std::string_view kCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// Ten characters from 31 symbols give 31^10 codes, about 8×10^14, so the collision loop in
// cmd_create rarely has to draw again.
constexpr std::size_t kCodeLength = 10;
// The cost passed to check_flood by cmd_create, charged only after the private-room cap has let
// the request through.
constexpr double kCreateCost = 3;

// Wraps one bilingual line in a Message of the given kind and delivers it to this session's own
// queue only; nothing here reaches the room.
void send(const Session& s, MessageKind kind, std::string zh, std::string en, core::UtcTime t) {
  deliver(s.tx, Message::make(kind, std::move(zh), std::move(en), t));
}

// 10 characters of the alphabet. Bytes from 248 up are skipped so that every character
// is equally likely (248 = 8 × 31).
std::string make_room_code() {
  std::string code;
  while (code.size() < kCodeLength) {
    // Twenty bytes per round against ten needed; the code falls short only if more than ten of
    // them are rejected, and then the outer loop draws another round.
    std::array<std::uint8_t, 20> bytes{};
    core::random_bytes(bytes);
    for (std::uint8_t b : bytes) {
      // Example: byte 250 is skipped, while byte 40 gives 40 % 31 = 9, the symbol 'k'.
      if (b >= 248) continue;
      code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
      if (code.size() == kCodeLength) break;
    }
  }
  return code;
}

// Counts code points with count_chars rather than bytes and appends spaces up to `chars`; text
// already that long is returned unchanged. Example: "lobby" padded to 12 gets 7 spaces.
std::string pad_right(std::string text, std::size_t chars) {
  const std::size_t n = core::count_chars(text);
  if (n < chars) text.append(chars - n, ' ');
  return text;
}

// Same counting as pad_right, but the spaces go in front, so member counts right-align: "7" padded
// to 3 becomes "  7".
std::string pad_left(std::string text, std::size_t chars) {
  const std::size_t n = core::count_chars(text);
  if (n < chars) text.insert(0, chars - n, ' ');
  return text;
}

// Unread is the room's msg_count minus the count stored for it in read_counts (0 when none is
// stored), clamped at 0 so it never wraps. Example: msg_count 42, stored 40 gives 2.
std::uint64_t unread_in(const Session& s, const Room& r) {
  auto it = s.read_counts.find(r.name);
  const std::uint64_t seen = it == s.read_counts.end() ? 0 : it->second;
  return r.msg_count > seen ? r.msg_count - seen : 0;
}

// Floors to whole seconds and returns the remainder as the second value, the pair that
// duration_label takes.
std::pair<std::uint64_t, std::uint32_t> split_duration(core::Duration d) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(d);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((d - secs).count())};
}

}  // namespace

// One line per name in room_order that still has a Room; the '▸ ' marker flags the caller's room
// and names are padded so the member counts form a column.
void cmd_rooms(CommandContext& c) {
  const Session* s = c.st.session(c.id);
  if (!s) return;
  std::vector<std::string> lines;
  for (const std::string& name : c.st.room_order) {
    const Room* r = c.st.room(name);
    if (!r) continue;
    const bool current = name == s->room;
    std::string line = current ? "▸ " : "  ";
    line += "#" + pad_right(name, 12);
    line += ' ';
    line += pad_left(std::to_string(r->members.size()), 3);
    line += "   ";
    // The English topic is added only when present and different, so a room with a single topic
    // shows it once.
    line += r->topic_en.empty() || r->topic_en == r->topic_zh
                ? r->topic_zh
                : join_bilingual(r->topic_zh, r->topic_en);
    // The caller's current room never shows an unread count; any other room shows one, plus an
    // @you note when its name is in the session's mentions.
    if (const std::uint64_t unread = current ? 0 : unread_in(*s, *r); unread != 0) {
      line += "  （" + std::to_string(unread) + " 条新消息 new";
      if (s->mentions.contains(name)) line += "，有人 @你 · @you";
      line += "）";
    }
    lines.push_back(std::move(line));
  }
  // A private current room gets its own line after the list, with its label and member count, so
  // the caller still sees where they are.
  if (const Room* here = c.st.room(s->room); here && here->is_private)
    lines.push_back("▸ " + c.room_label(here->name) + "（私人房间 · private）" +
                    std::to_string(here->members.size()));

  // The online figure counts every session in the hub, whatever room it is in.
  const std::string online = std::to_string(c.st.sessions.size());
  Message m = Message::make(MessageKind::Info, "房间 · 共 " + online + " 人在线",
                            "Rooms · " + online + " online", c.utc_now());
  m.lines = std::move(lines);
  deliver(s->tx, std::move(m));
}

void cmd_whoami(CommandContext& c) {
  const Session* s = c.st.session(c.id);
  if (!s) return;
  const std::string label = c.room_label(s->room);
  send(*s, MessageKind::Info, "你是 " + s->nick + "，在 " + label + "。",
       "You are " + s->nick + " in " + label + ".", c.utc_now());
}

void cmd_join(CommandContext& c) {
  const Session* s = c.st.session(c.id);
  if (!s) return;
  std::string_view raw = trim_white_space(c.args);
  // Strips any number of leading '#' and '~' before lower-casing, so "  ##Chinese" becomes
  // "chinese". An argument made only of those characters makes find_first_not_of return npos, min
  // clamps it to the size, and the empty name gets the usage line.
  raw.remove_prefix(std::min(raw.find_first_not_of("#~"), raw.size()));
  const std::string name = core::to_lower(raw);
  const core::UtcTime now = c.utc_now();

  if (name.empty()) {
    send(*s, MessageKind::Error, "用法：/join <房间>，例如 /join chinese",
         "Usage: /join <room>, e.g. /join english", now);
    return;
  }
  if (!c.st.room(name)) {
    const std::string quoted = quote_text(name);
    send(*s, MessageKind::Error,
         "没有 " + quoted + " 这个房间。/rooms 查看公共房间，/create 创建私人房间。",
         "No such room " + quoted + ". /rooms lists public rooms; /create makes a private one.",
         now);
    return;
  }
  // Joining the current room is answered here; join_room would otherwise return without a word.
  if (name == s->room) {
    const std::string label = c.room_label(name);
    send(*s, MessageKind::Error, "你已经在 " + label + " 了。", "You are already in " + label + ".",
         now);
    return;
  }
  // Private rooms too: knowing the name is the invitation.
  c.join_room(name);
}

void cmd_leave(CommandContext& c) {
  const Session* s = c.st.session(c.id);
  // The lobby is the first entry of room_order; with no rooms listed the command does nothing.
  if (!s || c.st.room_order.empty()) return;
  const std::string lobby = c.st.room_order.front();
  if (s->room == lobby) {
    send(*s, MessageKind::Error, "你已经在 #" + lobby + " 了。",
         "You are already in #" + lobby + ".", c.utc_now());
    return;
  }
  c.join_room(lobby);  // an emptied private room is deleted on the way out
}

void cmd_create(CommandContext& c) {
  Session* s = c.st.session(c.id);
  if (!s) return;
  // Private rooms are counted by a scan over every room on each /create.
  std::uint64_t private_rooms = 0;
  for (const auto& [name, room] : c.st.rooms)
    if (room.is_private) ++private_rooms;
  if (private_rooms >= c.config().max_private_rooms) {
    // Refused before the flood rule: no token spent.
    send(*s, MessageKind::Error, "现在私人房间太多了，请稍后再试。",
         "Too many private rooms right now, try later.", c.utc_now());
    return;
  }
  // When check_flood refuses, no room is created and the command ends here.
  if (!c.check_flood(*s, kCreateCost)) return;

  std::string name;
  // Draws a fresh code until no room has the name; the "p-" prefix is part of the name users type
  // after /join.
  do name = "p-" + make_room_code();
  while (c.st.rooms.contains(name));
  c.st.rooms.emplace(name, Room::make(name, "", "", true));
  // join_room delivers the backlog and the "Now in" line, so those reach the caller before the two
  // notices below.
  c.join_room(name);

  // The session is looked up again after join_room instead of reusing the earlier pointer, and the
  // notices are skipped if it is gone.
  s = c.st.session(c.id);
  if (!s) return;
  const core::UtcTime now = c.utc_now();
  send(*s, MessageKind::Info, "私人房间已创建。把这个房间码发给朋友：/join " + name,
       "Private room created. Give your friends this code: /join " + name, now);
  send(*s, MessageKind::Info, "最后一个人离开后，房间连同聊天记录一起消失。",
       "The room disappears (with its history) when the last person leaves.", now);
}

void cmd_privacy(CommandContext& c) {
  const Session* s = c.st.session(c.id);
  if (!s) return;
  // The TTL is split so duration_label can print whole hours or minutes, e.g. 7200 s reads "2 小时"
  // and "2h".
  const auto [ttl_s, ttl_ns] = split_duration(c.config().history_ttl);
  const auto [ttl_zh, ttl_en] = duration_label(ttl_s, ttl_ns);
  const std::string cap = std::to_string(c.config().history);

  std::string bans_zh = "仅在内存，重启即清空";
  std::string bans_en = "memory only, gone on restart";
  if (c.config().ban_file_enabled) {
    bans_zh = "已开启持久化：仅被封禁地址的哈希写入磁盘";
    bans_en = "persisted: only hashes of banned addresses are written to disk";
  }

  std::string tor_zh = "未开启洋葱服务";
  std::string tor_en = "no onion service on this server";
  if (c.config().onion_enabled) {
    tor_zh = "已开启，可通过 .onion 地址连接，服务器看不到你的 IP";
    tor_en = "onion service available: connect via .onion and the server never sees your IP";
  }
  // tor_exits appends to whichever onion text was chosen above, so both settings can show on one
  // line.
  if (c.config().tor_exits) {
    tor_zh += "；用 Tor 浏览器直连也欢迎，Tor 用户共用一组宽松限额";
    tor_en += "; Tor Browser users are welcome and share generous limits";
  }

  std::string idle_zh = "不会因为不发言而断开";
  std::string idle_en = "never disconnected for being quiet";
  // A zero idle_timeout means no idle disconnect; any other value goes through duration_label,
  // e.g. 1800 s becomes "30 分钟" / "30m".
  if (c.config().idle_timeout != core::Duration::zero()) {
    const auto [idle_s, idle_ns] = split_duration(c.config().idle_timeout);
    const auto [zh, en] = duration_label(idle_s, idle_ns);
    idle_zh = zh + " 不发言自动断开";
    idle_en = "disconnected after " + en + " without posting";
  }

  Message m =
      Message::make(MessageKind::Info, "本服务器的数据政策", "Privacy on this server", c.utc_now());
  // lines and lines_en are parallel lists of ten entries in the same order; keep them matched when
  // editing either.
  m.lines = {
      "消息   只在内存里，每个房间最多 " + cap + " 条、保留 " + ttl_zh +
          "，然后自动删除；服务器重启即清空；私聊不保存",
      "不记录 IP、昵称、消息内容都不写入日志；不收集 SSH 公钥；没有账号",
      "地址   只用来限流和封禁，以匿名哈希保存，不显示给任何人（包括管理员）",
      "封禁   " + bans_zh,
      "Tor    " + tor_zh,
      "空闲   " + idle_zh,
      "管理员 可以踢出、禁言、封禁（都会公开显示）；看不到私聊，聊天室里也没有查看 IP 的功能",
      "删除   /forget 立刻从房间历史中删除你本次连接发过的所有消息",
      "边界   SSH 只加密传输：服务器进程能看到明文，VPS 运营者在系统层面能看到连接来源 IP。",
      "       想对运营者也隐藏 IP 请用 Tor；任何时候都不要发送能识别你身份的信息。",
  };
  m.lines_en = {
      "Messages   memory only, at most " + cap + " per room, kept " + ttl_en +
          ", then deleted; a restart wipes them; private messages are never stored",
      "No logs    no IPs, nicknames or message text in logs; no SSH public keys collected; no "
      "accounts",
      "Addresses  used only for rate limits and bans, kept as anonymous hashes, shown to no one "
      "(admins included)",
      "Bans       " + bans_en,
      "Tor        " + tor_en,
      "Idle       " + idle_en,
      "Admins     can kick, mute and ban (always shown publicly); can't read private messages; no "
      "IP lookup in the chat",
      "Erase      /forget removes everything you posted this session from room history, now",
      "Limits     SSH encrypts the connection only: the server process sees plaintext and the VPS "
      "operator sees source IPs.",
      "           Use Tor to hide your IP from the operator too; never post anything that "
      "identifies you.",
  };
  deliver(s->tx, std::move(m));
}

}  // namespace kestro::chat
