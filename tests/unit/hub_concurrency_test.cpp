// Many threads connecting, posting, moving and leaving at once must leave the hub's
// counters and indexes consistent (run this one under ASan/TSan-style builds too).
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub_test_util.h"

namespace kestro::chat {
namespace {

void check_consistent(HubState& st) {
  std::uint64_t per_addr = 0;
  for (const auto& [key, n] : st.addr_sessions) {
    EXPECT_GT(n, 0u) << key;
    per_addr += n;
  }
  EXPECT_EQ(per_addr, st.sessions.size());
  EXPECT_EQ(st.nick_index.size(), st.sessions.size());
  for (const auto& [lower, id] : st.nick_index) {
    const Session* s = st.session(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nick, lower);  // only generated (lower-case) nicks here
  }
  std::uint64_t members = 0;
  for (const auto& [name, room] : st.rooms) {
    members += room.members.size();
    if (room.is_private) {
      EXPECT_FALSE(room.members.empty()) << name;
    }
    for (SessionId id : room.members) {
      const Session* s = st.session(id);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->room, name);
    }
  }
  EXPECT_EQ(members, st.sessions.size());
}

TEST_F(HubTest, ConcurrentConnectPostLeaveStaysConsistent) {
  ChatConfig c;
  c.max_clients = 100000;
  c.max_per_ip = 100000;
  c.conn_per_min = 100000;
  c.quiet_above = 5;
  make_hub(c);

  constexpr int kThreads = 8;
  constexpr int kRounds = 250;
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string k = std::string(23, 'a') + static_cast<char>('a' + t % 4);
      std::vector<SessionHandle> held;
      for (int i = 0; i < kRounds; ++i) {
        auto r = hub->connect(i % 5 == 0 ? "onion" : k, i % 17 == 0);
        if (auto* h = std::get_if<SessionHandle>(&r)) {
          ++admitted;
          held.push_back(std::move(*h));
        }
        const std::string room = i % 3 == 0 ? "english" : "general";
        HubTestPeer::post_system(*hub, room, "zh", "en");
        if (!held.empty() && i % 4 == 1)
          HubTestPeer::join_room(*hub, held.back().id, room == "english" ? "general" : "english");
        if (!held.empty() && i % 11 == 3)
          HubTestPeer::create_private(*hub, held.back().id, "p-" + std::to_string(t));
        for (auto& h : held) HubTest::drain(h);
        if (held.size() > 4 || i % 2 == 0) {
          if (!held.empty()) {
            hub->leave(held.front().id);
            held.erase(held.begin());
          }
        }
      }
      for (auto& h : held) hub->leave(h.id);
    });
  }
  std::thread maintenance([&] {
    while (!stop.load()) {
      hub->sweep();
      hub->flush_summaries();
      (void)hub->health_counts();
      (void)hub->session_view(1);
      HubTestPeer::with_state(*hub, [](HubState& st) { check_consistent(st); });
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  maintenance.join();

  EXPECT_GT(admitted.load(), 0);
  state([&](HubState& st) {
    check_consistent(st);
    EXPECT_TRUE(st.sessions.empty());
    EXPECT_TRUE(st.addr_sessions.empty());
    EXPECT_TRUE(st.nick_index.empty());
    EXPECT_EQ(st.rooms.size(), 5u);  // every private room went with its last member
    EXPECT_EQ(st.next_session_id, static_cast<std::uint64_t>(admitted.load()));
  });
}

// Snapshots are read on other threads, without the hub lock, while the hub keeps adding
// and replacing bans in the same few buckets: each stays whole and in key order. (The
// manual clock is not for several threads, so it stands still here.)
TEST_F(HubTest, BanSnapshotsReadOffTheLockWhileBansChange) {
  constexpr int kChanges = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const BanSnapshot snap = hub->ban_snapshot();
        std::string last;
        std::size_t n = 0;
        snap.table.for_each([&](const BanView& b) {
          EXPECT_LT(last, b.key);
          last = b.key;
          ++n;
        });
        EXPECT_EQ(n, snap.table.size());
      }
    });
  }
  for (int i = 0; i < kChanges; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "%03x%021d", i % 7, i % 140);  // 140 keys in 7 buckets
    hub->load_bans({{k, clock.utc_now() + std::chrono::seconds(1 + i % 3)}});
    if (i % 50 == 49) hub->sweep();
  }
  stop = true;
  for (auto& r : readers) r.join();
}

// With the offload on other threads, as the server's pool runs it: /bans replies, freed
// tables and the sweep's swaps run beside bans being added and removed, and every /bans
// gets its answer.
TEST_F(HubTest, OffloadedWorkRunsOnOtherThreadsBesideBanChanges) {
  std::mutex jobs_mu;
  std::vector<std::thread> jobs;
  hub->set_offload([&](std::function<void()> job) {
    std::lock_guard lock(jobs_mu);
    jobs.emplace_back(std::move(job));
  });
  SessionHandle admin = connect_quiet(std::string(24, 'f'), true);
  constexpr int kLists = 40;
  std::thread typing([&] {
    for (int i = 0; i < kLists; ++i) {
      (void)hub->input(admin.id, "/bans");
      (void)hub->input(admin.id, i % 10 == 9 ? "/unbanall" : "/unban 00000000");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "%03x%021d", i % 7, i % 140);
    // Half of them have ended already, for the sweep to take.
    hub->load_bans({{k, clock.utc_now() + std::chrono::seconds(i % 2 == 0 ? 1 : 3600)}});
    if (i % 50 == 49) hub->sweep();
  }
  typing.join();
  for (;;) {  // jobs may leave more jobs; none waits for another
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(jobs_mu);
      batch.swap(jobs);
    }
    if (batch.empty()) break;
    for (auto& j : batch) j.join();
  }
  int lists = 0;
  for (const auto& m : drain(admin))
    if (m->en.find("active bans") != std::string::npos) ++lists;
  EXPECT_EQ(lists, kLists);
}

}  // namespace
}  // namespace kestro::chat
