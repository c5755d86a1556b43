// Room and privacy commands: /rooms, /whoami, /join, /leave, /create and /privacy.
#include <regex>

#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

using std::chrono::seconds;

// Tests the hub's room and privacy commands by typing command lines as test sessions and comparing
// the bilingual answer (kind, Chinese text, English text and any detail lines) with the expected
// one. Some tests also read hub state afterwards through the fixture's state() accessor. The three
// helpers report a session's current room, whether a room name is still registered, and how many
// registered rooms are private. Tests that need other settings build a config from small_config()
// and call make_hub before connecting any session. Private rooms are set up either with
// HubTestPeer::create_private or with the /create command.
class HubRoomsCmdTest : public CommandTest {
 protected:
  std::string room_of(const SessionHandle& h) { return session(h).room; }
  bool room_exists(const std::string& name) {
    return state([&](HubState& st) { return st.rooms.contains(name); });
  }
  // Counts every registered room with is_private set, across the whole hub, not just the caller's
  // room; tests use it to check that a /create made from inside a private room replaces that room
  // rather than adding to it.
  std::size_t private_rooms() {
    return state([](HubState& st) {
      std::size_t n = 0;
      for (const auto& [name, r] : st.rooms) n += r.is_private ? 1 : 0;
      return n;
    });
  }
};

// Alice stays in #general and reads nothing while bob posts three messages in #english (one
// mentioning her) and carol posts one in #technology. So #english shows 3 new with the @you mark,
// #technology shows 1 new, and the ▸ marker falls on alice's own room; the member column counts
// one person in each of the three occupied rooms, and the header gives 3 online.
TEST_F(HubRoomsCmdTest, RoomList) {
  SessionHandle a = named("alice");
  SessionHandle b = named("bob");
  SessionHandle c = named("carol");
  put_in(b, "english");
  put_in(c, "technology");
  say(b, "one");
  say(b, "two");
  say(b, "@alice look");
  say(c, "hello");
  drain(a);
  // The uppercase alias and a trailing argument must give exactly the same answer, so /rooms
  // ignores case and arguments.
  for (const char* line : {"/rooms", "/LIST", "/rooms whatever"}) {
    expect_answer(a, line,
                  {MessageKind::Info,
                   "房间 · 共 3 人在线",
                   "Rooms · 3 online",
                   {
                       "▸ #general        1   大厅 · 什么都可以聊 · Lobby · anything goes",
                       "  #chinese        0   中文频道 · Chinese channel",
                       "  #english        1   英文频道 · English channel  （3 条新消息 new，有人 "
                       "@你 · @you）",
                       "  #technology     1   编程、Linux、网络、安全 · Programming, Linux, "
                       "networks, security  （1 条新消息 new）",
                       "  #anonymous      0   随便聊 · Off-topic",
                   }});
  }
}

// The first configured room becomes the lobby. A topic pair that is identical, or has an empty
// English half, is shown once. A name longer than the column keeps the usual three-space gap. The
// private room alice is in comes after the public rooms, with a lock and no topic. Bob's post is
// not counted as new because alice was in the room when it arrived.
TEST_F(HubRoomsCmdTest, RoomListInAPrivateRoomAndOneTopicRooms) {
  ChatConfig cfg = small_config();
  cfg.rooms = {{"lobby", "大厅", "大厅"}, {"a-very-long-name", "only topic", ""}};
  make_hub(cfg);
  SessionHandle a = named("alice");
  SessionHandle b = named("bob");
  say(b, "posted while alice is here");
  drain(a);
  HubTestPeer::create_private(*hub, a.id, "p-abc");
  drain(a);
  expect_answer(a, "/rooms",
                {MessageKind::Info,
                 "房间 · 共 2 人在线",
                 "Rooms · 2 online",
                 {
                     "  #lobby          1   大厅",
                     "  #a-very-long-name   0   only topic",
                     "▸ 🔒p-abc（私人房间 · private）1",
                 }});
}

// A room left in the mentions set earns no @you mark when it has no unread posts: #chinese shows a
// bare 0 count and no suffix; lines[1] is that room's row.
TEST_F(HubRoomsCmdTest, MentionMarkOnlyWithUnreadPosts) {
  SessionHandle a = named("alice");
  session(a).mentions.insert("chinese");
  auto got = say(a, "/rooms");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->lines[1], "  #chinese        0   中文频道 · Chinese channel");
}

// The room is named with a # prefix for public rooms and with a lock for private ones.
TEST_F(HubRoomsCmdTest, Whoami) {
  SessionHandle a = named("alice");
  expect_answer(a, "/whoami",
                {MessageKind::Info, "你是 alice，在 #general。", "You are alice in #general."});
  HubTestPeer::create_private(*hub, a.id, "p-abc");
  drain(a);
  expect_answer(a, "/whoami",
                {MessageKind::Info, "你是 alice，在 🔒p-abc。", "You are alice in 🔒p-abc."});
}

// The three spellings check that spaces around the name are trimmed, case is lowered, and any run
// of leading # and ~ characters is stripped; /j is an alias. put_in moves the session back to
// #general each time, so every line is a real move and not an "already in" refusal.
TEST_F(HubRoomsCmdTest, JoinNormalisesTheName) {
  SessionHandle a = connect_quiet();
  for (const char* line : {"/join #Technology", "/j ~technology", "/join   #~#TECHNOLOGY  "}) {
    put_in(a, "general");
    auto got = say(a, line);
    EXPECT_EQ(room_of(a), "technology") << line;
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back()->text.starts_with("已进入 #technology")) << line;
  }
}

// A name that is empty after stripping (bare /join, a lone #, or #~# with spaces) gets the usage
// error. An unknown name is lowercased and quoted, with an inner quote escaped as \". Rejoining
// the current room is refused case-insensitively and does not move the session.
TEST_F(HubRoomsCmdTest, JoinRefusals) {
  SessionHandle a = connect_quiet();
  SessionHandle b = connect_quiet(next_key());
  drain(a);
  const Expect usage{MessageKind::Error, "用法：/join <房间>，例如 /join chinese",
                     "Usage: /join <room>, e.g. /join english"};
  for (const char* line : {"/join", "/join #", "/j  #~# "}) expect_answer(a, line, usage);
  expect_answer(
      a, "/join NOPE",
      {MessageKind::Error, "没有 \"nope\" 这个房间。/rooms 查看公共房间，/create 创建私人房间。",
       "No such room \"nope\". /rooms lists public rooms; /create makes a private one."});
  expect_answer(
      a, "/join a\"b",
      {MessageKind::Error, "没有 \"a\\\"b\" 这个房间。/rooms 查看公共房间，/create 创建私人房间。",
       "No such room \"a\\\"b\". /rooms lists public rooms; /create makes a private one."});
  expect_answer(a, "/join #General",
                {MessageKind::Error, "你已经在 #general 了。", "You are already in #general."});
  // b stays in #general with a, so any membership event line from a's refused joins would reach b.
  EXPECT_TRUE(drain(b).empty());  // no event line for a join that did not happen
  EXPECT_EQ(room_of(a), "general");
}

// Private rooms are missing from /rooms but are joined by exact name, with case folded as for
// public rooms.
TEST_F(HubRoomsCmdTest, PrivateRoomsAreJoinedByName) {
  SessionHandle a = connect_quiet();
  SessionHandle b = connect_quiet(next_key());
  HubTestPeer::create_private(*hub, a.id, "p-abc");
  drain(a);
  say(b, "/join P-ABC");
  EXPECT_EQ(room_of(b), "p-abc");
  expect_answer(b, "/join p-abc",
                {MessageKind::Error, "你已经在 🔒p-abc 了。", "You are already in 🔒p-abc."});
}

// In the lobby, /leave, /part and /LOBBY all refuse as a join of the current room would. From a
// private room whose only member is a, /part returns to the lobby and the emptied room is deleted.
TEST_F(HubRoomsCmdTest, Leave) {
  SessionHandle a = connect_quiet();
  const Expect already{MessageKind::Error, "你已经在 #general 了。",
                       "You are already in #general."};
  for (const char* line : {"/leave", "/part", "/LOBBY"}) expect_answer(a, line, already);

  HubTestPeer::create_private(*hub, a.id, "p-abc");
  drain(a);
  say(a, "/part");
  EXPECT_EQ(room_of(a), "general");
  EXPECT_FALSE(room_exists("p-abc"));
}

// /leave goes to the first configured room, here #hall, not to a fixed #general.
TEST_F(HubRoomsCmdTest, LeaveNamesAConfiguredLobby) {
  ChatConfig cfg = small_config();
  cfg.rooms = {{"hall", "大厅", ""}, {"side", "边上", ""}};
  make_hub(cfg);
  SessionHandle a = connect_quiet();
  expect_answer(a, "/leave",
                {MessageKind::Error, "你已经在 #hall 了。", "You are already in #hall."});
  say(a, "/join side");
  say(a, "/leave");
  EXPECT_EQ(room_of(a), "hall");
}

// The argument is ignored. The generated name is p- followed by 10 characters drawn from a-z and
// 2-9 without i, l, o, 0 or 1. The join's "Now in" line comes third from last, before the two info
// lines about sharing the code and the room vanishing.
TEST_F(HubRoomsCmdTest, CreateMakesAPrivateRoomAndSaysSo) {
  SessionHandle a = connect_quiet();
  auto got = say(a, "/create ignored argument");
  const std::string name = room_of(a);
  EXPECT_TRUE(std::regex_match(name, std::regex("p-[abcdefghjkmnpqrstuvwxyz23456789]{10}")))
      << name;
  state([&](HubState& st) {
    const Room& r = st.rooms.at(name);
    EXPECT_TRUE(r.is_private);
    EXPECT_EQ(r.topic_zh, "");
    EXPECT_EQ(r.topic_en, "");
  });
  ASSERT_GE(got.size(), 3u);
  expect_message(*got[got.size() - 2],
                 {MessageKind::Info, "私人房间已创建。把这个房间码发给朋友：/join " + name,
                  "Private room created. Give your friends this code: /join " + name});
  expect_message(*got.back(),
                 {MessageKind::Info, "最后一个人离开后，房间连同聊天记录一起消失。",
                  "The room disappears (with its history) when the last person leaves."});
  EXPECT_EQ(got[got.size() - 3]->en, "Now in 🔒" + name + " · private room · 1 here");

  // Creating again from the private room leaves it empty, so it goes.
  clock.advance(seconds(10));
  // /new is an alias for /create. The 10-second clock advance refills the flood bucket enough for
  // a second create, which the 500 ms wait in the next test does not. Leaving the old private room
  // as its last member deletes it, so one private room remains.
  say(a, "/new");
  EXPECT_NE(room_of(a), name);
  EXPECT_FALSE(room_exists(name));
  EXPECT_EQ(private_rooms(), 1u);
}

// The bucket starts at 5 tokens (see the limit test) and /create spends 3, leaving 2.0. Half a
// second later it still holds fewer than 3, so the second create is refused, counted as one
// strike, and neither moves the session nor creates a room.
TEST_F(HubRoomsCmdTest, CreateCostsThreeFloodTokens) {
  SessionHandle a = connect_quiet();
  say(a, "/create");
  EXPECT_EQ(session(a).flood.tokens(), 2.0);
  const std::string first = room_of(a);
  clock.advance(std::chrono::milliseconds(500));
  expect_answer(
      a, "/create",
      {MessageKind::Error, "发送太快了，慢一点。", "Slow down — you're sending too fast."});
  EXPECT_EQ(session(a).strikes, 1u);
  EXPECT_EQ(room_of(a), first);
  EXPECT_EQ(private_rooms(), 1u);
}

// With max_private_rooms at 1 and b already holding one, the limit is checked before flood tokens
// are taken: a keeps all 5 tokens and stays in #general.
TEST_F(HubRoomsCmdTest, CreateAtThePrivateRoomLimitSpendsNothing) {
  ChatConfig cfg = small_config();
  cfg.max_private_rooms = 1;
  make_hub(cfg);
  SessionHandle a = connect_quiet();
  SessionHandle b = connect_quiet(next_key());
  HubTestPeer::create_private(*hub, b.id, "p-abc");
  drain(a);
  expect_answer(a, "/create",
                {MessageKind::Error, "现在私人房间太多了，请稍后再试。",
                 "Too many private rooms right now, try later."});
  EXPECT_EQ(session(a).flood.tokens(), 5.0);
  EXPECT_EQ(room_of(a), "general");
}

// With the default small config (500 posts per room, 24-hour retention, ban file, onion service
// and Tor exits all off, no idle timeout), the answer is the ten-line policy in each language;
// /POLICY is an alias.
TEST_F(HubRoomsCmdTest, PrivacyWithEverythingOff) {
  SessionHandle a = connect_quiet();
  for (const char* line : {"/privacy", "/POLICY"}) {
    expect_answer(
        a, line,
        {MessageKind::Info,
         "本服务器的数据政策",
         "Privacy on this server",
         {
             "消息   只在内存里，每个房间最多 500 条、保留 24 "
             "小时，然后自动删除；服务器重启即清空；私聊不保存",
             "不记录 IP、昵称、消息内容都不写入日志；不收集 SSH 公钥；没有账号",
             "地址   只用来限流和封禁，以匿名哈希保存，不显示给任何人（包括管理员）",
             "封禁   仅在内存，重启即清空",
             "Tor    未开启洋葱服务",
             "空闲   不会因为不发言而断开",
             "管理员 可以踢出、禁言、封禁（都会公开显示）；看不到私聊，聊天室里也没有查看 IP "
             "的功能",
             "删除   /forget 立刻从房间历史中删除你本次连接发过的所有消息",
             "边界   SSH 只加密传输：服务器进程能看到明文，VPS 运营者在系统层面能看到连接来源 IP。",
             "       想对运营者也隐藏 IP 请用 Tor；任何时候都不要发送能识别你身份的信息。",
         },
         {
             "Messages   memory only, at most 500 per room, kept 24h, then deleted; a restart "
             "wipes them; private messages are never stored",
             "No logs    no IPs, nicknames or message text in logs; no SSH public keys collected; "
             "no accounts",
             "Addresses  used only for rate limits and bans, kept as anonymous hashes, shown to no "
             "one (admins included)",
             "Bans       memory only, gone on restart",
             "Tor        no onion service on this server",
             "Idle       never disconnected for being quiet",
             "Admins     can kick, mute and ban (always shown publicly); can't read private "
             "messages; no IP lookup in the chat",
             "Erase      /forget removes everything you posted this session from room history, now",
             "Limits     SSH encrypts the connection only: the server process sees plaintext and "
             "the VPS operator sees source IPs.",
             "           Use Tor to hide your IP from the operator too; never post anything that "
             "identifies you.",
         }});
  }
}

// Each case rebuilds the hub with one combination of ban file, onion service and Tor exits, and
// checks that only the ban line and the Tor line vary with it. The fixed history settings show how
// durations are written: 1800 s becomes 30 分钟 / 30m, and an idle timeout of 90 s becomes 1m30s and
// replaces the never-disconnected line.
TEST_F(HubRoomsCmdTest, PrivacySlotsFollowTheConfiguration) {
  struct Case {
    const char* name;
    bool ban_file, onion, tor;
    const char* bans_zh;
    const char* bans_en;
    const char* tor_zh;
    const char* tor_en;
  };
  // The Tor line joins its parts with a semicolon: the onion sentence (or the no-onion sentence)
  // comes first, then the Tor Browser sentence when tor_exits is on.
  const Case cases[] = {
      {"ban file and onion", true, true, false, "已开启持久化：仅被封禁地址的哈希写入磁盘",
       "persisted: only hashes of banned addresses are written to disk",
       "已开启，可通过 .onion 地址连接，服务器看不到你的 IP",
       "onion service available: connect via .onion and the server never sees your IP"},
      {"tor exits without onion", false, false, true, "仅在内存，重启即清空",
       "memory only, gone on restart",
       "未开启洋葱服务；用 Tor 浏览器直连也欢迎，Tor 用户共用一组宽松限额",
       "no onion service on this server; Tor Browser users are welcome and share generous limits"},
      {"onion and tor exits", false, true, true, "仅在内存，重启即清空",
       "memory only, gone on restart",
       "已开启，可通过 .onion 地址连接，服务器看不到你的 IP；用 Tor 浏览器直连也欢迎，Tor "
       "用户共用一组宽松限额",
       "onion service available: connect via .onion and the server never sees your IP; Tor Browser "
       "users are welcome and share generous limits"},
  };
  for (const Case& c : cases) {
    ChatConfig cfg = small_config();
    cfg.ban_file_enabled = c.ban_file;
    cfg.onion_enabled = c.onion;
    cfg.tor_exits = c.tor;
    cfg.history = 40;
    cfg.history_ttl = seconds(1800);
    cfg.idle_timeout = seconds(90);
    make_hub(cfg);
    SessionHandle a = connect_quiet();
    auto got = say(a, "/privacy");
    ASSERT_EQ(got.size(), 1u) << c.name;
    const auto& zh = got[0]->lines;
    const auto& en = got[0]->lines_en;
    // The slots are addressed by index, so the policy must keep exactly ten lines per language,
    // with messages at 0, bans at 3, Tor at 4 and idle at 5.
    ASSERT_EQ(zh.size(), 10u);
    ASSERT_EQ(en.size(), 10u);
    EXPECT_EQ(zh[0],
              "消息   只在内存里，每个房间最多 40 条、保留 30 "
              "分钟，然后自动删除；服务器重启即清空；私聊不保存");
    EXPECT_EQ(en[0],
              "Messages   memory only, at most 40 per room, kept 30m, then deleted; a restart "
              "wipes them; private messages are never stored");
    EXPECT_EQ(zh[3], std::string("封禁   ") + c.bans_zh) << c.name;
    EXPECT_EQ(en[3], std::string("Bans       ") + c.bans_en) << c.name;
    EXPECT_EQ(zh[4], std::string("Tor    ") + c.tor_zh) << c.name;
    EXPECT_EQ(en[4], std::string("Tor        ") + c.tor_en) << c.name;
    EXPECT_EQ(zh[5], "空闲   1m30s 不发言自动断开");
    EXPECT_EQ(en[5], "Idle       disconnected after 1m30s without posting");
  }
}

}  // namespace
}  // namespace kestro::chat
