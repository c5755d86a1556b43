// Start-up: the room list, alternate addresses, the message of the day and the two
// configuration records built from the options.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestro::app {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Parses text that must be valid. On an error result it records a test failure and returns an
// empty list, so the caller still has a value to check.
std::vector<chat::RoomSpec> rooms_of(std::string_view text) {
  auto r = parse_rooms(text);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "unexpected error " << *err;
    return {};
  }
  return std::get<std::vector<chat::RoomSpec>>(r);
}

// Returns the error text of a failed parse, or the marker "<no error>" when parsing succeeded, so
// an unexpected success shows up in the mismatch message.
std::string error_of(std::string_view text) {
  auto r = parse_rooms(text);
  auto* err = std::get_if<std::string>(&r);
  return err ? *err : "<no error>";
}

TEST(ParseRooms, BlankGivesNoRooms) {
  EXPECT_TRUE(rooms_of("").empty());
  // Whitespace includes the ideographic space U+3000, so a string of only tabs and wide spaces
  // counts as blank.
  EXPECT_TRUE(rooms_of(" \t\u3000").empty());
}

TEST(ParseRooms, NameAndTopic) {
  // The leading "#" is dropped and the name is lower-cased. The text after the colon becomes the
  // Chinese topic and the English topic stays empty.
  auto r = rooms_of("#Lobby:大厅");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "lobby");
  EXPECT_EQ(r[0].topic_zh, "大厅");
  EXPECT_EQ(r[0].topic_en, "");

  // Each comma piece is trimmed, and only the first colon splits, so "编程:Linux" keeps its own
  // colon. Every leading "#" is stripped, which turns "##Ab_c-1" into "ab_c-1".
  r = rooms_of(" tech : 编程:Linux , ##Ab_c-1 ");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "tech");
  EXPECT_EQ(r[0].topic_zh, "编程:Linux");
  EXPECT_EQ(r[1].name, "ab_c-1");
  EXPECT_EQ(r[1].topic_zh, "");
}

TEST(ParseRooms, KeepsOptionOrderAndUnicodeNames) {
  // Lower-casing also works on non-ASCII letters ("ÉTÉ" becomes "été"), and the result keeps the
  // order given in the option.
  auto r = rooms_of("闲聊,ÉTÉ,general");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].name, "闲聊");
  EXPECT_EQ(r[1].name, "été");
  EXPECT_EQ(r[2].name, "general");
}

struct RoomError {
  const char* text;
  const char* error;
};

TEST(ParseRooms, Errors) {
  // An empty piece fails with an empty name, whether it is in the middle, trailing, or left after
  // stripping "#". Duplicates are found after lower-casing, so "LOBBY" clashes with "lobby".
  // "p-test" fails even though "-" is accepted elsewhere. One character and 25 characters are both
  // refused, and so are spaces, dots and "!".
  const RoomError cases[] = {
      {"general,,tech", "invalid room name \"\""},
      {"general,tech,", "invalid room name \"\""},
      {"lobby,LOBBY", "duplicate room \"lobby\""},
      {"p-test", "invalid room name \"p-test\""},
      {"a", "invalid room name \"a\""},
      {"abcdefghijklmnopqrstuvwxy", "invalid room name \"abcdefghijklmnopqrstuvwxy\""},
      {"a b", "invalid room name \"a b\""},
      {"a.b", "invalid room name \"a.b\""},
      {"ok,bad!", "invalid room name \"bad!\""},
      {"#", "invalid room name \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // Together with the 25-character case above, this fixes the upper length bound at exactly 24.
  EXPECT_EQ(rooms_of("abcdefghijklmnopqrstuvwx").size(), 1u);  // 24 characters
}

TEST(SplitAltAddrs, DropsEmptyPieces) {
  // Each piece is trimmed and blank pieces are dropped, so leading, doubled and spaced commas
  // leave only the real addresses.
  EXPECT_EQ(split_alt_addrs(", :443 ,, :80"), (std::vector<std::string>{":443", ":80"}));
  EXPECT_TRUE(split_alt_addrs("").empty());
  EXPECT_TRUE(split_alt_addrs(" , ").empty());
  EXPECT_EQ(split_alt_addrs("x"), (std::vector<std::string>{"x"}));
}

class MotdTest : public ::testing::Test {
 protected:
  // The file name carries the process id, so test processes running side by side do not write the
  // same temporary file.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("kestro_motd_" + std::to_string(::getpid()));
  void TearDown() override { std::filesystem::remove(path_); }
  std::vector<std::string> read(std::string_view content) {
    // Binary mode lets the bytes, including "\r\n", reach read_motd untranslated.
    std::ofstream(path_, std::ios::binary) << content;
    auto r = read_motd(path_);
    if (auto* err = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << *err;
      return {};
    }
    return std::get<std::vector<std::string>>(r);
  }
};

TEST_F(MotdTest, LinesWithCrLf) {
  // The carriage return before each newline is removed and trailing empty lines are dropped.
  EXPECT_EQ(read("a\r\nb\r\n\n"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MotdTest, EmptyLinesInsideStay) {
  // Each line is trimmed, so " b " becomes "b", while an empty line between text lines is kept.
  EXPECT_EQ(read("a\n\n b \n"), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(MotdTest, EmptyOrOnlyNewlinesGivesOneEmptyLine) {
  // With no text at all, the result is still a single empty line rather than an empty list.
  EXPECT_EQ(read(""), (std::vector<std::string>{""}));
  EXPECT_EQ(read("\n\n"), (std::vector<std::string>{""}));
}

TEST_F(MotdTest, LongLineIsCut) {
  auto lines = read(std::string(300, 'x'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(200, 'x'));
  // The 200-byte cut leaves 199 "x" plus one space, and that trailing space is then trimmed away.
  lines = read(std::string(199, 'x') + "  yyy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(199, 'x'));  // blanks left at the cut are trimmed
}

TEST_F(MotdTest, NotUtf8OrMissingFails) {
  // Byte 0xFF cannot occur in UTF-8, so the read fails with an error string. A missing file fails
  // the same way.
  std::ofstream(path_, std::ios::binary) << "ok\xff\n";
  EXPECT_TRUE(std::holds_alternative<std::string>(read_motd(path_)));
  EXPECT_TRUE(std::holds_alternative<std::string>(read_motd(path_.string() + ".missing")));
}

TEST(ToDuration, Saturates) {
  // The pair is seconds then nanoseconds: 1 s and 500 ns give 1,000,000,500 ns.
  EXPECT_EQ(to_duration({1, 500}), nanoseconds(1'000'000'500));
  EXPECT_EQ(to_duration({}), nanoseconds(0));
  EXPECT_EQ(to_duration({UINT64_MAX, 0}), nanoseconds::max());
  // 9,223,372,036 s plus 999,999,999 ns is 9,223,372,036,999,999,999 ns. That is just above the
  // largest signed 64-bit count, so the result saturates instead of wrapping.
  EXPECT_EQ(to_duration({9223372036, 999'999'999}), nanoseconds::max());
}

// Starts from the full option set and requires the parse to finish normally, so a test that passes
// a bad argument fails here.
Flags parsed(std::vector<std::string> args) {
  Flags f = kestro_flags();
  EXPECT_TRUE(std::holds_alternative<ParseDone>(f.parse(args)));
  return f;
}

TEST(BuildConfig, ChatConfigFromDefaults) {
  const Flags f = parsed({});
  // The second argument is the room list and the third the message-of-the-day lines, which end up
  // in c.motd as given.
  const auto c = build_chat_config(f, {}, {"hi"});
  EXPECT_EQ(c.history_ttl, seconds(86400));
  EXPECT_EQ(c.nick_hold, seconds(600));
  EXPECT_EQ(c.idle_timeout, nanoseconds(0));
  EXPECT_EQ(c.history, 500u);
  EXPECT_EQ(c.max_clients, 1000u);
  EXPECT_EQ(c.msg_rate, 1.0);
  EXPECT_EQ(c.msg_burst, 5.0);
  EXPECT_EQ(c.quiet_above, 20);
  EXPECT_EQ(c.motd, std::vector<std::string>{"hi"});
  EXPECT_FALSE(c.ban_file_enabled);
  EXPECT_FALSE(c.onion_enabled);
}

TEST(BuildConfig, NegativeIntegersBecomeZeroButQuietAboveStays) {
  // Options held as unsigned counts are clamped to zero when negative, while quiet_above and
  // msg_rate keep their signed values.
  const Flags f = parsed({"-history=-1", "-max-len=-2", "-max-clients=-3", "-max-per-ip=-4",
                          "-conn-per-min=-5", "-quiet-above=-1", "-msg-rate=-2"});
  const auto c = build_chat_config(f, {}, {});
  EXPECT_EQ(c.history, 0u);
  EXPECT_EQ(c.max_len, 0u);
  EXPECT_EQ(c.max_clients, 0u);
  EXPECT_EQ(c.max_per_ip, 0u);
  EXPECT_EQ(c.conn_per_min, 0u);
  EXPECT_EQ(c.quiet_above, -1);
  EXPECT_EQ(c.msg_rate, -2.0);
}

TEST(BuildConfig, InactivityTimeout) {
  EXPECT_EQ(build_server_config(parsed({}), 1000).inactivity_timeout, nanoseconds(0));
  // The server's timeout is the idle timeout plus 300 s: 1h gives 3,900 s and 0.5 s gives 300.5 s,
  // while an unset idle timeout stays 0.
  EXPECT_EQ(build_server_config(parsed({"-idle-timeout=1h"}), 1000).inactivity_timeout,
            seconds(3900));
  EXPECT_EQ(build_server_config(parsed({"-idle-timeout=0.5s"}), 1000).inactivity_timeout,
            std::chrono::milliseconds(300500));
  // An idle timeout too large for a nanosecond count saturates to the maximum.
  EXPECT_EQ(build_server_config(parsed({"-idle-timeout=999999999999h"}), 1000).inactivity_timeout,
            nanoseconds::max());
}

TEST(BuildConfig, TcpLimitsAndReadRate) {
  // The TCP total is twice the client limit plus 500: 1,000 clients give 2,500 and 10 give 520.
  // The sum saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(build_server_config(parsed({}), 1000).max_tcp_total, 2500u);
  EXPECT_EQ(build_server_config(parsed({}), 10).max_tcp_total, 520u);
  EXPECT_EQ(build_server_config(parsed({}), UINT64_MAX).max_tcp_total, UINT64_MAX);

  // A negative read rate zeroes both the rate and the burst.
  auto s = build_server_config(parsed({"-read-rate=-1"}), 1000);
  EXPECT_EQ(s.read_rate, 0u);
  EXPECT_EQ(s.read_burst, 0u);
  s = build_server_config(parsed({}), 1000);
  // The default burst is eight times the default rate of 32,768.
  EXPECT_EQ(s.read_rate, 32768u);
  EXPECT_EQ(s.read_burst, 262144u);
  EXPECT_EQ(s.max_tcp_per_ip, 8u);
  EXPECT_EQ(s.max_tcp_onion, 0u);
}

TEST(BuildConfig, ServerConfigTexts) {
  auto s = build_server_config(parsed({}), 1000);
  EXPECT_EQ(s.addr, ":2222");
  EXPECT_EQ(s.host_key, "./data/host_ed25519");
  EXPECT_EQ(s.admin_user, "admin");
  EXPECT_FALSE(s.admin_keys.has_value());
  EXPECT_FALSE(s.ban_file.has_value());
  EXPECT_TRUE(s.alt_addrs.empty());
  EXPECT_TRUE(s.tor_exits);

  s = build_server_config(parsed({"-admin-keys=k", "-ban-file=b", "-alt-addr=:1,:2",
                                  "-onion-addr=127.0.0.1:3", "-tor-exits=false"}),
                          1000);
  EXPECT_EQ(s.admin_keys, std::filesystem::path("k"));
  EXPECT_EQ(s.ban_file, std::filesystem::path("b"));
  EXPECT_EQ(s.alt_addrs, (std::vector<std::string>{":1", ":2"}));
  EXPECT_EQ(s.onion_addr, "127.0.0.1:3");
  EXPECT_FALSE(s.tor_exits);
  // Setting a ban file alone turns on ban_file_enabled in the chat configuration.
  EXPECT_TRUE(build_chat_config(parsed({"-ban-file=b", "-onion-addr=x"}), {}, {}).ban_file_enabled);
}

TEST(Run, OptionOutcomes) {
  const std::vector<std::string> version = {"-version"};
  testing::internal::CaptureStdout();
  // -version prints the name and version to standard output and returns 0.
  EXPECT_EQ(run(version), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestro 0.12.3\n");
  const std::vector<std::string> bad = {"-nosuch"};
  testing::internal::CaptureStderr();
  // An unknown option returns 2 and prints the parser's message followed by the usage text.
  EXPECT_EQ(run(bad), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -nosuch\nKESTRO — ")) << err;
  const std::vector<std::string> rooms = {"-rooms", "general,,tech"};
  testing::internal::CaptureStderr();
  // A room list that parse_rooms rejects also returns 2, and the parse error is logged as a quoted
  // field.
  EXPECT_EQ(run(rooms), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "msg=\"bad -rooms\" err=\"invalid room name \\\"\\\"\""),
            std::string::npos);
}

}  // namespace
}  // namespace kestro::app
