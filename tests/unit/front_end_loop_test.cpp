// The poll skeleton of the front-end loops on scripted sources: the random first source
// and the cyclic order, which ready sources one pass handles, one write per pass, and the
// three ways run_passes ends.
#include "ui/front_end_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

#include "test_util.h"

namespace kestro::ui {
namespace {

using namespace std::chrono_literals;
using H = Handled;

// Four sources; each pass is scripted as what every source returns when looked at.
template <PassOrder Order>
struct Scripted {
  using Look = Handled (Scripted::*)();
  // Member pointers to poll<0> through poll<3>, indexed by source number, so calling entry k looks
  // at source k, logs k in looked and returns current[k].
  static const std::array<Look, 4> kSources;
  static constexpr PassOrder kOrder = Order;
  using Pass = std::array<Handled, 4>;

  // Loads the next scripted pass into current and drops it from the queue; once the script is used
  // up it returns false, which in the run_passes tests below ends the run as LoopEnd::Stopped.
  bool go_on() {
    if (passes.empty()) return false;
    current = passes.front();
    passes.pop_front();
    return true;
  }
  template <unsigned Source>
  Handled poll() {
    looked.push_back(Source);
    return current[Source];
  }
  // An idle pass waits until this time; the default max() is left only in tests whose passes never
  // go idle.
  Wake::TimePoint wake_at() const { return idle_until; }
  // Counts every call, failed ones included, so FailedWriteEnds sees one write although it
  // returned false.
  asio::awaitable<bool> write() {
    ++writes;
    co_return !fail_write;
  }

  std::deque<Pass> passes;
  Pass current{};
  std::vector<unsigned> looked;
  Wake::TimePoint idle_until = Wake::TimePoint::max();
  int writes = 0;
  bool fail_write = false;
};

template <PassOrder Order>
const std::array<typename Scripted<Order>::Look, 4> Scripted<Order>::kSources{
    &Scripted::template poll<0>, &Scripted::template poll<1>, &Scripted::template poll<2>,
    &Scripted::template poll<3>};

TEST(PollSources, CyclicOrderFromEveryFirstSource) {
  Scripted<PassOrder::EveryReady> s;
  std::minstd_rand pick(7);
  std::array<int, 4> firsts{};
  for (int pass = 0; pass < 200; ++pass) {
    s.looked.clear();
    // current is never set here, so its value-initialized entries must read as H::Nothing, and an
    // EveryReady pass with nothing ready looks at all four sources.
    ASSERT_EQ(poll_sources(s, pick), H::Nothing);
    ASSERT_EQ(s.looked.size(), 4u);
    // The order must be a rotation from the first pick: a first pick of 2 gives 2, 3, 0, 1.
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(s.looked[k], (s.looked[0] + k) % 4);
    ++firsts[s.looked[0]];
  }
  for (const int n : firsts) EXPECT_GT(n, 0);  // no source is always looked at last
}

TEST(PollSources, WhichReadySourcesOnePassHandles) {
  struct Case {
    PassOrder order;
    std::array<Handled, 4> ready;
    Handled result;
    std::size_t handled;  // sources that returned something other than Nothing
  };
  // EveryReady handles all three ready sources from any start, but with four Ends stops at the
  // first End; FirstReady stops at the first ready source, looking on until it reaches source 3
  // when only 3 is ready.
  const Case cases[] = {
      {PassOrder::EveryReady, {H::Write, H::Nothing, H::Write, H::Write}, H::Write, 3},
      {PassOrder::EveryReady, {H::End, H::End, H::End, H::End}, H::End, 1},
      {PassOrder::FirstReady, {H::Write, H::Write, H::Nothing, H::Write}, H::Write, 1},
      {PassOrder::FirstReady, {H::Nothing, H::Nothing, H::Nothing, H::End}, H::End, 1},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed < 40; ++seed) {
      std::minstd_rand pick(seed);
      std::vector<unsigned> looked;
      Handled got;
      if (c.order == PassOrder::EveryReady) {
        Scripted<PassOrder::EveryReady> s;
        s.current = c.ready;
        got = poll_sources(s, pick);
        looked = s.looked;
      } else {
        Scripted<PassOrder::FirstReady> s;
        s.current = c.ready;
        got = poll_sources(s, pick);
        looked = s.looked;
      }
      EXPECT_EQ(got, c.result) << seed;
      std::size_t handled = 0;
      for (const unsigned src : looked) handled += c.ready[src] != H::Nothing;
      EXPECT_EQ(handled, c.handled) << seed;
    }
  }
}

// Runs run_passes on `s` to its end.
template <class S>
std::optional<LoopEnd> run(S& s) {
  asio::io_context ctx;
  std::optional<LoopEnd> end;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        Wake wake(co_await asio::this_coro::executor);
        end = co_await run_passes(wake, s);
      },
      [](std::exception_ptr e) {
        // Rethrowing makes an exception escaping run_passes surface while the context runs instead
        // of being dropped.
        if (e) std::rethrow_exception(e);
      });
  (void)test::run_until(ctx, [&] { return end.has_value(); });
  return end;
}

TEST(RunPasses, OneWritePerHandledPassUntilStopped) {
  Scripted<PassOrder::EveryReady> s;
  // Traced: pass one writes once for its three Writes, pass two is idle and waits until an already
  // passed idle_until, pass three writes once, then go_on returns false: two writes and Stopped.
  s.passes = {{H::Write, H::Write, H::Nothing, H::Write},
              {H::Nothing, H::Nothing, H::Nothing, H::Nothing},
              {H::Nothing, H::Write, H::Nothing, H::Nothing}};
  s.idle_until = std::chrono::steady_clock::now();  // an idle pass waits until then
  EXPECT_EQ(run(s), LoopEnd::Stopped);
  EXPECT_EQ(s.writes, 2);
}

TEST(RunPasses, EndLeavesThePassUnwritten) {
  Scripted<PassOrder::EveryReady> s;
  // Pass two has a Write at source 0 and an End at source 1; the End wins, so only pass one's
  // write is made.
  s.passes = {{H::Write, H::Nothing, H::Nothing, H::Nothing},
              {H::Write, H::End, H::Nothing, H::Nothing}};
  EXPECT_EQ(run(s), LoopEnd::Ended);
  EXPECT_EQ(s.writes, 1);
}

TEST(RunPasses, FailedWriteEnds) {
  Scripted<PassOrder::FirstReady> s;
  s.passes = {{H::Write, H::Nothing, H::Nothing, H::Nothing},
              {H::Write, H::Nothing, H::Nothing, H::Nothing}};
  // The first pass's write fails, which ends the run before go_on loads the second pass, so one
  // pass is left queued.
  s.fail_write = true;
  EXPECT_EQ(run(s), LoopEnd::WriteFailed);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.passes.size(), 1u);
}

TEST(RunPasses, IdlePassWaitsForItsDeadline) {
  Scripted<PassOrder::EveryReady> s;
  s.passes = {{H::Nothing, H::Nothing, H::Nothing, H::Nothing}};
  const auto start = std::chrono::steady_clock::now();
  s.idle_until = start + 30ms;
  EXPECT_EQ(run(s), LoopEnd::Stopped);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(s.writes, 0);
}

}  // namespace
}  // namespace kestro::ui
