// Many chat sessions in one process: a few worker threads, each driving its own share of
// non-blocking libssh client sessions with one epoll loop (plain poll() over hundreds of
// descriptors per wake-up cost the client more CPU than the server spent on the same
// lines). A session connects from its
// own 127.x.y.z source address, logs in as "guest" with auth none, opens a session
// channel, asks for a shell without a pty (the server's plain line mode) and is "joined"
// once the server says "Now in #...". Posters then write tagged lines on a shared
// schedule; every tagged line of the current run that any session receives is timed.
// What a scenario does with that, and what it prints, is scenarios.cpp's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestro::load {

// CLOCK_MONOTONIC in nanoseconds: post times travel inside the posted text.
std::int64_t now_ns();

// Source addresses for sessions: three sessions per address (the server's default
// sessions-per-address limit), never one address twice, skipping x.y.z.0 and x.y.z.255.
class SourceAddresses {
 public:
  explicit SourceAddresses(std::uint32_t first);  // host byte order, inside 127/8
  std::uint32_t next();                           // throws when 127/8 is used up
  static std::string text(std::uint32_t addr);
  static constexpr int kPerAddress = 3;

 private:
  std::uint32_t addr_;
  int used_ = 0;
};

struct SwarmConfig {
  int port = 0;                           // server on 127.0.0.1
  int threads = 4;                        // worker threads
  int concurrency = 50;                   // sessions between TCP connect and joined, in all
  std::chrono::seconds join_timeout{30};  // from TCP connect to "Now in #"
  bool leave_when_joined = false;         // disconnect right after joining (login test)
  std::vector<std::uint32_t> sources;     // one source address per session
  // Posting: sessions 0..posters-1 post; post j is due at start + j / rate and belongs to
  // poster j % posters, so each poster posts every posters / rate seconds.
  int posters = 0;
  double rate = 0;  // posts per second, all posters together
  // Instead of the schedule: each poster writes its next post as soon as its previous one
  // has come back to it (or was refused), from start until end; rate is unused. A post not
  // back after `lost_after` counts as lost: the server may drop a line for a member that
  // lags behind, and the poster would wait for it forever.
  bool back_to_back = false;
  std::chrono::milliseconds lost_after{1000};
  std::int64_t max_posts = INT64_MAX;
  std::string tag;  // marks this run's lines ("LG" + a nonce)
};

// Live counters, summed over the workers.
struct Progress {
  std::int64_t joined = 0;    // reached "Now in #"
  std::int64_t failed = 0;    // never joined
  std::int64_t dropped = 0;   // joined, then closed by the server
  std::int64_t posts = 0;     // tagged lines written
  std::int64_t received = 0;  // tagged lines read, by all sessions
  std::int64_t own = 0;       // tagged lines read back by their own poster
  std::int64_t refused = 0;   // "! ..." lines, such as a post the flood rule refused
  int handshaking = 0;
  std::int64_t settled() const { return joined + failed; }
};

struct Results {
  std::vector<std::uint32_t> join_us;   // TCP connect to "Now in #", per joined session
  std::vector<std::uint32_t> all_us;    // send to receipt, every tagged line received
  std::vector<std::uint32_t> own_us;    // send to receipt of one's own line
  std::map<std::string, int> failures;  // reason -> sessions
  std::map<std::string, std::string> failure_sample;  // reason -> first error text
  std::int64_t keepalives = 0;                        // server keep-alives answered
  std::int64_t error_lines = 0;  // "! ..." lines (refusals such as the flood rule)
  std::string error_sample;
};

class Worker;
struct SwarmShared;

class Swarm {
 public:
  // Starts the worker threads; sessions begin connecting at once.
  explicit Swarm(SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  int size() const { return static_cast<int>(config_.sources.size()); }
  Progress progress() const;
  // Posting runs from start_ns until end_ns (CLOCK_MONOTONIC), within max_posts.
  void start_posting(std::int64_t start_ns, std::int64_t end_ns);
  // Stops the workers, which disconnect their sessions; merges what they measured.
  Results stop();

 private:
  SwarmConfig config_;
  std::unique_ptr<SwarmShared> shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace kestro::load
