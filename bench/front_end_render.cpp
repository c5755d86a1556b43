// What a front end spends per delivered line, and what that costs the posters.
// BM_PlainShowLive: one plain-mode view rendering a batch of 1000 chat lines (ASCII,
// Chinese, ASCII that mentions the viewer, ASCII a second apart). BM_BotEvent: the same batch as
// bot records. BM_PostWithRenderers: a room of 1000 members whose queues are drained and rendered
// by 0 to 3 threads while the timed thread posts chat lines to the room, as post_chat fans them
// out; a renderer that takes the hub lock per line shows up as slower posts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "ui/agent.h"
#include "ui/plain.h"

namespace kestro::chat {

// The hub's private door for tests and benchmarks.
struct HubTestPeer {
  // Stores nothing; delivers one chat post by `author` to every member of `room`.
  static void fan_out(Hub& hub, const std::string& room, SessionId author,
                      const std::string& text) {
    std::lock_guard lock(hub.mu_);
    HubState& st = *hub.state_;
    Room* r = st.room(room);
    const Session* a = st.session(author);
    Message m;
    m.kind = MessageKind::Chat;
    m.room = room;
    m.from = a ? a->nick : "";
    m.text = text;
    m.id = st.take_message_id();
    m.author = author;
    m.time = hub.clock().utc_now();
    const MessagePtr post = std::make_shared<const Message>(std::move(m));
    for (SessionId member : r->members) {
      const Session* to = st.session(member);
      if (to && !to->ignored.contains(author)) deliver(to->tx, post);
    }
  }
};

namespace {

constexpr int kBatch = 1000;

SessionHandle connect_one(Hub& hub, int i) {
  char key[32];
  std::snprintf(key, sizeof key, "%024x", i);
  auto h = hub.connect(key, false);
  return std::move(std::get<SessionHandle>(h));
}

void drain(SessionHandle& h) {
  while (h.rx.try_pop().status == DeliveryReceiver::Status::Message) {
  }
}

std::shared_ptr<Hub> small_hub(std::uint64_t members) {
  ChatConfig c;
  c.max_clients = members + 1;
  c.max_per_ip = 1;
  c.conn_per_min = 1;
  return Hub::make(c);
}

// 0: ASCII chat, 1: Chinese chat, 2: ASCII chat that mentions `nick` (all made in the
// same second); 3: ASCII chat with every line a second after the one before.
std::vector<MessagePtr> batch_of(int kind, const std::string& nick) {
  std::vector<MessagePtr> out;
  const core::UtcTime start = core::Clock::system().utc_now();
  for (int i = 0; i < kBatch; ++i) {
    Message m;
    m.kind = MessageKind::Chat;
    m.room = "general";
    m.from = "someone_else";
    m.author = 999999;
    m.id = static_cast<std::uint64_t>(i + 1);
    m.time = kind == 3 ? start + std::chrono::seconds(i) : start;
    switch (kind) {
      case 0:
      case 3:
        m.text =
            "has anyone tried the new build yet? it looks a lot faster to me " + std::to_string(i);
        break;
      case 1:
        m.text = "大家好，今天有人试过新版本吗？看起来快多了 " + std::to_string(i);
        break;
      default:
        m.text = "hey " + nick + ", has anyone tried the new build yet? " + std::to_string(i);
        break;
    }
    out.push_back(std::make_shared<const Message>(std::move(m)));
  }
  return out;
}

const char* kind_label(int kind) {
  switch (kind) {
    case 0:
      return "ascii";
    case 1:
      return "chinese";
    case 2:
      return "mention";
    default:
      return "ascii_spread";
  }
}

void BM_PlainShowLive(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto hub = small_hub(2);
  SessionHandle viewer = connect_one(*hub, 0);
  drain(viewer);
  const std::vector<MessagePtr> batch = batch_of(kind, hub->nick_of(viewer.id));
  ui::PlainView view(hub, viewer.id, "\r\n", 80, true);
  core::Instant now = hub->clock().now();
  for (auto _ : state) {
    for (const MessagePtr& m : batch) view.show_live(*m, now);
    benchmark::DoNotOptimize(view.output().data());
    view.clear_output();
    now += std::chrono::seconds(3);  // so a mention may ring again
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(kind_label(kind));
}

BENCHMARK(BM_PlainShowLive)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_BotEvent(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto hub = small_hub(2);
  SessionHandle viewer = connect_one(*hub, 0);
  drain(viewer);
  const std::vector<MessagePtr> batch = batch_of(kind, hub->nick_of(viewer.id));
  ui::AgentOutput out(hub, viewer.id);
  for (auto _ : state) {
    for (const MessagePtr& m : batch) ui::write_agent_event(out, *m);
    benchmark::DoNotOptimize(out.bytes().data());
    out.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(kind_label(kind));
}

BENCHMARK(BM_BotEvent)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_PostWithRenderers(benchmark::State& state) {
  constexpr int kMembers = 1000;
  const int renderers = static_cast<int>(state.range(0));
  auto hub = small_hub(kMembers + 1);
  std::vector<SessionHandle> members;
  members.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) members.push_back(connect_one(*hub, i));
  SessionHandle poster = connect_one(*hub, kMembers);
  for (auto& m : members) drain(m);
  drain(poster);

  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<std::uint64_t> rendered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < renderers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<ui::PlainView>> views;
      std::vector<SessionHandle*> mine;
      for (int i = t; i < kMembers; i += renderers) {
        mine.push_back(&members[static_cast<std::size_t>(i)]);
        views.push_back(std::make_unique<ui::PlainView>(
            hub, members[static_cast<std::size_t>(i)].id, "\r\n", 80, true));
      }
      std::uint64_t n = 0;
      ready.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        for (std::size_t k = 0; k < mine.size(); ++k) {
          for (;;) {
            auto pop = mine[k]->rx.try_pop();
            if (pop.status != DeliveryReceiver::Status::Message) break;
            views[k]->show_live(*pop.message, hub->clock().now());
            ++n;
          }
          views[k]->clear_output();
        }
      }
      rendered.fetch_add(n);
    });
  }

  const std::string text = "has anyone tried the new build yet? it looks a lot faster to me";
  while (ready.load() < renderers) std::this_thread::yield();  // views built, outside the timing
  for (auto _ : state) HubTestPeer::fan_out(*hub, "general", poster.id, text);
  stop = true;
  for (auto& th : threads) th.join();
  if (renderers == 0)
    for (auto& m : members) drain(m);

  state.counters["deliveries_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kMembers, benchmark::Counter::kIsRate);
  state.counters["rendered_per_s"] =
      benchmark::Counter(static_cast<double>(rendered.load()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PostWithRenderers)
    ->ArgName("renderers")
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestro::chat

BENCHMARK_MAIN();
