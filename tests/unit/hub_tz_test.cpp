// The /tz command: showing the zone, changing it, and refusing what is no zone.
#include "chat/zone.h"
#include "hub_command_test_util.h"

namespace kestro::chat {
namespace {

// Builds the exact two-language answers the hub gives to /tz, so each test compares the whole
// message and not just a fragment of it.
class HubTzTest : public CommandTest {
 protected:
  // The fixture's clock reads 2026-01-02 03:04:05 UTC.
  static Expect shown(const std::string& name, const std::string& time) {
    // This is the Info reply to a bare /tz or /time. Both texts carry the zone name and the
    // current time as HH:MM. The usage examples differ between the Chinese and English lines.
    return {
        MessageKind::Info,
        "时间按 " + name + " 显示（现在 " + time + "）。用法：/tz Asia/Shanghai、/tz +8、/tz utc",
        "Times are shown in " + name + " (now " + time +
            "). Usage: /tz Europe/Berlin | /tz America/New_York | /tz -5 | /tz utc"};
  }
  static Expect set_to(const std::string& name, const std::string& time) {
    return {MessageKind::Info, "时区已设为 " + name + "，现在 " + time + "。",
            "Timezone set to " + name + " — now " + time + "."};
  }
  // The Error reply echoes the argument exactly as the test passes it. For an untrimmed argument
  // it is the raw text; for a long one it is the cut form.
  static Expect unknown(const std::string& echo) {
    return {MessageKind::Error, "不认识时区 " + echo + "，例如 /tz Asia/Shanghai 或 /tz +8",
            "Unknown timezone " + echo + " — e.g. /tz Europe/Berlin or /tz -5"};
  }
};

TEST_F(HubTzTest, NewSessionShowsLocal) {
  SessionHandle a = connect_quiet();
  // The server's own zone decides the time; only the zone's name is fixed here.
  const std::string local = Zone::local().label(clock.utc_now()).local.format("%H:%M");
  expect_answer(a, "/tz", shown("Local", local));
  // /time is answered like /tz, and trailing blanks do not count as an argument.
  expect_answer(a, "/time    ", shown("Local", local));
  EXPECT_EQ(session(a).zone, Zone::local());
}

TEST_F(HubTzTest, SettingAndShowing) {
  SessionHandle a = connect_quiet();
  struct Case {
    const char* arg;
    const char* name;
    const char* time;
  };
  // The clock reads 03:04 UTC, so "+8" gives 11:04, "-5:30" gives 21:34 of the day before, and
  // "+14:59" gives 18:03. "UTC" and "z" are named UTC, while "utc-0" is named UTC+0.
  const Case cases[] = {
      {" UTC ", "UTC", "03:04"},        {"z", "UTC", "03:04"},          {"+8", "UTC+8", "11:04"},
      {"gmt+08", "UTC+8", "11:04"},     {"-5:30", "UTC-5:30", "21:34"}, {"utc-0", "UTC+0", "03:04"},
      {"+14:59", "UTC+14:59", "18:03"},
  };
  for (const Case& c : cases) {
    expect_answer(a, std::string("/tz ") + c.arg, set_to(c.name, c.time));
    expect_answer(a, "/tz", shown(c.name, c.time));
  }
  // The last case leaves +14:59, which is 14·3600 + 59·60 = 53940 seconds.
  EXPECT_EQ(session(a).zone, Zone::fixed(53940));
}

TEST_F(HubTzTest, NamedZone) {
  if (zone_names().empty()) GTEST_SKIP() << "no time-zone database installed";
  SessionHandle a = connect_quiet();
  // Command and zone names match without regard to case, and the name shown is the database
  // spelling. Shanghai is 8 hours ahead, so it shows 11:04. Etc/GMT+5 follows the POSIX sign
  // convention and means UTC−5, so it shows 22:04.
  expect_answer(a, "/TIME asia/shanghai", set_to("Asia/Shanghai", "11:04"));
  expect_answer(a, "/tz Etc/GMT+5", set_to("Etc/GMT+5", "22:04"));
}

TEST_F(HubTzTest, RefusalsKeepTheZone) {
  SessionHandle a = connect_quiet();
  say(a, "/tz +8");
  // The refused inputs are an offset past 14 hours, minute 60, a single minute digit, too many
  // digits, a prefix or sign with no digits, and a name not in the database. Each one leaves the
  // +8 set above, which is 28800 seconds.
  for (const char* arg :
       {"+15", "+8:60", "+8:5", "+12345", "utc+", "+", "-abc", "a..b", "Nowhere/City"})
    expect_answer(a, std::string("/tz ") + arg, unknown(arg));
  EXPECT_EQ(session(a).zone, Zone::fixed(28800));
}

TEST_F(HubTzTest, LongArgumentIsEchoedCutToForty) {
  SessionHandle a = connect_quiet();
  // The argument is 50 letters with a BEL control character after the tenth. The echo drops the
  // control character and keeps the first 40 letters. The zone stays local because nothing was
  // ever set.
  const std::string arg =
      "abcdefghij\u0007abcdefghijabcdefghijabcdefghijabcdefghij";  // 50 printable
  expect_answer(a, "/tz " + arg, unknown("abcdefghijabcdefghijabcdefghijabcdefghij"));
  EXPECT_EQ(session(a).zone, Zone::local());
}

}  // namespace
}  // namespace kestro::chat
