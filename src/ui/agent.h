// Bot mode's pure half: input lines -> AgentInput (the JSON reader is agent_json.h), what
// each input does, every output record as one JSON line, the send pacer and the line
// assembler. No Asio here; the loop that waits and writes is
// agent_loop.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/hub.h"
#include "chat/message.h"
#include "core/clock.h"
#include "core/token_bucket.h"
#include "ui/agent_json.h"
#include "ui/format.h"

namespace kestro::ui {

// Texts waiting for the pacer; a text beyond this is dropped with an "error" record.
inline constexpr std::size_t kAgentSendQueueLimit = 32;
// Lines one "text" member may become; the last one kept ends in "…" when more was cut.
inline constexpr std::size_t kAgentMaxSplit = 8;
// Bytes one input line keeps; the rest of that line is dropped.
inline constexpr std::size_t kAgentLineLimit = 262144;
inline constexpr std::string_view kAgentQueueFullText = "发送队列已满，消息被丢弃";
inline constexpr std::string_view kAgentQueueFullEn = "Send queue full — message dropped";

// One parsed input line.
struct AgentInput {
  struct Empty {};
  struct Line {  // a plain line or a "cmd": to the hub at once
    std::string text;
  };
  struct Lines {  // the pieces of a "text", for the send queue
    std::vector<std::string> texts;
  };
  struct Ping {};
  struct Error {
    std::string message;
  };
  std::variant<Empty, Line, Lines, Ping, Error> v;
};

// A decoded input line (valid UTF-8) -> what it asks for. max_runes is the hub's max-len.
AgentInput parse_agent_line(std::string_view line, std::uint64_t max_runes);

// A "text" member cut into at most kAgentMaxSplit trimmed pieces of at most
// max(max_runes, 2) characters, preferring a cut at a blank in the second half.
std::vector<std::string> split_agent_text(std::string_view text, std::uint64_t max_runes);

// Prefix + piece for each piece; without a prefix a leading "/" is doubled so that bot
// text is posted, never run as a command.
std::vector<std::string> prefixed_agent_lines(std::vector<std::string> pieces,
                                              std::string_view prefix);

// The "limits" object of the hello record.
struct AgentLimits {
  std::uint64_t max_runes = 0;
  double burst = 0;
  double per_second = 0;
  std::uint64_t idle_kick = 0;  // whole seconds, 0 = never
  std::uint64_t max_split = kAgentMaxSplit;
};

// One output record; empty texts, a zero id, false flags and absent limits are left out.
struct AgentRecord {
  std::string type;
  std::uint64_t id = 0;
  core::UtcTime time{};
  std::string room;
  std::string from;
  std::string to;
  std::string nick;
  std::string text;
  std::string en;
  std::vector<std::string> lines;
  std::vector<std::string> lines_en;
  bool self = false;
  bool mention = false;
  bool history = false;
  bool incoming = false;
  std::optional<AgentLimits> limits;

  static AgentRecord disconnect(core::UtcTime now);  // type "disconnect", nothing else
};

// The compact JSON object of a record, without the line end. Nothing when a text in it is
// not valid UTF-8 (our own records never are; such a record is not sent).
std::optional<std::string> serialize_agent_record(const AgentRecord& record);

// Where one bot session's records go: its output buffer, plus the hub and the session id
// that records need (own nick, time now). Records are only appended here; the loop writes.
class AgentOutput {
 public:
  // Takes the hub lock once, for the session's render cell: the own nick of every record
  // comes from there, without the hub lock.
  AgentOutput(std::shared_ptr<chat::Hub> hub, chat::SessionId id)
      : hub_(std::move(hub)),
        render_(hub_ ? hub_->render_watch(id) : chat::RenderWatch()),
        id_(id) {}

  const std::string& bytes() const { return out_; }
  void clear() { out_.clear(); }
  void append(std::string_view s) { out_.append(s); }

  chat::Hub& hub() const { return *hub_; }
  chat::SessionId id() const { return id_; }
  core::UtcTime now() const { return hub_->clock().utc_now(); }
  // The session's nick as the hub has it now ("" once the session is gone).
  const std::string& own_nick() {
    render_.update();
    return render_.state().nick;
  }
  // mentions_nick, remembering the lower-cased nick between records.
  bool mentions(std::string_view text, std::string_view nick) const {
    return mentions_(text, nick);
  }

 private:
  std::string out_;
  std::shared_ptr<chat::Hub> hub_;
  chat::RenderWatch render_;
  MentionCheck mentions_;
  chat::SessionId id_;
};

// Appends the record and "\n"; a record that cannot be serialised appends nothing.
void write_agent_record(AgentOutput& out, const AgentRecord& record);

// The hello record: room and nick from the session's view, the hub's limits.
void write_agent_hello(AgentOutput& out);

// One delivered message as a record (type and flags by kind; own nick read anew). A
// history batch writes nothing here: the loop writes its messages one by one.
void write_agent_event(AgentOutput& out, const chat::Message& msg);

using AgentSendQueue = std::deque<std::string>;

// What an input leaves the session to do.
enum class AgentStep : std::uint8_t {
  Continue,
  Quit,  // the bot quit; "bye" is written
  Gone,  // a Line met a session the hub had dropped: nothing is written, and the loop
         // ends as on the close signal, with the farewell
};

// Does what the input asks: a Line goes to Hub::input now (a quit writes "bye"), Lines
// join the send queue while it holds fewer than kAgentSendQueueLimit (one "error" record
// per dropped text), Ping writes "pong", Error writes an "error" record.
AgentStep handle_agent_input(AgentOutput& out, AgentInput input, AgentSendQueue& queue);

// A token bucket counted in lines, a little stricter than the hub's flood rule so that
// paced lines are never refused for flooding: one token less than the hub's burst (at
// least 1), and a line goes only once a whole token is there.
class SendPacer {
 public:
  // msg_rate and msg_burst as the hub has them (after its defaults; NaN possible).
  SendPacer(double msg_rate, double msg_burst, core::Instant start);

  // Tokens at `now` without taking any (refilled, at most the capacity).
  double available(core::Instant now) const { return bucket_.level(now); }
  // When the next line may go: now when a whole token is there, else when it will be
  // (plus a 20 ms margin).
  core::Instant deadline(core::Instant now) const;
  // Refills up to `now` and spends one token (never below zero).
  void take(core::Instant now) { bucket_.take_at_most(1, now); }

  double rate() const { return bucket_.rate(); }
  double capacity() const { return bucket_.capacity(); }

 private:
  core::TokenBucket bucket_;
};

// Turns the bot's bytes into lines: CR, LF and CR LF end a line (LF CR gives an extra
// empty one); a line keeps its first kAgentLineLimit bytes.
class AgentLineReader {
 public:
  // The finished line (invalid UTF-8 as U+FFFD) when `byte` ended one.
  std::optional<std::string> push(char byte);
  // The unfinished line at the end of input, when it is not empty.
  std::optional<std::string> finish();

 private:
  std::string line_;
  bool last_was_cr_ = false;
};

// When a bot session whose input ended with `queued` lines waiting gives up on them.
core::Instant agent_closing_deadline(core::Instant now, std::size_t queued, double rate);

}  // namespace kestro::ui
