// The render cell: its version check and copies, and the hub publishing every change of a
// session's nick, zone, theme and bell before it delivers what follows from the change.
#include "chat/render_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hub_test_util.h"

namespace kestro::chat {

void PrintTo(const RenderState& s, std::ostream* os) {
  *os << "{nick \"" << s.nick << "\", zone " << s.zone.display_name() << ", theme \"" << s.theme
      << "\", bell " << (s.bell ? "on" : "off") << "}";
}

namespace {

TEST(RenderCell, WatchCopiesOnlyWhenTheVersionMoved) {
  RenderCellPair cell = RenderCellPair::make();
  EXPECT_FALSE(cell.rx.update());  // version 0: nothing published yet
  EXPECT_EQ(cell.rx.state(), RenderState{});

  const RenderState first{"amy", Zone::utc(), "dark", true};
  cell.tx.publish(first);
  EXPECT_EQ(cell.rx.state(), RenderState{});  // the copy waits for update
  EXPECT_EQ(cell.rx.read(), first);
  EXPECT_TRUE(cell.rx.update());
  EXPECT_EQ(cell.rx.state(), first);
  EXPECT_FALSE(cell.rx.update());

  // A second watch keeps its own copy and its own idea of what it has seen.
  RenderWatch other = RenderCellPair::watch(cell.tx);
  EXPECT_TRUE(other.update());
  cell.tx.publish(RenderState{"amy", Zone::fixed(3600), "dark", false});
  EXPECT_TRUE(cell.rx.update());
  EXPECT_EQ(cell.rx.state().zone, Zone::fixed(3600));
  EXPECT_FALSE(cell.rx.state().bell);
  EXPECT_TRUE(other.update());
  EXPECT_FALSE(other.update());
}

TEST(RenderCell, DefaultWatchAndPublisherBelongToNoSession) {
  RenderWatch w;
  EXPECT_FALSE(w.update());
  EXPECT_EQ(w.state(), RenderState{});
  EXPECT_EQ(w.read(), RenderState{});
  RenderPublisher p;
  p.publish(RenderState{"x", {}, "green", true});  // goes nowhere
  RenderWatch of_default = RenderCellPair::watch(p);
  EXPECT_FALSE(of_default.update());
}

// ---- the hub publishes ----

// The fields of a session view that the render cell copies.
RenderState of_view(const SessionView& v) { return RenderState{v.nick, v.zone, v.theme, v.bell}; }

struct PublishCase {
  const char* name;
  std::vector<std::string> lines;  // typed by the session, in order
  const char* user_theme;          // for Hub::set_theme before the lines; "" for none
  RenderState want;                // nick "" stands for the generated nick
};

void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

class RenderPublish : public HubTest, public ::testing::WithParamInterface<PublishCase> {};

// Every change reaches both watches, equals the session view, and was already in the cell
// when the hub queued the answer or room line that follows it: the waker runs at each push,
// under the hub lock, and records what the cell held then.
TEST_P(RenderPublish, WatchSeesTheChangeBeforeItsMessage) {
  const PublishCase& c = GetParam();
  SessionHandle h = connect_quiet();
  const std::string generated = nick(h);
  ASSERT_TRUE(h.render.update());  // connect published the start values
  EXPECT_EQ(h.render.state(), (RenderState{generated, Zone::local(), "green", true}));
  RenderWatch by_id = hub->render_watch(h.id);
  ASSERT_TRUE(by_id.update());

  auto at_push = std::make_shared<std::vector<RenderState>>();
  h.rx.set_waker([at_push, w = by_id]() { at_push->push_back(w.read()); });
  if (*c.user_theme) hub->set_theme(h.id, c.user_theme);
  for (const std::string& line : c.lines) (void)hub->input(h.id, line);

  RenderState want = c.want;
  if (want.nick.empty()) want.nick = generated;
  h.render.update();  // no copy when nothing was published (a refusal)
  EXPECT_EQ(h.render.state(), want);
  by_id.update();
  EXPECT_EQ(by_id.state(), want);
  EXPECT_EQ(of_view(hub->session_view(h.id)), want);
  if (!c.lines.empty()) {
    ASSERT_FALSE(at_push->empty());
    EXPECT_EQ(at_push->back(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderPublish,
    ::testing::Values(
        PublishCase{"Nick", {"/nick Zoe"}, "", {"Zoe", Zone::local(), "green", true}},
        PublishCase{"NickTwiceWithinTheCooldownKeepsTheFirst",
                    {"/nick Zoe", "/nick Zed"},
                    "",
                    {"Zoe", Zone::local(), "green", true}},
        PublishCase{"ZoneOffset", {"/tz +8"}, "", {"", Zone::fixed(8 * 3600), "green", true}},
        PublishCase{"ZoneUtc", {"/tz +8", "/tz utc"}, "", {"", Zone::utc(), "green", true}},
        PublishCase{"BellOff", {"/bell off"}, "", {"", Zone::local(), "green", false}},
        PublishCase{"BellToggledTwice", {"/bell", "/bell"}, "", {"", Zone::local(), "green", true}},
        PublishCase{"ThemeNamed", {"/theme white"}, "", {"", Zone::local(), "light", true}},
        PublishCase{"ThemeCycled", {"/theme"}, "", {"", Zone::local(), "dark", true}},
        PublishCase{"ThemeFromUserName", {}, "black", {"", Zone::local(), "dark", true}},
        PublishCase{"RefusalsChangeNothing",
                    {"/tz nowhere/at_all", "/bell maybe", "/theme purple"},
                    "",
                    {"", Zone::local(), "green", true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, LeavingPublishesTheGoneStateBeforeTheQueueCloses) {
  SessionHandle h = connect_quiet();
  ASSERT_TRUE(h.render.update());
  RenderWatch probe = hub->render_watch(h.id);
  auto at_close = std::make_shared<std::vector<RenderState>>();
  h.control.set_waker([at_close, probe]() { at_close->push_back(probe.read()); });
  HubTestPeer::disconnect(*hub, h.id, "bye", RoomEvent::Kicked);
  ASSERT_EQ(at_close->size(), 2u);  // the farewell, then the dropped cell
  EXPECT_EQ(at_close->front(), RenderState{});
  EXPECT_TRUE(h.render.update());
  EXPECT_EQ(h.render.state(), RenderState{});
  EXPECT_EQ(of_view(hub->session_view(h.id)), RenderState{});  // the empty view agrees
  EXPECT_FALSE(hub->render_watch(h.id).update());              // an unknown id: no cell
}

}  // namespace
}  // namespace kestro::chat
