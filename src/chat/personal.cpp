// Personal commands: private messages, /me, /who, nick changes, ignore lists, reports,
// /forget, the bell and the theme. The abuse rules (mute, flood, repetition) are
// input.cpp's.
#include "chat/personal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "chat/command_context.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "chat/text_rules.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

// The cap only bounds the sanitized text; is_valid_nick then allows at most 16 characters, so a
// 20-character argument survives sanitizing and is still refused.
constexpr std::size_t kNickCap = 32;  // characters kept of a /nick argument
constexpr std::size_t kReportReasonCap = 200;
constexpr std::size_t kWhoShown = 120;
constexpr std::size_t kWhoPerLine = 6;

// Held lower-case because is_reserved_nick compares the lower-cased nick against these exact
// strings.
constexpr std::array<std::string_view, 11> kReservedNicks = {
    "you",    "mod",    "root",      "admin",     "guest",        "plain",
    "system", "server", "moderator", "anonymous", "administrator"};

// One theme: the name stored in the session, the label shown in each language, and the words
// parse_theme_name accepts for it.
struct ThemeEntry {
  ThemeName name;
  std::string_view zh;
  std::string_view en;
  std::array<std::string_view, 8> words;  // empty slots unused
};

// Order matters: cmd_theme cycles by index (0 green, 1 dark, 2 light) and theme_entry falls back
// to index 0. The dark and light rows fill six of eight word slots, leaving two empty views each.
constexpr std::array<ThemeEntry, 3> kThemes = {{
    {"green",
     "护眼绿",
     "eye-care green",
     {"green", "eye", "eyecare", "eye-care", "绿", "绿色", "护眼", "护眼绿"}},
    {"dark", "黑色", "black", {"dark", "black", "黑", "暗", "黑色", "深色"}},
    {"light", "白色", "white", {"light", "white", "白", "亮", "白色", "浅色"}},
}};

// Removes every leading "@", so "@@bob" becomes "bob" and a string of only "@"s becomes empty.
std::string_view strip_at(std::string_view s) {
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  return s;
}

// "%m-%d %H:%MZ" of a UTC time.
std::string report_stamp(core::UtcTime t) {
  using namespace std::chrono;
  // Flooring to days gives the start of the UTC day; the remainder, floored to minutes, yields
  // hours and minutes, so seconds are cut, not rounded.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(t - day)};
  // The formatted text is always 12 characters ("MM-DD HH:MMZ"), well inside the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u-%02u %02d:%02dZ", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

void answer(const Session& s, MessageKind kind, std::string zh, std::string en, core::UtcTime now) {
  // Builds the Message with the caller's time and hands it to this session's queue only.
  deliver(s.tx, Message::make(kind, std::move(zh), std::move(en), now));
}

const ThemeEntry& theme_entry(ThemeName name) {
  for (const ThemeEntry& t : kThemes)
    if (t.name == name) return t;
  // A name not in the table gets the green entry's labels.
  return kThemes[0];
}

// Splits "target rest" at the first ASCII space; leading "@"s of the target are dropped.
std::pair<std::string_view, std::string_view> split_target(std::string_view args) {
  // With no space sp is npos, so rest is empty and substr(0, npos) keeps the whole string as
  // target. "@bob hi there" gives "bob" and "hi there"; only the first space splits, so rest keeps
  // any later spaces.
  const std::size_t sp = args.find(' ');
  const std::string_view rest =
      sp == std::string_view::npos ? std::string_view{} : args.substr(sp + 1);
  return {strip_at(args.substr(0, sp)), rest};
}

}  // namespace

bool is_valid_nick(std::string_view nick) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < nick.size()) {
    // decode_utf8 advances pos past one code point, so count is characters, not bytes: a
    // two-character Chinese nick is six bytes and valid.
    const char32_t c = core::decode_utf8(nick, pos);
    // Tested before the character rule, so scanning stops at the seventeenth character.
    if (++count > 16) return false;
    if (!is_nick_char(c)) return false;  // U+FFFD from ill-formed input too
  }
  // Also rejects the empty string and single characters.
  return count >= 2;
}

bool is_reserved_nick(std::string_view nick) {
  // Lower-cased first, so "Admin" and "ADMIN" are reserved too.
  const std::string lower = core::to_lower(nick);
  return std::find(kReservedNicks.begin(), kReservedNicks.end(), lower) != kReservedNicks.end();
}

std::optional<ThemeName> parse_theme_name(std::string_view text) {
  const std::string word = core::to_lower(trim_white_space(text));
  // Needed before the search: the shorter alias rows hold empty slots that an empty word would
  // otherwise match.
  if (word.empty()) return std::nullopt;
  for (const ThemeEntry& t : kThemes)
    if (std::find(t.words.begin(), t.words.end(), word) != t.words.end()) return t.name;
  return std::nullopt;
}

namespace {

// A private message from the caller; /msg and /r.
void send_private(CommandContext& c, std::string_view target, std::string_view text) {
  Session& s = c.self();
  const core::UtcTime now = c.utc_now();
  // An argument that sanitizes to nothing gets the usage reply, the same as a missing one.
  const std::string clean = sanitize_text(text, c.config().max_len);
  if (target.empty() || clean.empty()) {
    answer(s, MessageKind::Error, "用法：/msg <昵称> <内容>", "Usage: /msg <nick> <message>", now);
    return;
  }
  // Nicks are indexed lower-cased, so "Bob" and "bob" reach the same session.
  auto found = c.st.nick_index.find(core::to_lower(target));
  if (found == c.st.nick_index.end()) {
    const std::string q = quote_text(target);
    answer(s, MessageKind::Error, q + " 不在线。", "No user named " + q + " online.", now);
    return;
  }
  // This and the usage and offline replies come before the abuse checks, so they are sent even to
  // a muted or flooding session.
  if (found->second == c.id) {
    answer(s, MessageKind::Error, "在跟自己说话？😄", "Talking to yourself? 😄", now);
    return;
  }
  Session* t = c.st.session(found->second);
  if (!t) return;  // the index only names live sessions
  // Any one of these refusing ends the command with nothing delivered to either side.
  if (c.check_muted(s) || !c.check_flood(s, 1) || c.check_repeat(s, clean)) return;

  // One time for both copies, so the recipient's DmIn and the sender's DmOut carry the same stamp.
  const core::UtcTime time = c.utc_now();
  // An ignoring target gets nothing and keeps its /r; the sender is not told.
  if (!t->ignored.contains(c.id)) {
    t->last_dm_from = s.nick;
    deliver(t->tx, Message::direct(time, s.nick, t->nick, clean, MessageKind::DmIn));
  }
  // The echo goes out even when the target ignores the sender, so the sender's view looks like any
  // other send.
  deliver(s.tx, Message::direct(time, s.nick, t->nick, clean, MessageKind::DmOut));
}

}  // namespace

void cmd_msg(CommandContext& c) {
  // The target is the first space-separated word of the arguments with leading "@"s removed;
  // everything after that space is the text.
  const auto [target, text] = split_target(c.args);
  send_private(c, target, text);
}

void cmd_reply(CommandContext& c) {
  const Session& s = c.self();
  // Empty until a private message has actually been delivered here; a message from a sender this
  // session ignores does not count.
  if (s.last_dm_from.empty()) {
    c.reply(MessageKind::Error, "还没有人私信你。", "Nobody has messaged you yet.");
    return;
  }
  const std::string target = s.last_dm_from;  // the message may change the session
  // The nick is looked up again, so /r gets the offline reply if that writer has disconnected;
  // renames are followed because cmd_nick rewrites last_dm_from.
  send_private(c, target, c.args);
}

void cmd_me(CommandContext& c) { c.post_chat(c.args, true); }

void cmd_who(CommandContext& c) {
  const Session& s = c.self();
  // Sorting pairs by the lower-cased key first gives case-insensitive order; equal keys fall back
  // to comparing the nick as typed.
  std::vector<std::pair<std::string, std::string>> nicks;  // (lower-cased, as is)
  const Room* room = c.st.room(s.room);
  if (room) {
    nicks.reserve(room->members.size());
    // Members without a live session are skipped, so total can be below members.size().
    for (SessionId m : room->members)
      if (const Session* ms = c.st.session(m))
        nicks.emplace_back(core::to_lower(ms->nick), ms->nick);
  }
  // UTF-8 byte order is code point order.
  std::sort(nicks.begin(), nicks.end());
  const std::size_t total = nicks.size();
  // At most 120 nicks, six per line: 125 members give 20 lines of six and then a line "  … +5".
  const std::size_t shown = std::min(total, kWhoShown);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < shown; i += kWhoPerLine) {
    // Nicks joined by two blanks after a two-blank indent.
    std::string out = "  ";
    for (std::size_t j = i; j < std::min(shown, i + kWhoPerLine); ++j) {
      // Separator before every nick but the first on its line.
      if (j > i) out += "  ";
      out += nicks[j].second;
    }
    lines.push_back(std::move(out));
  }
  if (total > kWhoShown) lines.push_back("  … +" + std::to_string(total - kWhoShown));

  const std::string label = c.room_label(s.room);
  const std::string n = std::to_string(total);
  // Whole-hub session count, shown beside the room's own count n.
  const std::string online = std::to_string(c.st.sessions.size());
  Message m =
      Message::make(MessageKind::Info, label + " 里有 " + n + " 人 · 共 " + online + " 人在线",
                    n + " in " + label + " · " + online + " online total", c.utc_now());
  m.lines = std::move(lines);
  deliver(s.tx, std::move(m));
}

void cmd_nick(CommandContext& c) {
  Session& s = c.self();
  const core::UtcTime utc = c.utc_now();
  const std::string wanted = sanitize_text(c.args, kNickCap);
  if (wanted.empty()) {
    answer(s, MessageKind::Info, "你现在叫 " + s.nick + "。用法：/nick <新名字>",
           "You are " + s.nick + ". Usage: /nick <new name>", utc);
    return;
  }
  // A case-only change such as Bob to bob passes the equality test below and goes on as a rename;
  // the index lookup then finds the caller's own id, so the nick is not taken.
  if (!is_valid_nick(wanted)) {
    answer(s, MessageKind::Error, "昵称要 2–16 个字，可用中文、字母、数字、_ 和 -。",
           "Nicknames are 2–16 letters, digits, _ or -.", utc);
    return;
  }
  const std::string q = quote_text(wanted);
  // Admins skip only this reserved-name check and the hold and cooldown below; validity still
  // applies to them.
  if (is_reserved_nick(wanted) && !s.is_admin) {
    answer(s, MessageKind::Error, q + " 是保留名字，换一个吧。", q + " is reserved.", utc);
    return;
  }
  // Renaming to the exact current nick does nothing and sends no reply.
  if (wanted == s.nick) return;

  const core::Instant now = c.now();
  const std::string key = core::to_lower(wanted);
  bool taken = false;
  // An index entry counts as taken only when it belongs to another session.
  if (auto it = c.st.nick_index.find(key); it != c.st.nick_index.end() && it->second != c.id) {
    taken = true;
  } else if (auto hold = c.st.nick_holds.find(key); hold != c.st.nick_holds.end()) {
    // Held for the address that last chose it.
    taken = hold->second.addr_key != s.addr_key && now < hold->second.until && !s.is_admin;
  }
  if (taken) {
    answer(s, MessageKind::Error, q + " 已经有人用了。", q + " is taken.", utc);
    return;
  }
  // Checked after the name checks, so a muted session still learns whether a nick is free before
  // being refused.
  if (c.check_muted(s)) return;
  if (s.last_rename && !s.is_admin) {
    // saturating_add keeps a very large cooldown from overflowing the instant.
    const core::Instant allowed = saturating_add(*s.last_rename, c.config().rename_cooldown);
    if (now < allowed) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(allowed - now).count();
      // Whole seconds plus one: 2.4 s left truncates to 2 and shows 3, so waiting the shown time
      // is always enough.
      const std::string wait = std::to_string(whole + 1);
      answer(s, MessageKind::Error, "请过 " + wait + " 秒再改名。",
             "Wait " + wait + "s before changing nick again.", utc);
      return;
    }
  }

  const std::string old = s.nick;
  s.nick = wanted;
  s.last_rename = now;
  s.publish_render();  // before the rename line reaches our own front end
  // Drops the old key only while it still points at this session, so another session's entry under
  // that key stays.
  if (auto it = c.st.nick_index.find(core::to_lower(old));
      it != c.st.nick_index.end() && it->second == c.id)
    c.st.nick_index.erase(it);
  // insert_or_assign also covers a case-only rename, where old and new keys are equal and the
  // erase above just removed that entry.
  c.st.nick_index.insert_or_assign(key, c.id);
  c.st.nick_holds.erase(key);  // taking a held nick ends its hold
  // Keeps /r working for everyone this session wrote to.
  for (auto& [_, other] : c.st.sessions)
    if (other.last_dm_from == old) other.last_dm_from = wanted;
  c.post_system(s.room, old + " 改名为 " + wanted, "renamed");
}

namespace {

// /ignore with `ignore` true, /unignore with it false.
void ignore_nick(CommandContext& c, bool ignore) {
  Session& s = c.self();
  const core::UtcTime now = c.utc_now();
  // Trimmed and then stripped of leading "@", so " @bob " names bob.
  const std::string_view name = strip_at(trim_white_space(c.args));
  if (name.empty()) {
    std::vector<std::string> nicks;
    // Ignored ids whose session has ended are left out; ids are never reused, so an ignore stops
    // applying once its target reconnects.
    for (SessionId other : s.ignored)
      if (const Session* o = c.st.session(other)) nicks.push_back(o->nick);
    if (nicks.empty()) {
      answer(s, MessageKind::Info, "你没有屏蔽任何人。用法：/ignore <昵称>",
             "You aren't ignoring anyone. Usage: /ignore <nick>", now);
      return;
    }
    std::sort(nicks.begin(), nicks.end());
    std::string list;
    for (const std::string& n : nicks) {
      if (!list.empty()) list += ", ";
      list += n;
    }
    answer(s, MessageKind::Info, "已屏蔽：" + list, "Ignoring: " + list, now);
    return;
  }
  auto found = c.st.nick_index.find(core::to_lower(name));
  // A missing index entry and an index entry pointing at no session both give the offline reply.
  const Session* t = found == c.st.nick_index.end() ? nullptr : c.st.session(found->second);
  if (!t) {
    const std::string q = quote_text(name);
    answer(s, MessageKind::Error, q + " 不在线。", "No user named " + q + " online.", now);
    return;
  }
  // Tested after the lookup, so self-ignore is refused only for a name that resolves.
  if (found->second == c.id) {
    answer(s, MessageKind::Error, "不能屏蔽自己。", "You can't ignore yourself.", now);
    return;
  }
  if (ignore) {
    // Inserting an id already present, or erasing an absent one, leaves the set unchanged, so
    // repeating either command only repeats the reply.
    s.ignored.insert(found->second);
    answer(s, MessageKind::Info, "已屏蔽 " + t->nick + "，看不到对方的消息（对方重连后失效）。",
           "Ignoring " + t->nick + " — you won't see their messages (until they reconnect).", now);
  } else {
    s.ignored.erase(found->second);
    answer(s, MessageKind::Info, "已取消屏蔽 " + t->nick + "。",
           "No longer ignoring " + t->nick + ".", now);
  }
}

}  // namespace

void cmd_ignore(CommandContext& c) { ignore_nick(c, true); }

void cmd_unignore(CommandContext& c) { ignore_nick(c, false); }

void cmd_report(CommandContext& c) {
  const auto [target, reason] = split_target(c.args);
  Session& s = c.self();
  const core::UtcTime now = c.utc_now();
  const std::string why = sanitize_text(reason, kReportReasonCap);
  auto found =
      target.empty() ? c.st.nick_index.end() : c.st.nick_index.find(core::to_lower(target));
  const Session* t = found == c.st.nick_index.end() ? nullptr : c.st.session(found->second);
  if (!t) {
    answer(s, MessageKind::Error, "用法：/report <昵称> <原因>（对方须在线）",
           "Usage: /report <nick> <reason> (user must be online)", now);
    return;
  }
  // Weight 3 against the flood check, heavier than the 1 used by /msg and /forget.
  if (!c.check_flood(s, 3)) return;

  // Stored in English only; the reason may be empty since only the target is required.
  std::string line = "[" + report_stamp(now) + "] " + s.nick + " reported " + t->nick + " in " +
                     c.room_label(t->room) + ": " + why;
  // Once the list exceeds kMaxReports the oldest reports are dropped from the front.
  c.st.reports.push_back(line);
  while (c.st.reports.size() > HubState::kMaxReports) c.st.reports.pop_front();

  // One shared Message goes to every admin's queue instead of a copy each.
  auto notice = std::make_shared<const Message>([&] {
    Message m = Message::make(MessageKind::Notice, "举报", "Report", now);
    m.lines = {line};
    return m;
  }());
  std::uint64_t admins = 0;
  for (const auto& [_, other] : c.st.sessions) {
    if (!other.is_admin) continue;
    deliver(other.tx, notice);
    ++admins;
  }
  // The report stays in st.reports either way, so moderators can see it later.
  if (admins == 0) {
    answer(s, MessageKind::Info, "已记录，管理员上线后可见。",
           "Report saved; no moderator is online right now.", now);
  } else {
    const std::string n = std::to_string(admins);
    answer(s, MessageKind::Info, "已通知 " + n + " 位管理员。",
           "Report sent to " + n + " moderator(s).", now);
  }
}

void cmd_forget(CommandContext& c) {
  Session& s = c.self();
  if (!c.check_flood(s, 1)) return;
  std::uint64_t removed = 0;
  // Removes only this session's posts from stored history, matched by author id; posts made under
  // an earlier session id are untouched.
  for (auto& [_, room] : c.st.rooms) {
    auto keep = std::remove_if(room.history.begin(), room.history.end(),
                               [id = c.id](const MessagePtr& m) { return m->author == id; });
    // remove_if moves kept entries to the front; the tail from keep to end is what gets counted
    // and then erased.
    removed += static_cast<std::uint64_t>(room.history.end() - keep);
    room.history.erase(keep, room.history.end());
  }
  const std::string n = std::to_string(removed);
  answer(s, MessageKind::Info,
         "已从房间历史删除你的 " + n + " 条消息；已经显示在别人屏幕上的无法撤回。",
         "Erased " + n +
             " of your messages from room history; lines already on others' screens "
             "can't be recalled.",
         c.utc_now());
}

void cmd_bell(CommandContext& c) {
  Session& s = c.self();
  const core::UtcTime now = c.utc_now();
  const std::string word = core::to_lower(trim_white_space(c.args));
  // Default for an empty argument: flip the current setting.
  bool off = !s.bell_off;  // no argument toggles
  // The word was lower-cased, so "ON" and "Off" match too.
  if (word == "on" || word == "1" || word == "开") {
    off = false;
  } else if (word == "off" || word == "0" || word == "关") {
    off = true;
  } else if (!word.empty()) {
    // Unknown words leave the setting unchanged.
    answer(s, MessageKind::Error, "用法：/bell on 或 /bell off", "Usage: /bell on or /bell off",
           now);
    return;
  }
  s.bell_off = off;
  s.publish_render();
  if (off) {
    answer(s, MessageKind::Info, "响铃已关闭。", "Bell off.", now);
  } else {
    answer(s, MessageKind::Info, "被 @ 或收到私聊时会响铃。",
           "Bell on: you'll hear it when mentioned or messaged.", now);
  }
}

void cmd_theme(CommandContext& c) {
  Session& s = c.self();
  const core::UtcTime now = c.utc_now();
  ThemeName next;
  // parse_theme_name trims again itself, so the raw args are passed.
  if (!trim_white_space(c.args).empty()) {
    const auto parsed = parse_theme_name(c.args);
    if (!parsed) {
      answer(s, MessageKind::Error,
             "用法：/theme black（黑）、/theme white（白）、/theme green（护眼绿）",
             "Usage: /theme black | /theme white | /theme green", now);
      return;
    }
    next = *parsed;
  } else if (s.theme == "green") {
    // With no argument the theme cycles green to dark to light and back to green, by index into
    // kThemes.
    next = kThemes[1].name;
  } else if (s.theme == "dark") {
    next = kThemes[2].name;
  } else if (s.theme == "light") {
    next = kThemes[0].name;
  } else {
    // An unrecognised stored theme starts the cycle at dark, the same as from green.
    next = kThemes[1].name;
  }
  s.theme = next;
  s.publish_render();
  // Labels are looked up by the stored name, so the reply names the theme actually set.
  const ThemeEntry& t = theme_entry(next);
  answer(s, MessageKind::Info, "背景已换成" + std::string(t.zh) + "。再输入 /theme 可轮换。",
         "Background is now " + std::string(t.en) + ". Type /theme again to cycle.", now);
}

void Hub::set_theme(SessionId id, std::string_view name) {
  const auto theme = parse_theme_name(name);
  if (!theme) return;  // most SSH user names are not theme words: no lock taken
  std::lock_guard lock(mu_);
  // A session that is already gone is ignored.
  if (Session* s = state_->session(id)) {
    s->theme = *theme;
    s->publish_render();
  }
}

}  // namespace kestro::chat
