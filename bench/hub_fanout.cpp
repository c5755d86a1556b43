// Fan-out cost of one system line to a room of 1 to 10000 members. "drained": every
// member's queue is emptied outside the timed part every 100 lines, so each delivery is a
// real push; "full": nobody reads, so every delivery meets a full queue and is dropped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

// The hub's private door for tests and benchmarks.
struct HubTestPeer {
  static void post_system(Hub& hub, const std::string& room, std::string zh, std::string en) {
    std::lock_guard lock(hub.mu_);
    hub.post_system(*hub.state_, room, std::move(zh), std::move(en));
  }
};

namespace {

constexpr int kDrainEvery = 100;  // below the queue's 128, so a drained queue never fills

struct Room {
  std::shared_ptr<Hub> hub;
  std::vector<SessionHandle> members;
};

Room fill_lobby(int n) {
  ChatConfig c;
  c.max_clients = static_cast<std::uint64_t>(n) + 1;
  c.max_per_ip = 1;
  c.conn_per_min = 1;
  Room r{Hub::make(c), {}};
  r.members.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "%024x", i);
    auto h = r.hub->connect(key, false);
    r.members.push_back(std::move(std::get<SessionHandle>(h)));
  }
  return r;
}

void drain(std::vector<SessionHandle>& members) {
  for (auto& m : members)
    while (m.rx.try_pop().status == DeliveryReceiver::Status::Message) {
    }
}

void BM_SystemLineFanout(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool keep_draining = state.range(1) != 0;
  Room room = fill_lobby(n);
  drain(room.members);
  if (!keep_draining) {  // fill every queue once; from now on every push is dropped
    for (std::size_t i = 0; i < kDeliveryCapacity; ++i)
      HubTestPeer::post_system(*room.hub, "general", "fill", "fill");
  }
  int since_drain = 0;
  for (auto _ : state) {
    HubTestPeer::post_system(*room.hub, "general", "某人 进入了房间", "joined");
    if (keep_draining && ++since_drain == kDrainEvery) {
      state.PauseTiming();
      drain(room.members);
      since_drain = 0;
      state.ResumeTiming();
    }
  }
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
  state.SetLabel(keep_draining ? "drained" : "full");
}

BENCHMARK(BM_SystemLineFanout)
    ->ArgNames({"members", "drained"})
    ->ArgsProduct({{1, 100, 1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestro::chat

BENCHMARK_MAIN();
