// Line input and chat posting: Hub::input, Hub::post_chat with its mention scan, and the
// three abuse rules (mute, flood, repetition) that other commands reuse. Commands are
// dispatch.cpp's; room moves are rooms.cpp's.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "chat/text_rules.h"
#include "core/unicode.h"

namespace kestro::chat {

namespace {

// A strike older than this starts a new streak; the eighth strike of a streak mutes.
constexpr auto kStrikeWindow = std::chrono::seconds(60);
constexpr std::uint32_t kStrikesToMute = 8;
constexpr auto kFloodMute = std::chrono::seconds(120);

// Bounds of the mention scan: characters read per "@" and notices per post.
constexpr std::size_t kMentionMaxChars = 16;
constexpr std::size_t kMentionMinChars = 2;
constexpr std::size_t kMaxMentionNotices = 5;

void send(const Session& s, MessageKind kind, std::string zh, std::string en, core::UtcTime t) {
  deliver(s.tx, Message::make(kind, std::move(zh), std::move(en), t));
}

}  // namespace

InputResult Hub::input(SessionId id, std::string_view line) {
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return {};  // a blank line touches nothing, not even last_active

  const core::Instant now = clock_.now();
  // Outlives the lock, so whatever the work holds is freed after the release too.
  Deferred after;
  InputResult result;
  {
    std::lock_guard lock(mu_);
    HubState& st = *state_;
    Session* s = st.session(id);
    if (!s) return {.quit = true, .clear = false, .gone = true};
    s->last_active = now;  // commands count as activity too

    if (text.front() != '/') {
      post_chat(st, id, text, false);
    } else if (text.size() == 1 || text[1] != '/') {
      result = dispatch(st, id, text, after);
    } else {
      post_chat(st, id, text.substr(1), false);  // "//x" posts "/x"
    }
  }
  if (!after.empty()) run_deferred(id, std::move(after));
  return result;
}

void Hub::run_deferred(SessionId id, Deferred work) {
  std::shared_ptr<const Offload> offload;
  {
    std::lock_guard lock(mu_);
    offload = offload_;
  }
  // The work is destroyed with the job, where the job runs: what it holds (a swapped-out
  // table) is freed off the caller's loop even when it is skipped.
  run_off_lock(std::move(offload), [id, work = std::move(work)](Hub& hub) {
    for (const AfterUnlock& w : work) hub.run_after_unlock(id, w);
  });
}

void Hub::set_offload(Offload offload) {
  auto next = offload ? std::make_shared<const Offload>(std::move(offload)) : nullptr;
  std::lock_guard lock(mu_);
  offload_.swap(next);
}  // the old one is released here, after the lock

void Hub::run_off_lock(std::shared_ptr<const Offload> offload, std::function<void(Hub&)> job) {
  if (!offload) {
    job(*this);
    return;
  }
  (*offload)([hub = weak_from_this(), job = std::move(job)] {
    if (auto h = hub.lock()) job(*h);
  });
}

void Hub::run_after_unlock(SessionId id, const AfterUnlock& work) {
  {
    // A list for a session that has gone is never read. Queued jobs run one after the
    // other on a small pool, ahead of the last ban save, so at a stop each one skipped
    // here is a list of millions of bans not built before the process may exit.
    std::lock_guard lock(mu_);
    if (state_->closing || !state_->session(id)) return;
  }
  std::optional<Message> reply = work();
  if (!reply) return;
  auto m = std::make_shared<const Message>(std::move(*reply));
  // Producers of a delivery ring are serialised by the hub lock, and wakers run under it.
  std::lock_guard lock(mu_);
  if (const Session* s = state_->session(id)) deliver(s->tx, std::move(m));
}

void Hub::post_chat(HubState& st, SessionId id, std::string_view text, bool action) {
  Session* s = st.session(id);
  if (!s) return;
  std::string cleaned = sanitize_text(text, config_.max_len);
  if (cleaned.empty()) {
    if (action)
      send(*s, MessageKind::Error, "用法：/me <动作>", "Usage: /me <action>", clock_.utc_now());
    return;
  }
  if (check_muted(*s)) return;
  if (!check_flood(*s, 1)) return;
  if (check_repeat(*s, cleaned)) return;  // its flood token stays spent

  Room* r = st.room(s->room);
  if (!r) return;  // every session sits in a room once connected

  Message m;
  m.kind = action ? MessageKind::Action : MessageKind::Chat;
  m.room = r->name;
  m.from = s->nick;
  m.text = std::move(cleaned);
  m.id = st.take_message_id();
  m.author = id;
  m.time = clock_.utc_now();
  const MessagePtr post = std::make_shared<const Message>(std::move(m));

  const std::uint64_t cap = r->is_private ? config_.private_history : config_.history;
  ++r->msg_count;
  r->history.push_back(post);
  while (r->history.size() > cap) r->history.pop_front();

  for (SessionId member : r->members) {
    const Session* to = st.session(member);
    if (to && !to->ignored.contains(id)) deliver(to->tx, post);
  }
  if (r->is_private) return;  // mentions never leak a private room

  // Mention scan: each "@" is tried in turn; the search resumes right after it.
  const std::string& body = post->text;
  IdSet notified;
  std::size_t from = 0;
  while (notified.size() < kMaxMentionNotices) {
    const std::size_t at = body.find('@', from);
    if (at == std::string::npos) break;
    from = at + 1;

    // Byte ends of the name characters after the "@", at most 16 of them.
    std::vector<std::size_t> ends;
    std::size_t pos = at + 1;
    while (pos < body.size() && ends.size() < kMentionMaxChars) {
      std::size_t next = pos;
      if (!is_mention_char(core::decode_utf8(body, next))) break;
      ends.push_back(next);
      pos = next;
    }
    if (ends.size() < kMentionMinChars) continue;

    // The longest prefix that is an online nick wins.
    SessionId target = 0;
    for (std::size_t n = ends.size(); n >= kMentionMinChars; --n) {
      const std::string key =
          core::to_lower(std::string_view(body).substr(at + 1, ends[n - 1] - at - 1));
      if (auto hit = st.nick_index.find(key); hit != st.nick_index.end()) {
        target = hit->second;
        break;
      }
    }
    if (target == 0 || target == id || notified.contains(target) || r->members.contains(target))
      continue;
    Session* t = st.session(target);
    if (!t || t->ignored.contains(id)) continue;

    notified.insert(target);
    t->mentions.insert(r->name);
    Message notice;
    notice.kind = MessageKind::Mention;
    notice.room = r->name;
    notice.from = post->from;
    notice.text = post->text;
    notice.time = post->time;
    deliver(t->tx, std::move(notice));
  }
}

bool Hub::check_flood(Session& s, double cost) {
  if (s.is_admin) return true;
  const core::Instant now = clock_.now();
  if (s.flood.try_take(cost, now)) return true;

  if (!s.last_strike || now - *s.last_strike > kStrikeWindow) s.strikes = 0;
  ++s.strikes;
  s.last_strike = now;
  if (s.strikes >= kStrikesToMute) {
    s.strikes = 0;
    s.muted_until = saturating_add(now, kFloodMute);
    send(s, MessageKind::Error, "刷屏保护：禁言 2 分钟。", "Flood protection: muted for 2 minutes.",
         clock_.utc_now());
  } else {
    send(s, MessageKind::Error, "发送太快了，慢一点。", "Slow down — you're sending too fast.",
         clock_.utc_now());
  }
  return false;
}

bool Hub::check_muted(Session& s) {
  const core::Instant now = clock_.now();
  if (!s.muted_until || now >= *s.muted_until) return false;  // expiry leaves the field set
  const double rest = std::round(std::chrono::duration<double>(*s.muted_until - now).count());
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t seconds =
      rest >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rest);
  const std::string left = format_duration(seconds);
  send(s, MessageKind::Error, "你正在禁言中，还剩 " + left + "。",
       "You are muted for " + left + " more.", clock_.utc_now());
  return true;
}

bool Hub::check_repeat(Session& s, std::string_view text) {
  if (s.is_admin) return false;
  if (core::to_lower(text) == core::to_lower(s.last_text)) {
    if (s.repeat < std::numeric_limits<std::uint32_t>::max()) ++s.repeat;
    if (s.repeat < 2) return false;
    send(s, MessageKind::Error, "请勿重复发送同一条消息。", "Don't repeat the same message.",
         clock_.utc_now());
    return true;
  }
  s.last_text = std::string(text);
  s.repeat = 0;
  return false;
}

}  // namespace kestro::chat
