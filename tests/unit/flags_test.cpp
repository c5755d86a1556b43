// The option parser: outcomes and messages, value syntaxes, environment defaults, usage text.
#include "app/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestro::app {
namespace {

// Suffixes of the environment variables behind the defaults. clear() unsets each one under both
// the KESTRO_ and JEX_ prefixes, so a variable read by the defaults but missing here could carry a
// value from one test into the next.
constexpr const char* kEnvNames[] = {
    "ADDR",      "HOST_KEY", "ADMIN_KEYS", "ROOMS",      "MAX_CLIENTS", "ADMIN_USER", "ALT_ADDR",
    "TOR_EXITS", "BAN_FILE", "ONION_ADDR", "RELAY_ADDR", "MOTD",        "HEALTH_ADDR"};

// Every test starts without any KESTRO_ or JEX_ variable and leaves none behind.
class FlagsTest : public ::testing::Test {
 protected:
  // Clearing before each test as well as after means a value set in the shell that runs the tests
  // cannot shift the built-in defaults the tests expect.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : kEnvNames) {
      unsetenv((std::string("KESTRO_") + n).c_str());
      unsetenv((std::string("JEX_") + n).c_str());
    }
  }
  // Takes the arguments by value so a braced list of string literals can be passed straight in.
  // The outcome is a variant of ParseDone, ParseHelp or ParseError.
  static ParseOutcome parse(Flags& f, std::vector<std::string> args) { return f.parse(args); }
  // Returns a fixed text when the outcome is not an error, so an unexpected success shows up as a
  // string mismatch instead of a crash.
  static std::string error_of(const ParseOutcome& o) {
    auto* e = std::get_if<ParseError>(&o);
    return e ? e->message : "<no error>";
  }
};

// Parsing stops at the first argument that is not an option, so "-addr :1" after "foo" is never
// read and addr keeps its default ":2222". The outcome is still ParseDone.
TEST_F(FlagsTest, OptionAfterNonOptionIsIgnored) {
  Flags f = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"foo", "-addr", ":1"})));
  EXPECT_EQ(f.get_str("addr"), ":2222");
}

// Each of "--", "" and "-" ends parsing: -history=7 before it applies, and -history=9 after it
// does not.
TEST_F(FlagsTest, DoubleDashEmptyAndLoneDashEndParsing) {
  for (auto stop : {"--", "", "-"}) {
    Flags f = kestro_flags();
    EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"-history=7", stop, "-history=9"})))
        << stop;
    EXPECT_EQ(f.get_int("history"), 7) << stop;
  }
}

// "-tor-exits" alone sets true. "false" is then a plain argument that stops parsing, so -history=1
// is never read and history stays at 500. Only the "=false" form turns the flag off.
TEST_F(FlagsTest, BooleanNeverTakesTheNextArgument) {
  Flags f = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"-tor-exits", "false", "-history=1"})));
  EXPECT_TRUE(f.get_bool("tor-exits"));
  EXPECT_EQ(f.get_int("history"), 500);  // parsing ended at "false"

  Flags g = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(g, {"-tor-exits=false"})));
  EXPECT_FALSE(g.get_bool("tor-exits"));
}

// Exactly these six spellings are accepted for each value. Any other mix of case or any
// surrounding blank gives nullopt.
TEST_F(FlagsTest, BooleanValues) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parse_bool(t), true) << t;
  for (auto t : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parse_bool(t), false) << t;
  for (auto t : {"", "yes", "tRUE", "on", "off", " true"})
    EXPECT_EQ(parse_bool(t), std::nullopt) << t;
}

// A flag that needs a value takes the next argument even when it starts with a dash.
TEST_F(FlagsTest, ValueMayLookLikeAnOption) {
  Flags f = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"-addr", "-x"})));
  EXPECT_EQ(f.get_str("addr"), "-x");
}

// An empty value is fine for a string but not for an int. The second parse reuses the same Flags
// object.
TEST_F(FlagsTest, EmptyValues) {
  Flags f = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"-addr="})));
  EXPECT_EQ(f.get_str("addr"), "");
  EXPECT_EQ(error_of(parse(f, {"-history="})), "invalid value \"\" for flag -history: parse error");
}

TEST_F(FlagsTest, TwoDashesWorkLikeOne) {
  Flags f = kestro_flags();
  // Both the "=value" form and the separate-argument form work with two dashes.
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(f, {"--rooms=a,b", "--history", "3"})));
  EXPECT_EQ(f.get_str("rooms"), "a,b");
  EXPECT_EQ(f.get_int("history"), 3);
}

TEST_F(FlagsTest, LaterOccurrenceWins) {
  Flags f = kestro_flags();
  // history is set to 1 and then 2; the last one applies.
  parse(f, {"-history=1", "-history", "2"});
  EXPECT_EQ(f.get_int("history"), 2);
}

// name becomes the test name through the instantiation lambda, so it must be unique and made only
// of letters, digits and underscores.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

// Inherits FlagsTest, so the environment is cleared around these cases as well.
class FlagsErrorTest : public FlagsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FlagsErrorTest, Message) {
  Flags f = kestro_flags();
  EXPECT_EQ(error_of(f.parse(GetParam().args)), GetParam().message);
}

// A name may not start with a third dash or with '='. The undefined-flag message drops any
// "=value", and names are case-sensitive. A quote inside a bad boolean is escaped with a
// backslash. Numeric failures end in "parse error", while duration failures end in "invalid
// duration", and "00" is rejected where "0" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Errors, FlagsErrorTest,
    ::testing::Values(
        ErrorCase{"ThreeDashes", {"---rooms"}, "bad flag syntax: ---rooms"},
        ErrorCase{"DashEquals", {"-=x"}, "bad flag syntax: -=x"},
        ErrorCase{"TwoDashesEquals", {"--=x"}, "bad flag syntax: --=x"},
        ErrorCase{"Undefined", {"-nosuch"}, "flag provided but not defined: -nosuch"},
        ErrorCase{"UndefinedWithValue", {"-nosuch=1"}, "flag provided but not defined: -nosuch"},
        ErrorCase{"NamesAreCaseSensitive", {"-ADDR=x"}, "flag provided but not defined: -ADDR"},
        ErrorCase{"MissingArgument", {"-history"}, "flag needs an argument: -history"},
        ErrorCase{"BadBoolean", {"-v=yes"}, "invalid boolean value \"yes\" for -v"},
        ErrorCase{"BadBooleanQuoted", {"-v=a\"b"}, "invalid boolean value \"a\\\"b\" for -v"},
        ErrorCase{
            "BadInt", {"-history", "1x"}, "invalid value \"1x\" for flag -history: parse error"},
        ErrorCase{
            "IntWithBlank", {"-history= 1"}, "invalid value \" 1\" for flag -history: parse error"},
        ErrorCase{"BadFloat",
                  {"-msg-rate=0x10"},
                  "invalid value \"0x10\" for flag -msg-rate: parse error"},
        ErrorCase{"BadDuration",
                  {"-nick-hold=1h 30m"},
                  "invalid value \"1h 30m\" for flag -nick-hold: invalid duration"},
        ErrorCase{"DurationWithoutUnit",
                  {"-idle-timeout", "00"},
                  "invalid value \"00\" for flag -idle-timeout: invalid duration"}),
    [](const auto& info) { return std::string(info.param.name); });

// -h and -help, with one dash or two and even with any "=value", ask for help instead of setting a
// value.
TEST_F(FlagsTest, HelpInAnyForm) {
  for (auto a : {"-h", "--h", "-help", "--help", "-help=anything", "-h=0"}) {
    Flags f = kestro_flags();
    EXPECT_TRUE(std::holds_alternative<ParseHelp>(parse(f, {a}))) << a;
  }
}

// "1h30m" gives 5400 s. With "1h" and "30m" as separate arguments only 1h is taken: "30m" is a
// plain argument that ends parsing, and the outcome is still Done. The FlagDuration pairs in these
// tests read as seconds then nanoseconds, as 250ms being {0, 250000000} shows.
TEST_F(FlagsTest, DurationsThroughTheParser) {
  Flags f = kestro_flags();
  parse(f, {"-nick-hold", "1h30m"});
  EXPECT_EQ(f.get_dur("nick-hold"), (FlagDuration{5400, 0}));

  Flags g = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(parse(g, {"-nick-hold", "1h", "30m"})));
  EXPECT_EQ(g.get_dur("nick-hold"), (FlagDuration{3600, 0}));

  Flags h = kestro_flags();
  parse(h, {"-idle-timeout", "0"});
  EXPECT_EQ(h.get_dur("idle-timeout"), FlagDuration{});
}

// Accepts an optional sign, leading zeros and the full int64 range. One past INT64_MAX is
// rejected, and so are blanks, underscores and decimal points.
TEST_F(FlagsTest, IntegerSyntax) {
  EXPECT_EQ(parse_int("0"), 0);
  EXPECT_EQ(parse_int("+12"), 12);
  EXPECT_EQ(parse_int("-12"), -12);
  EXPECT_EQ(parse_int("007"), 7);
  EXPECT_EQ(parse_int("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  for (auto bad : {"", "+", "-", "+-1", "1 ", " 1", "1_000", "9223372036854775808", "1.0", "abc"}) {
    EXPECT_EQ(parse_int(bad), std::nullopt) << bad;
  }
}

// Overflow gives HUGE_VAL and underflow gives 0. inf and Infinity are accepted with a sign, and
// NaN parses to a NaN. Hex floats, "nan(1)", partial words and blanks are rejected.
TEST_F(FlagsTest, FloatSyntax) {
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_float("+.5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_EQ(parse_float("-2e3"), -2000.0);
  EXPECT_EQ(parse_float("1E+2"), 100.0);
  EXPECT_EQ(parse_float("1e999"), HUGE_VAL);
  EXPECT_EQ(parse_float("1e-999"), 0.0);
  EXPECT_EQ(parse_float("inf"), HUGE_VAL);
  EXPECT_EQ(parse_float("-Infinity"), -HUGE_VAL);
  ASSERT_TRUE(parse_float("NaN").has_value());
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  for (auto bad :
       {"", ".", "+", "e5", "1e", "1e+", "0x1p3", " 1", "1 ", "nan(1)", "infin", "1.2.3"}) {
    EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
  }
}

// A want of nullopt means parse_duration must reject the text.
struct DurCase {
  const char* text;
  std::optional<FlagDuration> want;
};

// Units are ns, us (also with either micro sign), ms, s, m and h, each with an optional fraction:
// 1.5h is 5400 s, and 1m1s1ms is {61, 1000000}. Blanks around the value, the ideographic space
// U+3000 included, are trimmed, but not inside it. The only bare number allowed is "0", and
// negatives are rejected.
TEST_F(FlagsTest, DurationSyntax) {
  const DurCase cases[] = {
      {"90s", FlagDuration{90, 0}},
      {"1h30m", FlagDuration{5400, 0}},
      {"1.5h", FlagDuration{5400, 0}},
      {"250ms", FlagDuration{0, 250000000}},
      {"+10m", FlagDuration{600, 0}},
      {"0", FlagDuration{}},
      {"0s", FlagDuration{}},
      {" 2s\t", FlagDuration{2, 0}},
      {"\u30002s", FlagDuration{2, 0}},
      {".5s", FlagDuration{0, 500000000}},
      {"5.s", FlagDuration{5, 0}},
      {"1ns", FlagDuration{0, 1}},
      {"3us", FlagDuration{0, 3000}},
      {"3\u00b5s", FlagDuration{0, 3000}},
      {"3\u03bcs", FlagDuration{0, 3000}},
      {"1m1s1ms", FlagDuration{61, 1000000}},
      {"10", std::nullopt},
      {"00", std::nullopt},
      {"-1s", std::nullopt},
      {"+-1s", std::nullopt},
      {"1 h", std::nullopt},
      {"1e3s", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.2.3s", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"1d", std::nullopt},
      {"1H", std::nullopt},
      {"9999999999999999h", std::nullopt},  // past 2^64 seconds
  };
  // The text is printed in quotes so the whitespace cases are readable in a failure.
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.want) << '"' << c.text << '"';
}

// KESTRO_ is read before JEX_. An empty value, or one that is not valid UTF-8, is skipped in
// favour of the next source, and when both are empty the built-in default is used.
TEST_F(FlagsTest, EnvironmentDefaults) {
  setenv("KESTRO_ADDR", "", 1);
  setenv("JEX_ADDR", ":3000", 1);
  EXPECT_EQ(env_or("ADDR", ":2222"), ":3000");
  setenv("KESTRO_ADDR", ":4000", 1);
  EXPECT_EQ(env_or("ADDR", ":2222"), ":4000");
  setenv("KESTRO_ADDR", "\xff", 1);  // not valid UTF-8: skipped
  EXPECT_EQ(env_or("ADDR", ":2222"), ":3000");
  setenv("JEX_ADDR", "", 1);
  EXPECT_EQ(env_or("ADDR", ":2222"), ":2222");
}

// The environment sets the default shown before parsing, and an argument still replaces it.
TEST_F(FlagsTest, EnvironmentDefaultIsOverriddenByArgument) {
  setenv("KESTRO_ROOMS", "a,b", 1);
  Flags f = kestro_flags();
  EXPECT_EQ(f.get_str("rooms"), "a,b");
  parse(f, {"-rooms", "c"});
  EXPECT_EQ(f.get_str("rooms"), "c");
}

// The variable goes through integer parsing: a negative value is taken as it is, and anything
// unparseable, including empty, a lone sign, an overflow or a trailing blank, falls back to the
// built-in 1000.
TEST_F(FlagsTest, MaxClientsFromEnvironment) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"abc", 1000}, {"-5", -5}, {"+7", 7}, {"", 1000}, {"-", 1000}, {"99999999999999999999", 1000},
      {"1 ", 1000}};
  for (auto [text, want] : cases) {
    setenv("KESTRO_MAX_CLIENTS", text, 1);
    EXPECT_EQ(kestro_flags().get_int("max-clients"), want) << text;
  }
}

// The default is true, and only the exact lowercase "off" turns it off from the environment.
// "false", "0", "OFF", "Off" and "on" all keep it true, and the legacy JEX_ name works when
// KESTRO_ is unset.
TEST_F(FlagsTest, TorExitsFromEnvironment) {
  EXPECT_TRUE(kestro_flags().get_bool("tor-exits"));
  for (auto text : {"false", "0", "OFF", "Off", "on"}) {
    setenv("KESTRO_TOR_EXITS", text, 1);
    EXPECT_TRUE(kestro_flags().get_bool("tor-exits")) << text;
  }
  setenv("KESTRO_TOR_EXITS", "off", 1);
  EXPECT_FALSE(kestro_flags().get_bool("tor-exits"));
  unsetenv("KESTRO_TOR_EXITS");
  setenv("JEX_TOR_EXITS", "off", 1);
  EXPECT_FALSE(kestro_flags().get_bool("tor-exits"));
}

// -history 10 was applied before -nosuch failed, and the value stays. print_defaults then reports
// 10 as the default, since it shows current values.
TEST_F(FlagsTest, UsageShowsValuesSetBeforeTheError) {
  Flags f = kestro_flags();
  EXPECT_EQ(error_of(parse(f, {"-history", "10", "-nosuch"})),
            "flag provided but not defined: -nosuch");
  EXPECT_NE(f.print_defaults().find("messages kept per room (default 10)\n"), std::string::npos);
}

// Each entry is two spaces, the name, the kind (none for a bool), then a newline, four spaces and
// a tab before the help. A zero value such as -0.0 shows no "(default …)". Floats print without an
// exponent, so 1e21 prints in full and -1.25e-7 prints as -0.000000125. NaN, -inf and 1ms have
// their own forms, and strings are quoted.
TEST_F(FlagsTest, DefaultsShownForEachKind) {
  Flags f;
  f.define("a", FlagValue::floating(0.5), "h");
  f.define("b", FlagValue::floating(-0.0), "h");
  f.define("c", FlagValue::floating(std::nan("")), "h");
  f.define("d", FlagValue::floating(-HUGE_VAL), "h");
  f.define("e", FlagValue::integer(-1), "h");
  f.define("f", FlagValue::duration({0, 1000000}), "h");
  f.define("g", FlagValue::str("x y"), "h");
  f.define("i", FlagValue::floating(1e21), "h");
  f.define("j", FlagValue::floating(1e23), "h");
  f.define("k", FlagValue::floating(-1.25e-7), "h");
  f.define("l", FlagValue::floating(123.456), "h");
  EXPECT_EQ(f.print_defaults(),
            "  -a float\n    \th (default 0.5)\n"
            "  -b float\n    \th\n"
            "  -c float\n    \th (default NaN)\n"
            "  -d float\n    \th (default -inf)\n"
            "  -e int\n    \th (default -1)\n"
            "  -f duration\n    \th (default 1ms)\n"
            "  -g string\n    \th (default \"x y\")\n"
            "  -i float\n    \th (default 1000000000000000000000)\n"
            "  -j float\n    \th (default 100000000000000000000000)\n"
            "  -k float\n    \th (default -0.000000125)\n"
            "  -l float\n    \th (default 123.456)\n");
}

TEST_F(FlagsTest, GetterOfTheWrongKindStops) {
  Flags f = kestro_flags();
  // Reading a flag with the wrong getter, or reading an undefined name, ends the process with a
  // message naming the flag and its stored kind and value. The parentheses are escaped because the
  // pattern is a regular expression.
  EXPECT_DEATH(f.get_str("history"), "history is Int\\(500\\)");
  EXPECT_DEATH(f.get_int("nosuch"), "nosuch is");
}

TEST_F(FlagsTest, UsageTextWithBuiltInDefaults) {
  const std::string banner =
      "KESTRO — 匿名 SSH 聊天室 · anonymous SSH chat room\n\n"
      "用法 · Usage: kestro [选项 · options]\n"
      "环境变量 · Environment: KESTRO_ADDR, KESTRO_ROOMS, … (旧名 · legacy JEX_*)\n\n";
  // size() counts bytes, so 190 checks the UTF-8 encoding of the banner's non-ASCII text as well
  // as its wording.
  EXPECT_EQ(banner.size(), 190u);
  // Flags appear sorted by name. Empty or zero defaults are omitted, so -idle-timeout spells out
  // its zero inside its own help text. Bool flags show only a true default, as on -tor-exits, and
  // durations print as in 24h0m0s.
  const std::string want =
      banner +
      "  -addr string\n    \t监听地址 · listen address (default \":2222\")\n"
      "  -admin-keys string\n    \t管理员公钥文件（authorized_keys 格式，可选）· authorized_keys "
      "file whose keys get admin rights (optional)\n"
      "  -admin-user string\n    \t管理员登录用户名（会校验公钥），其他人从不发送公钥 · username "
      "admins log in with (key checked); everyone else never sends a key (default \"admin\")\n"
      "  -alt-addr string\n    \t额外监听地址，逗号分隔，例如 :443 · extra listen addresses, comma "
      "separated, e.g. :443\n"
      "  -ban-file string\n    \t把封禁保存到这个文件，重启后保留（可选，有隐私代价，见文档）· "
      "persist bans in this file (opt-in; privacy trade-off, see docs)\n"
      "  -bot-idle-timeout duration\n    \tbot 模式（ssh -T bot@…）多久不发言就断开（0 = "
      "不断开，适合常驻智能体）· disconnect bot-mode sessions silent for this long (0 = never, for "
      "resident agents)\n"
      "  -conn-per-min int\n    \t每个地址每分钟最多新会话 · new sessions per address per minute "
      "(default 10)\n"
      "  -health-addr string\n    \t在此地址提供 GET /healthz（只返回计数），例如 127.0.0.1:2223 · "
      "serve GET /healthz (counts only) here, e.g. 127.0.0.1:2223\n"
      "  -history int\n    \t每个房间保留的消息条数 · messages kept per room (default 500)\n"
      "  -history-ttl duration\n    \t消息保留时长（只在内存，重启清空）· discard messages older "
      "than this (memory only, cleared on restart) (default 24h0m0s)\n"
      "  -host-key string\n    \tSSH 主机密钥路径，不存在会自动生成 · SSH host key path (created "
      "if missing) (default \"./data/host_ed25519\")\n"
      "  -idle-timeout duration\n    \t多久不发言就断开（默认 0 = 不断开，挂机也不踢）· disconnect "
      "sessions silent for this long (default 0 = never)\n"
      "  -max-clients int\n    \t最大同时在线会话数 · maximum concurrent sessions (default 1000)\n"
      "  -max-len int\n    \t单条消息最大字数 · maximum message length in characters (default "
      "500)\n"
      "  -max-per-ip int\n    \t每个地址最多会话数（IPv6 按 /64）· maximum sessions per address "
      "(IPv6 per /64) (default 3)\n"
      "  -max-tcp-per-ip int\n    \t每个地址最多 TCP 连接数（含未认证的）· raw TCP connections per "
      "address, including unauthenticated ones (default 8)\n"
      "  -motd string\n    \t进入时额外显示的公告文本文件（可选）· file with extra welcome lines "
      "shown on connect (optional)\n"
      "  -msg-burst float\n    \t允许连续发送的消息数 · message burst size (default 5)\n"
      "  -msg-rate float\n    \t每秒允许发送的消息数（持续）· messages per second allowed "
      "(sustained) (default 1)\n"
      "  -nick-hold duration\n    \t断线后自选昵称为原地址保留多久，重连可拿回 · how long a chosen "
      "nickname stays reserved for its address after a disconnect (default 10m0s)\n"
      "  -onion-addr string\n    \t给 Tor 洋葱服务用的本地监听地址，例如 127.0.0.1:2224 · extra "
      "listener for a Tor onion service, e.g. 127.0.0.1:2224\n"
      "  -quiet-above int\n    \t房间超过这个人数后，进出提示每 30 秒汇总一次（-1 = 不汇总）· "
      "above this many members, join/leave lines are summarised every 30s (-1 = never) (default "
      "20)\n"
      "  -read-rate int\n    \t每个连接每秒最多接收字节数，超出会被放慢（0 = 不限）· bytes/s one "
      "connection may send before it is slowed down (0 = off) (default 32768)\n"
      "  -relay-addr string\n    \t给内网穿透（frp、EasyTier "
      "等）用的本地监听地址，经它进来的人共用一组宽松限额，例如 127.0.0.1:2225 · local listener "
      "for tunnels (frp, EasyTier, …); everyone arriving through it shares generous limits, e.g. "
      "127.0.0.1:2225\n"
      "  -rooms string\n    \t公共房间，逗号分隔 name[:主题]，第一个是大厅 · public rooms, comma "
      "separated name[:topic] (first = lobby)\n"
      "  -tor-exits\n    \t下载 Tor 出口节点列表，让 Tor 用户共用宽松限额 · fetch Tor's exit list "
      "so Tor users share the generous Tor limits (default true)\n"
      "  -v\n    \t调试日志 · debug logging\n"
      "  -version\n    \t显示版本号后退出 · print version and exit\n";
  // usage_text is the banner followed by the defaults listing, read here with no environment
  // variables set.
  EXPECT_EQ(usage_text(kestro_flags()), want);
}

}  // namespace
}  // namespace kestro::app
