// The command table. Entries stand in full-help order (headings included), administrator
// entries last; the lookup does not depend on the order. "name" (nick) and "names" (who)
// are different commands.
#include "chat/commands.h"

#include <algorithm>

#include "chat/command_context.h"

namespace kestro::chat {

namespace {

// Longer names can never match; checked before the lookup.
constexpr std::size_t kMaxNameBytes = 9;

using enum Completion;

// The element type and count are deduced from the initialisers. An entry with no names, like the
// "//text" row, is a help row only: find_command never matches it because empty names are
// rejected, and completion_words skips it because its completion stays None. An entry with no help
// row is still a working alias set but shows nothing in full help. The clear and quit entries have
// no handler, so their fixed `result` is all they yield. A non-empty heading opens a help section
// before that entry's row.
constexpr std::array kCommands{
    Command{.names = {"msg", "m", "w", "dm", "tell"},
            .run = cmd_msg,
            .completion = WithArgument,
            .heading = {"", "聊天", "chat"},
            .help = {"/msg <昵称 nick> <内容 text>", "私聊", "private message"},
            .brief = {"/msg <昵称 nick> <内容 text>", "私聊", "private message"}},
    Command{
        .names = {"reply", "r"},
        .run = cmd_reply,
        .completion = WithArgument,
        .help = {"/r <内容 text>", "回复上一个私信你的人", "reply to the last private message"}},
    Command{
        .names = {"me"},
        .run = cmd_me,
        .completion = WithArgument,
        .help = {"/me <动作 action>", "动作消息，如 /me 挥手", "action message, e.g. /me waves"}},
    Command{.names = {"nick", "name"},
            .run = cmd_nick,
            .completion = WithArgument,
            .help = {"/nick <名字 name>", "改昵称（2–16 字，中文可以）",
                     "change nickname (2–16 characters)"},
            .brief = {"/nick <名字 name>", "改昵称", "change nickname"}},
    // "//" is line input's, not a command; only its help row lives here.
    Command{.help = {"//text", "发送以 / 开头的文字", "send text starting with /"}},
    Command{.names = {"rooms", "list"},
            .run = cmd_rooms,
            .completion = Bare,
            .heading = {"", "房间", "rooms"},
            .help = {"/rooms", "房间列表；房间栏 +N 未读，@N 有人 @你",
                     "room list; the bar shows +N unread, @N mentions"},
            .brief = {"/rooms", "有哪些房间", "list rooms"}},
    Command{.names = {"join", "j"},
            .run = cmd_join,
            .completion = WithArgument,
            .help = {"/join <房间 room>  /leave", "进入、离开房间", "join or leave a room"},
            .brief = {"/join <房间 room>", "进入房间", "join a room"}},
    Command{.names = {"leave", "part", "lobby"}, .run = cmd_leave, .completion = Bare},
    Command{.names = {"create", "new"},
            .run = cmd_create,
            .completion = Bare,
            .help = {"/create", "私人房间，凭房间码进入，没人时自动销毁",
                     "private room, joined by code, gone when empty"}},
    Command{.names = {"who", "users", "names"},
            .run = cmd_who,
            .completion = Bare,
            .help = {"/who", "当前房间的人", "who is in this room"},
            .brief = {"/who", "谁在这里", "who is here"}},
    Command{.names = {"whoami"}, .run = cmd_whoami},
    Command{.names = {"privacy", "policy"},
            .run = cmd_privacy,
            .heading = {"", "隐私与安全", "privacy & safety"},
            .help = {"/privacy", "本服务器存什么、不存什么", "what this server keeps and doesn't"}},
    Command{.names = {"forget"},
            .run = cmd_forget,
            .help = {"/forget", "从服务器删除你发过的消息", "erase your messages from the server"}},
    Command{.names = {"ignore", "block"},
            .run = cmd_ignore,
            .completion = WithArgument,
            .help = {"/ignore <昵称 nick>", "屏蔽某人（/unignore 取消）",
                     "hide someone (/unignore to undo)"}},
    Command{.names = {"unignore", "unblock"}, .run = cmd_unignore, .completion = WithArgument},
    Command{.names = {"report"},
            .run = cmd_report,
            .completion = WithArgument,
            .help = {"/report <昵称 nick> <原因 why>", "举报给管理员", "report to moderators"}},
    Command{.names = {"tz", "time"},
            .run = cmd_tz,
            .completion = WithArgument,
            .heading = {"", "其他", "other"},
            .help = {"/tz <时区 zone>", "按你的时区显示时间，如 /tz +8",
                     "show times in your timezone, e.g. /tz -5"}},
    Command{.names = {"bell"},
            .run = cmd_bell,
            .help = {"/bell on|off", "被 @ 或收到私聊时响铃（默认开）",
                     "bell on mentions and private messages (default on)"}},
    Command{
        .names = {"theme", "bg", "color", "colour"},
        .run = cmd_theme,
        .completion = WithArgument,
        .help = {"/theme green|black|white", "背景色：护眼绿（默认）、黑、白；不带参数则轮换",
                 "background: eye-care green (default), black, white; no argument cycles"},
        .brief = {"/theme", "换背景：护眼绿（默认）、黑、白", "background: green, black, white"}},
    Command{.names = {"clear", "cls"},
            .result = {.quit = false, .clear = true},
            .completion = Bare,
            .help = {"/clear  /quit", "清屏、退出", "clear the screen, leave"}},
    Command{.names = {"quit", "q", "exit", "bye"},
            .result = {.quit = true, .clear = false},
            .completion = Bare,
            .brief = {"/quit", "退出", "leave"}},
    Command{.names = {"help", "h", "?"},
            .run = cmd_help,
            .completion = Bare,
            .brief = {"/help all", "全部命令", "all commands"}},

    Command{.names = {"kick"},
            .run = cmd_kick,
            .admin_only = true,
            .heading = {"", "管理员", "admin"},
            .help = {"/kick <昵称 nick> [原因 reason]", "踢出", "kick"}},
    Command{
        .names = {"mute"},
        .run = cmd_mute,
        .admin_only = true,
        .help = {"/mute <昵称 nick> [分钟 min]", "禁言（/unmute 解除）", "mute (/unmute to undo)"}},
    Command{.names = {"unmute"}, .run = cmd_unmute, .admin_only = true},
    Command{.names = {"ban"},
            .run = cmd_ban,
            .admin_only = true,
            .help = {"/ban <昵称 nick> [分钟 min]", "按地址封禁", "ban by address"}},
    Command{.names = {"bans"},
            .run = cmd_bans,
            .admin_only = true,
            .help = {"/bans  /unban <id>  /unbanall", "封禁列表、解封", "list and lift bans"}},
    Command{.names = {"unban"}, .run = cmd_unban, .admin_only = true},
    Command{.names = {"unbanall"}, .run = cmd_unbanall, .admin_only = true},
    Command{.names = {"broadcast", "announce"},
            .run = cmd_broadcast,
            .admin_only = true,
            .help = {"/broadcast <内容 text>", "全服公告", "announcement to everyone"}},
    Command{.names = {"topic"},
            .run = cmd_topic,
            .admin_only = true,
            .help = {"/topic <内容 text>", "设置房间主题", "set the room topic"}},
    Command{.names = {"reports"},
            .run = cmd_reports,
            .admin_only = true,
            .help = {"/reports", "查看举报", "view reports"}},
};

}  // namespace

// The span views the static table, so it stays valid for the whole program and keeps table order,
// which full help relies on.
std::span<const Command> commands() { return kCommands; }

// Only exact, whole-name matches count, never prefixes: "name" finds the nick entry and "names"
// the who entry. The caller must lower-case first, since "Nick" finds nothing.
const Command* find_command(std::string_view name) {
  // Rejecting the empty name keeps the empty unused name slots from ever matching. Nine bytes is
  // exactly "broadcast", the longest name, so "broadcasts" (10 bytes) returns null without
  // scanning.
  if (name.empty() || name.size() > kMaxNameBytes) return nullptr;
  // This is a linear scan over every entry's name slots, and the first entry that lists the name
  // wins, so a name listed twice would only ever reach the earlier entry.
  for (const Command& c : kCommands)
    if (std::find(c.names.begin(), c.names.end(), name) != c.names.end()) return &c;
  // Administrator entries come back for any name that matches; whether the caller may run one is
  // not decided here.
  return nullptr;
}

// Each entry whose completion is Bare or WithArgument gives exactly one word, in table order;
// aliases are never offered.
std::vector<std::string> completion_words() {
  std::vector<std::string> out;
  for (const Command& c : kCommands) {
    if (c.completion == Completion::None) continue;
    // Only the first name is used, so the msg entry offers "/msg" and never "/m" or "/tell".
    std::string word = "/" + std::string(c.names[0]);
    // Commands that take an argument get a trailing space, such as "/join ", while a Bare one
    // stays as it is, such as "/rooms".
    if (c.completion == Completion::WithArgument) word += ' ';
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace kestro::chat
