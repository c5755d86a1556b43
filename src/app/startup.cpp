// Start-up: options to configuration records, the runtime, and the exit status.
#include "app/startup.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "app/serve.h"
#include "chat/hub.h"
#include "chat/text_rules.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/saturating.h"
#include "core/unicode.h"
#include "server/event_loops.h"

namespace kestro::app {
namespace {

// Threads for blocking work: name lookups, the exit-list download, ban saves and the
// hub's heavy work.
constexpr std::size_t kBlockingThreads = 2;
// At exit, blocking work gets this long before the process leaves without it.
constexpr std::chrono::seconds kBlockingGrace{1};

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool is_valid_room_name(std::string_view name) {
  const std::size_t n = core::count_chars(name);
  if (n < 2 || n > 24) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    if (!chat::is_room_name_char(core::decode_utf8(name, pos))) return false;
  }
  return !name.starts_with("p-");  // the private rooms' prefix
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Without its threads and event loop the server cannot run at all.
int runtime_failed(const std::system_error& e) {
  core::log_line(core::LogLevel::Error, "cannot build the runtime", {{"err", e.what()}});
  return 1;
}

// The runtime: one event loop per usable CPU, each an io_context run by one thread (the
// main thread runs loop 0, where serve and the process-wide tasks live); connections are
// spread over all loops. Blocking work goes to a small pool. Returns serve's status once
// every loop has stopped.
int run_runtime(server::ServerConfig config, std::string health_addr, std::string addr,
                std::shared_ptr<chat::Hub> hub) {
  const unsigned count = server::usable_cpus();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<asio::thread_pool> blocking;
  try {
    // Hint 1: each context is run by one thread, so Asio queues what that thread posts
    // without the lock and never wakes a second thread for it.
    for (unsigned i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      // A timer makes the loop's epoll, eventfd and timerfd now. Made on the loop's first
      // connection instead, they could fail for lack of descriptors inside the accept,
      // which would throw and end the accept loop.
      asio::steady_timer make_reactor(*loops.back());
    }
    blocking = std::make_unique<asio::thread_pool>(kBlockingThreads);
  } catch (const std::system_error& e) {
    return runtime_failed(e);
  }
  // The hub's heavy work (a /bans list, a table /unbanall dropped, the sweep's buckets)
  // runs here, never on a loop; what it throws ends that job only.
  hub->set_offload([&pool = *blocking](std::function<void()> job) {
    asio::post(pool, [job = std::move(job)] {
      try {
        job();
      } catch (...) {
        core::log_task_failure("hub work failed", std::current_exception());
      }
    });
  });
  std::vector<asio::any_io_executor> executors;
  for (auto& loop : loops) executors.emplace_back(loop->get_executor());
  auto spread = std::make_shared<server::Loops>(std::move(executors));
  // A loop without connections has no work of its own; it must keep running until stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& loop : loops) keep_running.push_back(asio::make_work_guard(*loop));
  auto stop_all = [&loops] {
    for (auto& loop : loops) loop->stop();
  };

  int status = 1;
  asio::co_spawn(
      *loops[0],
      serve(std::move(config), std::move(health_addr), std::move(addr), hub, *blocking, spread),
      [&](std::exception_ptr e, int result) {
        status = e ? 1 : result;
        stop_all();  // the remaining tasks are dropped with the runtime
      });
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < count; ++i) workers.emplace_back([&loop = *loops[i]] { loop.run(); });
  } catch (const std::system_error& e) {
    stop_all();
    for (auto& w : workers) w.join();
    return runtime_failed(e);
  }
  loops[0]->run();
  for (auto& w : workers) w.join();

  // Blocking work that is still running (a name lookup, a download) gets a grace period;
  // after it the process leaves without waiting further.
  blocking->stop();
  std::promise<void> joined;
  auto joined_future = joined.get_future();
  std::thread joiner([&blocking, &joined] {
    blocking->join();
    joined.set_value();
  });
  if (joined_future.wait_for(kBlockingGrace) != std::future_status::ready) {
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(status);
  }
  joiner.join();
  hub->set_offload(nullptr);  // the pool goes next
  // Work still queued on the pool belongs to tasks of the loops: drop it while they exist,
  // then drop every remaining task, closing its connections. A connection and all its
  // tasks live on one loop, so the loops can go one after the other.
  blocking.reset();
  keep_running.clear();
  loops.clear();
  return status;
}

}  // namespace

std::variant<std::vector<chat::RoomSpec>, std::string> parse_rooms(std::string_view text) {
  std::vector<chat::RoomSpec> rooms;
  if (core::trim_white_space(text).empty()) return rooms;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = core::trim_white_space(text.substr(start, comma - start));
    const std::size_t colon = piece.find(':');
    std::string_view name_part = core::trim_white_space(piece.substr(0, colon));
    const std::string_view topic = colon == std::string_view::npos
                                       ? std::string_view()
                                       : core::trim_white_space(piece.substr(colon + 1));
    while (name_part.starts_with('#')) name_part.remove_prefix(1);
    std::string name = core::to_lower(name_part);
    if (!is_valid_room_name(name)) return "invalid room name " + core::quote_text(name);
    for (const auto& r : rooms) {
      if (r.name == name) return "duplicate room " + core::quote_text(name);
    }
    rooms.push_back({std::move(name), std::string(topic), ""});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return rooms;
}

std::string motd_lines(std::string_view line) { return chat::sanitize_text(line, kMotdLineCap); }

std::variant<std::vector<std::string>, std::string> read_motd(const std::filesystem::path& path) {
  std::string text;
  if (auto ec = core::read_file(path, text)) return ec.message();
  if (core::to_valid_utf8(text) != text) return std::string("stream did not contain valid UTF-8");
  while (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    lines.push_back(motd_lines(std::string_view(text).substr(start, lf - start)));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> split_alt_addrs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = core::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::chrono::nanoseconds to_duration(FlagDuration d) {
  using std::chrono::nanoseconds;
  constexpr auto kMax = nanoseconds::max().count();
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax / 1'000'000'000);
  if (d.secs > kMaxSecs) return nanoseconds::max();
  const auto whole = static_cast<std::int64_t>(d.secs) * 1'000'000'000;
  if (whole > kMax - static_cast<std::int64_t>(d.nanos)) return nanoseconds::max();
  return nanoseconds(whole + d.nanos);
}

chat::ChatConfig build_chat_config(const Flags& flags, std::vector<chat::RoomSpec> rooms,
                                   std::vector<std::string> motd) {
  chat::ChatConfig c;
  c.rooms = std::move(rooms);
  c.motd = std::move(motd);
  c.history_ttl = to_duration(flags.get_dur("history-ttl"));
  c.rename_cooldown = std::chrono::nanoseconds(0);
  c.idle_timeout = to_duration(flags.get_dur("idle-timeout"));
  c.bot_idle_timeout = to_duration(flags.get_dur("bot-idle-timeout"));
  c.nick_hold = to_duration(flags.get_dur("nick-hold"));
  c.history = non_negative(flags.get_int("history"));
  c.private_history = 0;
  c.max_len = non_negative(flags.get_int("max-len"));
  c.max_clients = non_negative(flags.get_int("max-clients"));
  c.max_per_ip = non_negative(flags.get_int("max-per-ip"));
  c.conn_per_min = non_negative(flags.get_int("conn-per-min"));
  c.msg_burst = flags.get_float("msg-burst");
  c.msg_rate = flags.get_float("msg-rate");
  c.max_private_rooms = 0;
  c.onion_max_sessions = 0;
  c.onion_conn_per_min = 0;
  c.quiet_above = flags.get_int("quiet-above");
  c.ban_file_enabled = !flags.get_str("ban-file").empty();
  c.onion_enabled = !flags.get_str("onion-addr").empty();
  c.tor_exits = flags.get_bool("tor-exits");
  return c;
}

server::ServerConfig build_server_config(const Flags& flags, std::uint64_t max_clients) {
  server::ServerConfig s;
  s.addr = flags.get_str("addr");
  s.host_key = flags.get_str("host-key");
  s.admin_user = flags.get_str("admin-user");
  s.onion_addr = flags.get_str("onion-addr");
  s.relay_addr = flags.get_str("relay-addr");
  s.alt_addrs = split_alt_addrs(flags.get_str("alt-addr"));
  if (auto keys = flags.get_str("admin-keys"); !keys.empty()) s.admin_keys = keys;
  if (auto bans = flags.get_str("ban-file"); !bans.empty()) s.ban_file = bans;
  const auto idle = to_duration(flags.get_dur("idle-timeout"));
  // The SSH layer's own time-out backs up the hub's idle sweep, so it comes 5 minutes later.
  constexpr std::chrono::nanoseconds kGrace = std::chrono::seconds(300);
  if (idle.count() == 0)
    s.inactivity_timeout = idle;
  else
    s.inactivity_timeout = idle > std::chrono::nanoseconds::max() - kGrace
                               ? std::chrono::nanoseconds::max()
                               : idle + kGrace;
  s.max_tcp_per_ip = non_negative(flags.get_int("max-tcp-per-ip"));
  s.max_tcp_total = core::saturating_add(core::saturating_mul(2, max_clients), 500);
  s.read_rate = non_negative(flags.get_int("read-rate"));
  s.read_burst = core::saturating_mul(8, s.read_rate);
  s.max_tcp_onion = 0;
  s.tor_exits = flags.get_bool("tor-exits");
  return s;
}

int run(std::span<const std::string> args) {
  Flags flags = kestro_flags();
  const ParseOutcome outcome = flags.parse(args);
  if (const auto* err = std::get_if<ParseError>(&outcome)) {
    write_stderr(err->message + "\n" + usage_text(flags));
    return 2;
  }
  if (std::holds_alternative<ParseHelp>(outcome)) {
    write_stderr(usage_text(flags));
    return 0;
  }
  if (flags.get_bool("version")) {
    std::printf("kestro %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    std::fflush(stdout);
    return 0;
  }
  (void)flags.get_bool("v");  // accepted for compatibility; nothing reads it

  auto rooms = parse_rooms(flags.get_str("rooms"));
  if (auto* err = std::get_if<std::string>(&rooms)) {
    core::log_line(core::LogLevel::Error, "bad -rooms", {{"err", *err}});
    return 2;
  }
  std::vector<std::string> motd;
  if (const std::string path = flags.get_str("motd"); !path.empty()) {
    auto lines = read_motd(path);
    if (auto* err = std::get_if<std::string>(&lines)) {
      core::log_line(core::LogLevel::Error, "cannot read -motd", {{"err", *err}});
      return 2;
    }
    motd = std::move(std::get<std::vector<std::string>>(lines));
  }

  auto hub = chat::Hub::make(build_chat_config(
      flags, std::move(std::get<std::vector<chat::RoomSpec>>(rooms)), std::move(motd)));
  server::ServerConfig server_config = build_server_config(flags, hub->config().max_clients);
  return run_runtime(std::move(server_config), flags.get_str("health-addr"), flags.get_str("addr"),
                     std::move(hub));
}

}  // namespace kestro::app
