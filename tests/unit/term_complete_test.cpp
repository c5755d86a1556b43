// Tab completion: commands at the line start, nicks anywhere, common starts, listings on
// this screen only, and the text after the cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_test_util.h"

namespace kestro::ui {
namespace {

class TermComplete : public TermTest {
 protected:
  // Each test starts as "zed", with its own 80 by 24 TermUi on the hub's view of that session.
  void SetUp() override {
    TermTest::SetUp();
    me = connect_quiet("k0");
    rename(me, "zed");
    ui = TermUi(hub, me.id, hub->session_view(me.id), 80, 24);
  }
  void TearDown() override { hub.reset(); }

  // Sends /nick through the hub, drains the replies and fails the test if the nick did not change,
  // for example during the rename cooldown.
  void rename(chat::SessionHandle& h, const std::string& nick) {
    (void)hub->input(h.id, "/nick " + nick);
    drain(h);
    ASSERT_EQ(hub->nick_of(h.id), nick);
  }
  void online(const std::vector<std::string>& nicks) {
    for (const std::string& n : nicks) {
      others.push_back(connect_quiet("key-" + n));
      rename(others.back(), n);
    }
  }
  // Sets the input with the cursor at `cursor` (default: the end) and presses Tab.
  std::string tab(std::u32string input, std::size_t cursor = std::u32string::npos) {
    ui.input = std::move(input);
    ui.cursor = cursor == std::u32string::npos ? ui.input.size() : cursor;
    ui.apply_key(KeyEvent::key(KeyEvent::Kind::Tab));
    return utf8_of(ui.input);
  }
  // The text of the last local information line, "" when none was added.
  std::string listed() const {
    if (ui.messages.empty() || ui.messages.back()->kind != chat::MessageKind::Info) return "";
    return ui.messages.back()->text;
  }

  chat::SessionHandle me;
  std::vector<chat::SessionHandle> others;
  // Starts with no hub. SetUp replaces it before any test runs.
  TermUi ui{nullptr, 0, chat::SessionView{}, 80, 24};
};

struct CommandCase {
  const char* name;
  std::u32string word;
  std::string result;
};

class TermCompleteCommand : public TermComplete,
                            public ::testing::WithParamInterface<CommandCase> {};

TEST_P(TermCompleteCommand, AtTheLineStart) {
  // A unique command is lower-cased and completed with a trailing space. Several matches grow only
  // to their common start, with no space, and an unknown word is left alone. In every case the
  // cursor ends at the line end and nothing is listed.
  EXPECT_EQ(tab(GetParam().word), GetParam().result);
  EXPECT_EQ(ui.cursor, ui.input.size());
  EXPECT_EQ(listed(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, TermCompleteCommand,
                         ::testing::Values(CommandCase{"He", U"/he", "/help "},
                                           CommandCase{"JoinKeepsItsOwnSpace", U"/j", "/join "},
                                           CommandCase{"CapitalsLowerCased", U"/HE", "/help "},
                                           CommandCase{"CommonStartWithoutSeparator", U"/re",
                                                       "/rep"},
                                           CommandCase{"Unknown", U"/xyz", "/xyz"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TermComplete, SecondTabListsTheMatches) {
  // The first Tab grows "/re" to the common start. A second Tab with nothing more to add lists the
  // matches as a local information line.
  EXPECT_EQ(tab(U"/re"), "/rep");
  EXPECT_EQ(tab(U"/rep"), "/rep");
  EXPECT_EQ(listed(), "/reply   /report ");
}

TEST_F(TermComplete, LoneSlashListsAllCommandsInByteOrder) {
  // A lone "/" matches every command, so nothing is added and the whole list is shown in
  // byte-value order.
  EXPECT_EQ(tab(U"/"), "/");
  EXPECT_EQ(listed(),
            "/clear  /create  /help  /ignore   /join   /leave  /me   /msg   /nick   /quit  "
            "/reply   /report   /rooms  /theme   /tz   /unignore   /who");
}

TEST_F(TermComplete, ListingIsLocalAndDrawnAsInfo) {
  chat::SessionHandle other = connect_quiet("k9");
  drain(me);
  ui.out.clear();
  tab(U"/");
  // The listing is sent to no session, not even our own, yet it is drawn on this screen as an
  // information line marked "*".
  EXPECT_TRUE(drain(other).empty());
  EXPECT_TRUE(drain(me).empty());
  EXPECT_NE(ui.out.find("* /clear  /create"), std::string::npos) << ui.out;
}

TEST_F(TermComplete, EmptyWordCompletesNothing) {
  online({"alice"});
  // Tab on an empty line, or right after a space, has no word to complete.
  EXPECT_EQ(tab(U""), "");
  EXPECT_EQ(tab(U"hi "), "hi ");
  EXPECT_EQ(listed(), "");
}

TEST_F(TermComplete, NicksAtTheLineStart) {
  online({"alice", "alan"});
  // At the line start "a" grows to the common start "al" and a second Tab lists both. A unique
  // match gets ": " appended for addressing.
  EXPECT_EQ(tab(U"a"), "al");
  EXPECT_EQ(tab(U"al"), "al");
  EXPECT_EQ(listed(), "alan  alice");
  EXPECT_EQ(tab(U"ali"), "alice: ");
}

TEST_F(TermComplete, NicksAfterASpace) {
  online({"alice", "alan"});
  // After a space the completed nick gets a single space and a leading "@" is dropped. An
  // ambiguous "@a" is left as typed and the matches are listed.
  EXPECT_EQ(tab(U"hi ali"), "hi alice ");
  EXPECT_EQ(tab(U"hi @ali"), "hi alice ");
  EXPECT_EQ(tab(U"hi @a"), "hi @a");
  EXPECT_EQ(listed(), "alan  alice");
  EXPECT_EQ(tab(U"x /ze"), "x /ze");  // after a space it is a nick, and no nick starts with /
}

TEST_F(TermComplete, LoneAtMatchesEveryNick) {
  EXPECT_EQ(tab(U"hi @"), "hi zed ");  // only our own nick is online
  online({"alice", "alan"});
  // Once others are online, "@" matches three nicks with no common start, so nothing changes and
  // all three are listed.
  EXPECT_EQ(tab(U"hi @"), "hi @");
  EXPECT_EQ(listed(), "alan  alice  zed");
}

TEST_F(TermComplete, LoneAtGrowsToALongCommonStart) {
  clock.advance(std::chrono::seconds(21));  // past the rename cooldown
  rename(me, "alfred");
  online({"alice", "alan"});
  // With alfred, alice and alan, the common start "al" replaces the lone "@".
  EXPECT_EQ(tab(U"hi @"), "hi al");
}

TEST_F(TermComplete, NickKeepsItsOwnCase) {
  online({"BOB"});
  // Matching ignores case, but the inserted nick keeps its own case.
  EXPECT_EQ(tab(U"bo"), "BOB: ");
}

TEST_F(TermComplete, TextAfterTheCursorStays) {
  online({"alice"});
  // Only the word before the cursor is replaced. "ali" becomes "alice: ", the rest follows
  // unchanged, and the cursor lands after the seven inserted characters.
  EXPECT_EQ(tab(U"ali and bob", 3), "alice:  and bob");
  EXPECT_EQ(ui.cursor, 7u);
}

TEST(TermCandidates, ByteWisePrefixInListOrder) {
  const std::vector<std::string> list = {"/msg ", "/me ", "/Me", "/help"};
  // Matching is a plain byte prefix, so "/Me" is skipped for "/m". An empty prefix returns the
  // whole list in its order.
  EXPECT_EQ(completion_candidates(list, "/m"), (std::vector<std::string>{"/msg ", "/me "}));
  EXPECT_EQ(completion_candidates(list, ""), list);
}

}  // namespace
}  // namespace kestro::ui
