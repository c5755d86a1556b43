// Each scenario: wait until the server has shed the previous one's sessions, run a Swarm,
// read the server's CPU, memory and descriptors around the measured phase, print one
// block of figures. Every wait is bounded by the scenario's --seconds.
#include "scenarios.h"

#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

namespace kestro::load {

namespace {

using std::chrono::milliseconds;

// Why a wait ended; carry_on turns the last two into the end of a scenario.
enum class Waited { Done, Timeout, ServerGone, Interrupted };

constexpr std::int64_t kSecond = 1'000'000'000;

// Truncates toward zero, e.g. 0.5 s gives 500000000 ns.
std::int64_t seconds_ns(double s) { return static_cast<std::int64_t>(s * 1e9); }

// Polls `done` every `period` until it holds or `deadline` (CLOCK_MONOTONIC ns) passes.
template <typename Pred>
Waited wait_until(Context& ctx, std::int64_t deadline, Pred done,
                  milliseconds period = milliseconds(10)) {
  // The predicate is tested before the deadline, so it runs at least once and a condition that
  // holds at the deadline still counts as Done; an interrupt wins over a server that has ended.
  for (;;) {
    if (done()) return Waited::Done;
    if (ctx.interrupted.load()) return Waited::Interrupted;
    if (!ctx.server.alive()) return Waited::ServerGone;
    if (now_ns() >= deadline) return Waited::Timeout;
    std::this_thread::sleep_for(period);
  }
}

constexpr const char* kJoinLimit = "  (not every session joined or failed within --seconds)\n";

// Prints why a run ends; false for the two outcomes that end it. A timeout is reported
// with `timeout_note` when there is one (a drain that ends with lines missing is not news).
bool carry_on(Context& ctx, Waited w, const char* timeout_note = nullptr) {
  // Done and Timeout both let the scenario go on; a Timeout with no note prints nothing, as at the
  // end of a fixed window.
  if (w == Waited::Interrupted) {
    std::printf("  interrupted\n");
    return false;
  }
  if (w == Waited::ServerGone) {
    std::printf("  server ended (%s)\n%s", ctx.server.exit_text().c_str(),
                ctx.server.log_tail(10).c_str());
    return false;
  }
  if (w == Waited::Timeout && timeout_note) std::printf("%s", timeout_note);
  return true;
}

// Waits (at most 15 s) until the server has shed the previous scenario's sessions: it
// holds no more descriptors than with no session, or a steady count within what its
// event loops may have opened on first use (3 each, one loop per CPU it may use).
bool settle(Context& ctx) {
  const pid_t pid = ctx.server.pid();
  // An unreadable or malformed CPU list gives 0 loops, treated as 1, so slack is at least 5; e.g.
  // "4-5" gives 2 loops and slack 2 + 3*2 = 8.
  const long loops = static_cast<long>(parse_cpu_list(allowed_cpus(pid)).size());
  const long slack = 2 + 3 * std::max(1L, loops);
  // last starts at -1, so the first reading always restarts the one-second steadiness clock.
  long last = -1;
  std::int64_t since = now_ns();
  auto w = wait_until(ctx, now_ns() + 15 * kSecond, [&] {
    const long n = count_fds(pid).value_or(-1);
    if (n <= ctx.base_fds + 2) return true;
    if (n != last) {
      last = n;
      since = now_ns();
    }
    // Above base+2 the count must sit within the slack and stay unchanged for a full second; any
    // change restarts that second.
    return n <= ctx.base_fds + slack && now_ns() - since >= kSecond;
  });
  // A timeout only prints the counts; the scenario still runs.
  if (w == Waited::Timeout) {
    std::printf("  (server still holds %ld descriptors, %ld with no session)\n",
                count_fds(pid).value_or(-1), ctx.base_fds);
    return true;
  }
  return carry_on(ctx, w);
}

std::vector<std::uint32_t> sources(Context& ctx, int n) {
  std::vector<std::uint32_t> v(static_cast<std::size_t>(n));
  // Every session gets a fresh address from the shared generator, so no scenario reuses an earlier
  // one's addresses; next() throws once 127/8 is used up.
  for (auto& a : v) a = ctx.addresses.next();
  return v;
}

SwarmConfig base_config(Context& ctx, int sessions) {
  SwarmConfig c;
  c.port = ctx.server.port();
  c.threads = ctx.options.threads;
  c.concurrency = ctx.options.concurrency;
  c.join_timeout = std::chrono::seconds(ctx.options.join_timeout);
  c.sources = sources(ctx, sessions);
  std::random_device rd;
  char tag[16];
  // 16 bits from random_device as four hex digits, e.g. "LG3fa2": six characters and the
  // terminator fit in tag.
  std::snprintf(tag, sizeof tag, "LG%04x", rd() & 0xffff);
  c.tag = tag;
  return c;
}

// User plus system CPU of this whole process, over all its threads, in seconds.
double client_cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A failed /proc read gives an all-zero sample.
CpuSample cpu_now(Context& ctx) { return read_cpu(ctx.server.pid()).value_or(CpuSample{}); }

// "p50 1.23 ms  p99 4.56 ms  max 7.89 ms" of samples in microseconds; in_us prints
// "p50 114 us ..." for round trips too short for hundredths of a millisecond.
std::string percentiles(std::vector<std::uint32_t> v, bool in_us = false) {
  if (v.empty()) return "no samples";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    // Index q*(n-1), truncated: with 101 samples p50 is index 50, p99 index 99 and max index 100;
    // a single sample fills all three.
    return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) /
           (in_us ? 1.0 : 1000.0);
  };
  char buf[128];
  std::snprintf(
      buf, sizeof buf,
      in_us ? "p50 %.0f us  p99 %.0f us  max %.0f us" : "p50 %.2f ms  p99 %.2f ms  max %.2f ms",
      at(0.5), at(0.99), at(1.0));
  return buf;
}

// Makes the same choice as cpu_between, but per sample.
double seconds_of(const CpuSample& s) { return s.sched_s > 0 ? s.sched_s : s.stat_s; }

// Server CPU seconds over time, sampled while nothing happens.
class IdleTrace {
 public:
  // Samples must come in increasing time order, because at() searches them with lower_bound.
  void add(std::int64_t t, double cpu) { samples_.emplace_back(t, cpu); }
  double window_s() const {
    return samples_.size() < 2
               ? 0
               : static_cast<double>(samples_.back().first - samples_.front().first) / 1e9;
  }
  // CPU spent in the last `span` seconds of the trace; a span longer than the trace gets
  // the whole trace's CPU scaled up to it.
  double last(double span) const {
    const double window = window_s();
    if (window <= 0) return 0;
    const double end_cpu = samples_.back().second;
    // E.g. a 2 s trace that used 0.004 s of CPU, asked for 3 s, gives 0.004 * 3/2 = 0.006 s.
    if (span >= window) return (end_cpu - samples_.front().second) * span / window;
    // CPU at the end minus the value interpolated span seconds before the last sample.
    return end_cpu - at(samples_.back().first - seconds_ns(span));
  }

 private:
  double at(std::int64_t t) const {  // linear between the samples around t
    // First sample at or after t; a t before the first sample takes that sample's value.
    auto after = std::lower_bound(samples_.begin(), samples_.end(), t,
                                  [](const auto& s, std::int64_t x) { return s.first < x; });
    if (after == samples_.begin()) return after->second;
    const auto& [t1, c1] = *after;
    const auto& [t0, c0] = *(after - 1);
    // Here t0 < t <= t1, so the division is never by zero; e.g. samples (0, 1.0) and (10, 2.0)
    // give 1.5 at t = 5.
    return c0 + (c1 - c0) * static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
  }
  std::vector<std::pair<std::int64_t, double>> samples_;
};

void print_failures(const Results& r, std::int64_t failed) {
  if (failed == 0) return;
  std::printf("  failed sessions %" PRId64 ":", failed);
  // The map is ordered, so reasons print alphabetically, each with its session count.
  for (const auto& [reason, n] : r.failures) std::printf(" %s %d", reason.c_str(), n);
  std::printf("\n");
  for (const auto& [reason, text] : r.failure_sample)
    std::printf("    first %s: %s\n", reason.c_str(), text.c_str());
}

// Connects `swarm`'s sessions and waits until every one has joined or failed.
Waited join_all(Context& ctx, Swarm& swarm, std::int64_t deadline) {
  // Done once joined plus failed reaches the session count, i.e. every session has an outcome.
  return wait_until(ctx, deadline, [&] { return swarm.progress().settled() >= swarm.size(); });
}

}  // namespace

bool run_logins(Context& ctx) {
  const Options& o = ctx.options;
  std::printf("== logins: %d logins, %d at a time\n", o.logins, o.concurrency);
  if (!settle(ctx)) return false;
  const std::int64_t deadline = now_ns() + o.seconds * kSecond;
  SwarmConfig c = base_config(ctx, o.logins);
  // Each session disconnects as soon as it has joined, so only the login path is measured.
  c.leave_when_joined = true;
  // Sampled before the Swarm is built, since its constructor starts connecting at once.
  const CpuSample cpu0 = cpu_now(ctx);
  const std::int64_t t0 = now_ns();
  Swarm swarm(c);
  const Waited w = join_all(ctx, swarm, deadline);
  const double wall = static_cast<double>(now_ns() - t0) / 1e9;
  const Progress p = swarm.progress();
  // Stopped before carry_on, so the sessions are closed whatever the wait's outcome.
  const Results r = swarm.stop();
  if (!carry_on(ctx, w, kJoinLimit)) return false;
  if (!settle(ctx)) return false;  // the server's part of the logouts counts too
  const double cpu = cpu_between(cpu0, cpu_now(ctx));
  std::printf("  logins %" PRId64 " of %d in %.2f s: %.1f logins/s\n", p.joined, o.logins, wall,
              static_cast<double>(p.joined) / wall);
  print_failures(r, p.failed);
  std::printf("  login time (connect to \"Now in\"): %s\n", percentiles(r.join_us).c_str());
  std::printf("  server CPU %.3f s: %.2f ms per login\n", cpu,
              p.joined ? cpu * 1e3 / static_cast<double>(p.joined) : 0.0);
  return true;
}

bool run_idle(Context& ctx) {
  const Options& o = ctx.options;
  const pid_t pid = ctx.server.pid();
  std::printf("== idle: %d sessions held, %.0f s window\n", o.idle_sessions, o.idle_seconds);
  if (!settle(ctx)) return false;
  // The allocator hands memory of the previous scenario back lazily.
  std::this_thread::sleep_for(milliseconds(1000));
  const std::int64_t deadline = now_ns() + o.seconds * kSecond;
  // Read before the Swarm exists, as the no-session baseline for the per-session figures.
  const long pss0 = read_pss_kib(pid).value_or(0);
  const long fds0 = count_fds(pid).value_or(0);
  Swarm swarm(base_config(ctx, o.idle_sessions));
  Waited w = join_all(ctx, swarm, deadline);
  if (!carry_on(ctx, w, kJoinLimit)) return false;
  const std::int64_t held = swarm.progress().joined;
  // Let the server finish what joining left it to do before the window opens.
  std::this_thread::sleep_for(milliseconds(1000));
  const CpuSample cpu0 = cpu_now(ctx);
  const std::int64_t t0 = now_ns();
  // The idle window never runs past the scenario's --seconds deadline.
  const std::int64_t end = std::min(deadline, t0 + seconds_ns(o.idle_seconds));
  // A predicate that is never true makes this a sleep that still ends early on an interrupt or a
  // vanished server.
  w = wait_until(ctx, end, [] { return false; });
  const double window = static_cast<double>(now_ns() - t0) / 1e9;
  const CpuSample cpu1 = cpu_now(ctx);
  const long pss1 = read_pss_kib(pid).value_or(0);
  const long fds1 = count_fds(pid).value_or(0);
  const Progress p = swarm.progress();
  const Results r = swarm.stop();
  // No note: a Timeout is the window's normal end.
  if (!carry_on(ctx, w)) return false;
  std::printf("  sessions held %" PRId64 " of %d\n", held, o.idle_sessions);
  print_failures(r, p.failed);
  // Guards the per-session division; e.g. Pss going from 20000 to 30000 KiB with 1000 sessions
  // gives 10.0 KiB each.
  const double n = held > 0 ? static_cast<double>(held) : 1.0;
  std::printf("  server Pss %ld KiB before, %ld KiB with the sessions: %.1f KiB per session\n",
              pss0, pss1, static_cast<double>(pss1 - pss0) / n);
  std::printf("  server descriptors %ld before, %ld with the sessions: %.2f per session\n", fds0,
              fds1, static_cast<double>(fds1 - fds0) / n);
  std::printf("  idle %.1f s: server CPU %.3f s; keep-alives answered %" PRId64
              "; sessions lost %" PRId64 "\n",
              window, cpu_between(cpu0, cpu1), r.keepalives, p.dropped);
  return true;
}

namespace {

// Each session posts its next line as soon as its last one is back, so lines come as
// fast as round trips allow and the per-line CPU stands out of the server's background
// (timers, keep-alives). That background is sampled over a window just before the lines,
// and the part of it as long as the lines took is subtracted for the net figures.
bool run_echo_back_to_back(Context& ctx) {
  const Options& o = ctx.options;
  // No more sessions than lines, and at least one; e.g. 50 sessions and 20 lines give 20 posting
  // sessions.
  const int sessions = std::max(1, std::min(o.echo_sessions, o.echo_lines));
  std::printf(
      "== echo: %d lines from %d sessions in one room, back to back (each session posts "
      "when its last line is back)\n",
      o.echo_lines, sessions);
  if (!settle(ctx)) return false;
  const std::int64_t deadline = now_ns() + o.seconds * kSecond;
  SwarmConfig c = base_config(ctx, sessions);
  c.posters = sessions;
  c.back_to_back = true;
  c.max_posts = o.echo_lines;
  Swarm swarm(c);
  Waited w = join_all(ctx, swarm, deadline);
  if (!carry_on(ctx, w, kJoinLimit)) return false;
  const std::int64_t members = swarm.progress().joined;
  // Let the server finish what joining left it to do before the idle window opens.
  std::this_thread::sleep_for(milliseconds(500));
  IdleTrace idle;
  const std::int64_t idle_end = std::min(deadline, now_ns() + seconds_ns(o.echo_idle_seconds));
  // Samples the server's CPU every 5 ms; the predicate never holds, so the window always ends by
  // timeout, which carry_on lets pass silently.
  w = wait_until(
      ctx, idle_end,
      [&] {
        idle.add(now_ns(), seconds_of(cpu_now(ctx)));
        return false;
      },
      milliseconds(5));
  if (!carry_on(ctx, w)) return false;
  const CpuSample cpu0 = cpu_now(ctx);
  const double ccpu0 = client_cpu_s();
  const std::int64_t start = now_ns();
  // Adds one last sample at posting start, so the trace ends exactly where the measured lines
  // begin.
  idle.add(start, seconds_of(cpu0));
  // Posting stops drain_seconds before the deadline, leaving that time for the last lines to come
  // back.
  const std::int64_t end = deadline - seconds_ns(o.drain_seconds);
  swarm.start_posting(start, end);
  // Done when every line has reached every member, or a while after the last post.
  const std::int64_t lost_after = c.lost_after.count() * 1'000'000;
  // Set on the first poll that finds posting over; the lost_after grace period counts from then.
  std::int64_t all_posted = 0;
  w = wait_until(
      ctx, deadline,
      [&] {
        const Progress p = swarm.progress();
        const std::int64_t now = now_ns();
        // Posting is over once echo_lines posts are written or the posting end has passed.
        if (p.posts < o.echo_lines && now < end) return false;
        if (all_posted == 0) all_posted = now;
        // E.g. 100 posts with 2 refused and 10 members need all 100 back or refused and at least
        // 98 * 10 = 980 deliveries.
        return (p.own + p.refused >= p.posts && p.received >= (p.posts - p.refused) * members) ||
               now - all_posted >= lost_after;
      },
      milliseconds(1));
  const CpuSample cpu1 = cpu_now(ctx);
  const double span = static_cast<double>(now_ns() - start) / 1e9;
  const double ccpu = client_cpu_s() - ccpu0;
  const Progress p = swarm.progress();
  const Results r = swarm.stop();
  if (!carry_on(ctx, w, "  (not every line came back within --seconds)\n")) return false;
  std::printf("  sessions %" PRId64 " of %d\n", members, sessions);
  print_failures(r, p.failed);
  std::printf("  lines sent %" PRId64 ", own lines back %" PRId64 ", lost %" PRId64
              " in %.3f s: %.0f lines/s\n",
              p.posts, p.own, p.posts - p.own, span, static_cast<double>(p.own) / span);
  std::printf("  round trip: %s\n", percentiles(r.own_us, true).c_str());
  const double cpu = cpu_between(cpu0, cpu1);
  // Idle CPU over as many seconds as the lines took, scaled up if the idle trace was shorter.
  const double background = idle.last(span);
  std::printf(
      "  server CPU %.2f ms over the %.3f s of lines (%.2f s in /proc stat ticks); idle "
      "%.3f ms over the %.3f s just before%s (%.3f ms in the whole %.1f s window)\n",
      cpu * 1e3, span, cpu1.stat_s - cpu0.stat_s, background * 1e3, std::min(span, idle.window_s()),
      span > idle.window_s() ? ", scaled up: raise --echo-idle-seconds" : "",
      idle.last(idle.window_s()) * 1e3, idle.window_s());
  // Guards against dividing by zero when nothing was posted or received.
  const double lines = p.posts ? static_cast<double>(p.posts) : 1.0;
  const double deliveries = p.received ? static_cast<double>(p.received) : 1.0;
  // Refused posts reach nobody, so they are left out of the expected deliveries.
  const std::int64_t expected = (p.posts - p.refused) * members;
  if (p.received < expected)
    std::printf("  deliveries missing %" PRId64 " of %" PRId64 "\n", expected - p.received,
                expected);
  std::printf("  per line: %.1f us raw, %.1f us net of idle; deliveries %" PRId64 " (%" PRId64
              " members): %.2f us raw, %.2f us net per delivery\n",
              cpu * 1e6 / lines, (cpu - background) * 1e6 / lines, p.received, members,
              cpu * 1e6 / deliveries, (cpu - background) * 1e6 / deliveries);
  // E.g. 1.50 s of client CPU over a 3 s span is 50 % of one CPU.
  std::printf("  client CPU %.2f s: %.0f %% of one CPU\n", ccpu, 100.0 * ccpu / span);
  if (p.dropped) std::printf("  sessions dropped by the server %" PRId64 "\n", p.dropped);
  if (r.error_lines)
    std::printf("  error lines (a post the server refuses reaches nobody) %" PRId64 ", first: %s\n",
                r.error_lines, r.error_sample.c_str());
  return true;
}

}  // namespace

bool run_echo(Context& ctx) {
  const Options& o = ctx.options;
  // A rate of 0 or below selects the back-to-back variant.
  if (o.echo_rate <= 0) return run_echo_back_to_back(ctx);
  const int sessions = std::max(1, std::min(o.echo_sessions, o.echo_lines));
  if (o.echo_rate == 1)
    std::printf("== echo: %d lines from %d sessions in one room, each posting once a second\n",
                o.echo_lines, sessions);
  else
    std::printf("== echo: %d lines from %d sessions in one room, each posting %g lines a second\n",
                o.echo_lines, sessions, o.echo_rate);
  if (!settle(ctx)) return false;
  const std::int64_t deadline = now_ns() + o.seconds * kSecond;
  SwarmConfig c = base_config(ctx, sessions);
  c.posters = sessions;
  // The total rate for all posters: e.g. 10 sessions at 2 lines/s give 20 posts/s, one post per
  // poster every 0.5 s.
  c.rate = sessions * o.echo_rate;
  c.max_posts = o.echo_lines;
  Swarm swarm(c);
  Waited w = join_all(ctx, swarm, deadline);
  if (!carry_on(ctx, w, kJoinLimit)) return false;
  const CpuSample cpu0 = cpu_now(ctx);
  const double ccpu0 = client_cpu_s();
  const std::int64_t start = now_ns() + 100'000'000;
  // E.g. 100 lines at 20 posts/s take 5 s; the extra 0.5 s gives the last due post room.
  const std::int64_t post_end = start + seconds_ns(o.echo_lines / c.rate + 0.5);
  swarm.start_posting(start, post_end);
  // Draining may go on drain_seconds after posting, but never past the deadline.
  const std::int64_t end = std::min(deadline, post_end + seconds_ns(o.drain_seconds));
  w = wait_until(ctx, end, [&] {
    const Progress p = swarm.progress();
    // Done once posting is over and every post has come back to its poster; refused posts are not
    // counted off here.
    return (p.posts >= o.echo_lines || now_ns() >= post_end) && p.own >= p.posts;
  });
  const CpuSample cpu1 = cpu_now(ctx);
  const double ccpu = client_cpu_s() - ccpu0;
  const Progress p = swarm.progress();
  const Results r = swarm.stop();
  if (!carry_on(ctx, w)) return false;
  print_failures(r, p.failed);
  std::printf("  lines sent %" PRId64 ", own lines back %" PRId64 ", lost %" PRId64 "\n", p.posts,
              p.own, p.posts - p.own);
  std::printf("  round trip: %s\n", percentiles(r.own_us).c_str());
  const double cpu = cpu_between(cpu0, cpu1);
  std::printf("  server CPU %.3f s: %.1f us per line (each line reaches %" PRId64
              " members); client CPU %.2f s\n",
              cpu, p.posts ? cpu * 1e6 / static_cast<double>(p.posts) : 0.0, p.joined, ccpu);
  if (r.error_lines)
    std::printf("  error lines (a post the server refuses reaches nobody) %" PRId64 ", first: %s\n",
                r.error_lines, r.error_sample.c_str());
  return true;
}

bool run_fanout(Context& ctx) {
  const Options& o = ctx.options;
  // With no poster count given, ceil(rate) posters are used, e.g. 3 for 2.5 posts/s.
  const int posters = o.posters > 0 ? o.posters : static_cast<int>(std::ceil(o.rate));
  std::printf("== fanout: %d members, %d posters, %.1f posts/s for %.0f s\n", o.members, posters,
              o.rate, o.fanout_seconds);
  // Each poster posts every posters / rate seconds, so posters >= rate keeps that at one second or
  // more (3 posters at 2.5/s post every 1.2 s each); there cannot be more posters than members.
  if (posters > o.members || posters < o.rate) {
    std::printf("  needs rate <= posters <= members (each poster posts at most once a second)\n");
    // A bad combination skips only this scenario; true lets the rest run.
    return true;
  }
  if (!settle(ctx)) return false;
  const std::int64_t deadline = now_ns() + o.seconds * kSecond;
  SwarmConfig c = base_config(ctx, o.members);
  c.posters = posters;
  c.rate = o.rate;
  Swarm swarm(c);
  Waited w = join_all(ctx, swarm, deadline);
  if (!carry_on(ctx, w, kJoinLimit)) return false;
  // Only sessions that joined count as members for the expected deliveries.
  const std::int64_t members = swarm.progress().joined;
  const CpuSample cpu0 = cpu_now(ctx);
  const double ccpu0 = client_cpu_s();
  const std::int64_t start = now_ns() + 100'000'000;
  const std::int64_t post_end = start + seconds_ns(o.fanout_seconds);
  swarm.start_posting(start, post_end);
  const std::int64_t end = std::min(deadline, post_end + seconds_ns(o.drain_seconds));
  w = wait_until(ctx, end, [&] {
    const Progress p = swarm.progress();
    // received counts every session's copy, posters' own included, so each post must reach every
    // joined member.
    return now_ns() >= post_end && p.received >= p.posts * members;
  });
  const CpuSample cpu1 = cpu_now(ctx);
  const double ccpu = client_cpu_s() - ccpu0;
  const double span = static_cast<double>(now_ns() - start) / 1e9;
  const Progress p = swarm.progress();
  const Results r = swarm.stop();
  if (!carry_on(ctx, w)) return false;
  std::printf("  members %" PRId64 " of %d\n", members, o.members);
  print_failures(r, p.failed);
  // The planned posting span, not the measured one, so the rate reflects the schedule.
  const double posting = static_cast<double>(post_end - start) / 1e9;
  std::printf("  posts %" PRId64 " in %.1f s: %.1f posts/s\n", p.posts, posting,
              static_cast<double>(p.posts) / posting);
  // E.g. 300 posts to 1000 members should give 300000 deliveries.
  const std::int64_t expected = p.posts * members;
  std::printf(
      "  deliveries expected %" PRId64 ", received %" PRId64 ", lost %" PRId64 " (%.2f %%)\n",
      expected, p.received, expected - p.received,
      expected ? 100.0 * static_cast<double>(expected - p.received) / static_cast<double>(expected)
               : 0.0);
  std::printf("  latency send to receipt: %s\n", percentiles(r.all_us).c_str());
  const double cpu = cpu_between(cpu0, cpu1);
  std::printf("  server CPU %.3f s in %.1f s: %.2f us per delivered line\n", cpu, span,
              p.received ? cpu * 1e6 / static_cast<double>(p.received) : 0.0);
  // A client near 100 % of its threads measures itself, not the server.
  std::printf("  client CPU %.2f s: %.0f %% of its %d threads\n", ccpu,
              100.0 * ccpu / span / o.threads, o.threads);
  if (p.dropped) std::printf("  members dropped by the server %" PRId64 "\n", p.dropped);
  if (r.error_lines)
    std::printf("  error lines (a post the server refuses reaches nobody) %" PRId64 ", first: %s\n",
                r.error_lines, r.error_sample.c_str());
  return true;
}

}  // namespace kestro::load
