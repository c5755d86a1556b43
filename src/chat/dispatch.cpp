// The command dispatcher: splits a slash line into name and argument, maps every name and
// alias to its command, answers /help, /clear, /quit and /r itself and hands the rest to
// the command files (personal.cpp, admin.cpp, room_cmds.cpp, tz_cmd.cpp). Also the help
// tables and their layout.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "chat/help.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

enum class Command : std::uint8_t {
  Help,
  Msg,
  Reply,
  Me,
  Nick,
  Join,
  Leave,
  Rooms,
  Who,
  Whoami,
  Create,
  Ignore,
  Unignore,
  Report,
  Forget,
  Privacy,
  Tz,
  Bell,
  Theme,
  Clear,
  Quit,
  Admin,
};

struct Name {
  std::string_view name;
  Command command;
};

// Every name, lower-cased. "name" (nick) and "names" (who) are different commands.
constexpr std::array kVocabulary{
    Name{"help", Command::Help},
    Name{"h", Command::Help},
    Name{"?", Command::Help},
    Name{"msg", Command::Msg},
    Name{"m", Command::Msg},
    Name{"w", Command::Msg},
    Name{"dm", Command::Msg},
    Name{"tell", Command::Msg},
    Name{"r", Command::Reply},
    Name{"reply", Command::Reply},
    Name{"me", Command::Me},
    Name{"nick", Command::Nick},
    Name{"name", Command::Nick},
    Name{"join", Command::Join},
    Name{"j", Command::Join},
    Name{"leave", Command::Leave},
    Name{"part", Command::Leave},
    Name{"lobby", Command::Leave},
    Name{"rooms", Command::Rooms},
    Name{"list", Command::Rooms},
    Name{"who", Command::Who},
    Name{"users", Command::Who},
    Name{"names", Command::Who},
    Name{"whoami", Command::Whoami},
    Name{"create", Command::Create},
    Name{"new", Command::Create},
    Name{"ignore", Command::Ignore},
    Name{"block", Command::Ignore},
    Name{"unignore", Command::Unignore},
    Name{"unblock", Command::Unignore},
    Name{"report", Command::Report},
    Name{"forget", Command::Forget},
    Name{"privacy", Command::Privacy},
    Name{"policy", Command::Privacy},
    Name{"tz", Command::Tz},
    Name{"time", Command::Tz},
    Name{"bell", Command::Bell},
    Name{"theme", Command::Theme},
    Name{"bg", Command::Theme},
    Name{"color", Command::Theme},
    Name{"colour", Command::Theme},
    Name{"clear", Command::Clear},
    Name{"cls", Command::Clear},
    Name{"quit", Command::Quit},
    Name{"q", Command::Quit},
    Name{"exit", Command::Quit},
    Name{"bye", Command::Quit},
    Name{"kick", Command::Admin},
    Name{"mute", Command::Admin},
    Name{"unmute", Command::Admin},
    Name{"ban", Command::Admin},
    Name{"unban", Command::Admin},
    Name{"unbanall", Command::Admin},
    Name{"bans", Command::Admin},
    Name{"topic", Command::Admin},
    Name{"reports", Command::Admin},
    Name{"broadcast", Command::Admin},
    Name{"announce", Command::Admin},
};

// Longer names can never match; checked before the lookup.
constexpr std::size_t kMaxNameBytes = 9;

constexpr HelpRow kShortHelp[] = {
    {"/rooms", "有哪些房间", "list rooms"},
    {"/join <房间 room>", "进入房间", "join a room"},
    {"/msg <昵称 nick> <内容 text>", "私聊", "private message"},
    {"/nick <名字 name>", "改昵称", "change nickname"},
    {"/who", "谁在这里", "who is here"},
    {"/theme", "换背景：护眼绿（默认）、黑、白", "background: green, black, white"},
    {"/quit", "退出", "leave"},
    {"/help all", "全部命令", "all commands"},
};

constexpr HelpRow kFullHelpCommon[] = {
    {"", "聊天", "chat"},
    {"/msg <昵称 nick> <内容 text>", "私聊", "private message"},
    {"/r <内容 text>", "回复上一个私信你的人", "reply to the last private message"},
    {"/me <动作 action>", "动作消息，如 /me 挥手", "action message, e.g. /me waves"},
    {"/nick <名字 name>", "改昵称（2–16 字，中文可以）", "change nickname (2–16 characters)"},
    {"//text", "发送以 / 开头的文字", "send text starting with /"},
    {"", "房间", "rooms"},
    {"/rooms", "房间列表；房间栏 +N 未读，@N 有人 @你",
     "room list; the bar shows +N unread, @N mentions"},
    {"/join <房间 room>  /leave", "进入、离开房间", "join or leave a room"},
    {"/create", "私人房间，凭房间码进入，没人时自动销毁",
     "private room, joined by code, gone when empty"},
    {"/who", "当前房间的人", "who is in this room"},
    {"", "隐私与安全", "privacy & safety"},
    {"/privacy", "本服务器存什么、不存什么", "what this server keeps and doesn't"},
    {"/forget", "从服务器删除你发过的消息", "erase your messages from the server"},
    {"/ignore <昵称 nick>", "屏蔽某人（/unignore 取消）", "hide someone (/unignore to undo)"},
    {"/report <昵称 nick> <原因 why>", "举报给管理员", "report to moderators"},
    {"", "其他", "other"},
    {"/tz <时区 zone>", "按你的时区显示时间，如 /tz +8",
     "show times in your timezone, e.g. /tz -5"},
    {"/bell on|off", "被 @ 或收到私聊时响铃（默认开）",
     "bell on mentions and private messages (default on)"},
    {"/theme green|black|white", "背景色：护眼绿（默认）、黑、白；不带参数则轮换",
     "background: eye-care green (default), black, white; no argument cycles"},
    {"/clear  /quit", "清屏、退出", "clear the screen, leave"},
};

constexpr HelpRow kFullHelpAdmin[] = {
    {"", "管理员", "admin"},
    {"/kick <昵称 nick> [原因 reason]", "踢出", "kick"},
    {"/mute <昵称 nick> [分钟 min]", "禁言（/unmute 解除）", "mute (/unmute to undo)"},
    {"/ban <昵称 nick> [分钟 min]", "按地址封禁", "ban by address"},
    {"/bans  /unban <id>  /unbanall", "封禁列表、解封", "list and lift bans"},
    {"/broadcast <内容 text>", "全服公告", "announcement to everyone"},
    {"/topic <内容 text>", "设置房间主题", "set the room topic"},
    {"/reports", "查看举报", "view reports"},
};

// The help table's own width rule (not the terminal's): these blocks count two columns.
bool is_wide_for_help(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6);
}

// Splits "target rest" at the first ASCII space; leading "@"s of the target are dropped.
std::pair<std::string_view, std::string_view> split_target(std::string_view args) {
  const std::size_t sp = args.find(' ');
  std::string_view target = args.substr(0, sp);
  const std::string_view rest =
      sp == std::string_view::npos ? std::string_view{} : args.substr(sp + 1);
  target.remove_prefix(std::min(target.find_first_not_of('@'), target.size()));
  return {target, rest};
}

}  // namespace

std::span<const HelpRow> short_help() { return kShortHelp; }
std::span<const HelpRow> full_help_common() { return kFullHelpCommon; }
std::span<const HelpRow> full_help_admin() { return kFullHelpAdmin; }

std::string pad_to_width(std::string_view text, std::size_t width) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) used += is_wide_for_help(core::decode_utf8(text, pos)) ? 2 : 1;
  std::string out(text);
  out.append(used < width ? width - used : 1, ' ');
  return out;
}

std::vector<std::string> help_lines(std::span<const HelpRow> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const HelpRow& row : rows) {
    std::string line;
    if (row.command.empty()) {
      line.append("── ").append(row.zh).append(" · ").append(row.en).append(" ──");
    } else {
      line = pad_to_width(row.command, 30);
      line.append(row.zh).append(" · ").append(row.en);
    }
    out.push_back(std::move(line));
  }
  return out;
}

void Hub::reply_unknown_command(HubState& st, SessionId id, std::string_view name) {
  const Session* s = st.session(id);
  if (!s) return;
  const std::string n(name);
  deliver(s->tx, Message::make(MessageKind::Error, "没有 /" + n + " 这个命令，输入 /help 查看。",
                               "Unknown command /" + n + " — try /help", clock_.utc_now()));
}

InputResult Hub::dispatch(HubState& st, SessionId id, std::string_view line) {
  Session* s = st.session(id);
  if (!s) return {.quit = true, .clear = false};

  // Only an ASCII space splits: "/help\tall" is one (unknown) name.
  const std::string_view body = line.substr(1);
  const std::size_t sp = body.find(' ');
  const std::string name = core::to_lower(body.substr(0, sp));
  const std::string_view args =
      sp == std::string_view::npos ? std::string_view{} : trim_white_space(body.substr(sp + 1));

  const Name* found = nullptr;
  if (!name.empty() && name.size() <= kMaxNameBytes) {
    auto it = std::find_if(kVocabulary.begin(), kVocabulary.end(),
                           [&](const Name& n) { return n.name == name; });
    if (it != kVocabulary.end()) found = &*it;
  }
  // Administrator names stay invisible to everyone else.
  if (!found || (found->command == Command::Admin && !s->is_admin)) {
    reply_unknown_command(st, id, name);
    return {};
  }

  switch (found->command) {
    case Command::Help: {
      const std::string which = core::to_lower(args);
      Message m;
      if (which == "all" || which == "more" || which == "全部") {
        m = Message::make(MessageKind::Info, "全部命令", "All commands", clock_.utc_now());
        m.lines = help_lines(full_help_common());
        if (s->is_admin) {
          std::vector<std::string> admin = help_lines(full_help_admin());
          m.lines.insert(m.lines.end(), std::make_move_iterator(admin.begin()),
                         std::make_move_iterator(admin.end()));
        }
      } else {
        m = Message::make(MessageKind::Info, "常用命令（直接打字就是发言）",
                          "Everyday commands (just type to talk)", clock_.utc_now());
        m.lines = help_lines(short_help());
      }
      deliver(s->tx, std::move(m));
      break;
    }
    case Command::Msg: {
      const auto [target, text] = split_target(args);
      cmd_msg(st, id, target, text);
      break;
    }
    case Command::Reply:
      if (s->last_dm_from.empty()) {
        deliver(s->tx, Message::make(MessageKind::Error, "还没有人私信你。",
                                     "Nobody has messaged you yet.", clock_.utc_now()));
      } else {
        const std::string target = s->last_dm_from;  // cmd_msg may change the session
        cmd_msg(st, id, target, args);
      }
      break;
    case Command::Me:
      post_chat(st, id, args, true);
      break;
    case Command::Nick:
      cmd_nick(st, id, args);
      break;
    case Command::Join:
      cmd_join(st, id, args);
      break;
    case Command::Leave:
      cmd_leave(st, id);
      break;
    case Command::Rooms:
      cmd_rooms(st, id);
      break;
    case Command::Who:
      cmd_who(st, id);
      break;
    case Command::Whoami:
      cmd_whoami(st, id);
      break;
    case Command::Create:
      cmd_create(st, id);
      break;
    case Command::Ignore:
      cmd_ignore(st, id, args, true);
      break;
    case Command::Unignore:
      cmd_ignore(st, id, args, false);
      break;
    case Command::Report: {
      const auto [target, reason] = split_target(args);
      cmd_report(st, id, target, reason);
      break;
    }
    case Command::Forget:
      cmd_forget(st, id);
      break;
    case Command::Privacy:
      cmd_privacy(st, id);
      break;
    case Command::Tz:
      cmd_tz(st, id, args);
      break;
    case Command::Bell:
      cmd_bell(st, id, args);
      break;
    case Command::Theme:
      cmd_theme(st, id, args);
      break;
    case Command::Clear:
      return {.quit = false, .clear = true};
    case Command::Quit:
      return {.quit = true, .clear = false};
    case Command::Admin:
      cmd_admin(st, id, name, args);
      break;
  }
  return {};
}

}  // namespace kestro::chat
