// The bot protocol's records: line parsing and splitting, the effect of each input, the
// record writer, the pacer and the line assembler. The JSON reader is agent_json.cpp.
#include "ui/agent.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "chat/line_text.h"
#include "core/json_text.h"
#include "core/unicode.h"
#include "ui/format.h"

namespace kestro::ui {
namespace {

// ---- Splitting ----

// Byte offset just after the first n characters of valid UTF-8 text (its size if shorter).
std::size_t offset_after_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Each decode_utf8 call moves pos past one whole character, so the loop stops after n characters
  // or at the end. For "aé" (bytes 61 C3 A9), n=1 gives 1, n=2 gives 3, and n=5 gives 3.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) core::decode_utf8(s, pos);
  return pos;
}

bool only_white_space(std::string_view s) { return chat::trim_white_space(s).empty(); }

// ---- Writing ----

using core::append_json_string;

bool valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

// Builds one JSON object in the caller's string. The constructor writes "{", key() puts a comma
// before every key but the first, and close() writes "}". A false return from text() or texts()
// leaves the object unfinished, and serialize_agent_record then discards the whole string.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, k);
    out_.push_back(':');
  }
  // An empty value leaves the field out. Invalid UTF-8 fails before key() runs, so the key is
  // never written.
  bool text(std::string_view k, std::string_view v) {
    if (v.empty()) return true;
    if (!valid_utf8(v)) return false;
    key(k);
    append_json_string(out_, v);
    return true;
  }
  // Every element is checked before anything is written, so a bad element never leaves half an
  // array behind.
  bool texts(std::string_view k, const std::vector<std::string>& v) {
    if (v.empty()) return true;
    for (const auto& s : v)
      if (!valid_utf8(s)) return false;
    key(k);
    out_.push_back('[');
    for (std::size_t n = 0; n < v.size(); ++n) {
      if (n) out_.push_back(',');
      append_json_string(out_, v[n]);
    }
    out_.push_back(']');
    return true;
  }
  // Only true is written. A false flag is left out of the record.
  void flag(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  // The value goes in unquoted, so it must already be JSON text, such as a number or a finished
  // nested object.
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// DmIn and DmOut both map to "dm". History maps to "", but write_agent_event returns before
// reaching this for History.
const char* record_type(chat::MessageKind kind) {
  switch (kind) {
    case chat::MessageKind::Chat:
      return "chat";
    case chat::MessageKind::Action:
      return "action";
    case chat::MessageKind::System:
      return "system";
    case chat::MessageKind::DmIn:
    case chat::MessageKind::DmOut:
      return "dm";
    case chat::MessageKind::Info:
      return "info";
    case chat::MessageKind::Error:
      return "error";
    case chat::MessageKind::Notice:
      return "notice";
    case chat::MessageKind::Mention:
      return "mention";
    case chat::MessageKind::History:
      break;
  }
  return "";
}

// Only type and time are set; every other field keeps its default and is left out when serialized.
AgentRecord simple_record(std::string type, core::UtcTime now) {
  AgentRecord r;
  r.type = std::move(type);
  r.time = now;
  return r;
}

void write_error(AgentOutput& out, std::string text, std::string en) {
  AgentRecord r = simple_record("error", out.now());
  r.text = std::move(text);
  r.en = std::move(en);
  write_agent_record(out, r);
}

// duration_cast truncates toward zero, so 0.27 s becomes the whole number of core::Duration ticks
// at or below it.
core::Instant after_seconds(core::Instant t, double s) {
  return t + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::vector<std::string> split_agent_text(std::string_view text, std::uint64_t max_runes) {
  // The floor of 2 keeps r - 1 at 1 or more, so a truncated last piece keeps at least one
  // character before the "…".
  const std::size_t r = static_cast<std::size_t>(std::max<std::uint64_t>(max_runes, 2));
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Only the "\r" of a "\r\n" pair is dropped. A lone "\r" stays in the text as an ordinary
    // byte.
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    joined.push_back(text[k]);
  }

  std::vector<std::string> pieces;
  std::string_view rest_of_text = joined;
  for (;;) {
    const std::size_t lf = rest_of_text.find('\n');
    std::string_view piece = chat::trim_white_space(rest_of_text.substr(0, lf));
    while (!piece.empty()) {
      // Text is still left once kAgentMaxSplit pieces exist. The last piece is cut to r - 1
      // characters plus "…", keeping it at r characters, and the rest of the text is dropped.
      if (pieces.size() == kAgentMaxSplit) {
        std::string& last = pieces.back();
        last.resize(offset_after_chars(last, r - 1));
        last += "…";
        return pieces;
      }
      const std::size_t cut_at_r = offset_after_chars(piece, r);
      // The whole piece fits within r characters, so it becomes one piece and the next line is
      // taken.
      if (cut_at_r == piece.size()) {
        pieces.emplace_back(piece);
        break;
      }
      std::size_t cut = cut_at_r;
      const std::size_t blank = piece.substr(0, cut).rfind(' ');
      // The cut moves back to the last space only when that space lies past half of the cut,
      // measured in bytes. With r=10, "abcdefg hij klm" has its space at 7, which is past 5, so
      // the pieces are "abcdefg" and "hij klm". A space at 3 would be ignored, giving a hard cut
      // at 10 characters.
      if (blank != std::string_view::npos && blank > cut / 2) cut = blank;
      pieces.emplace_back(chat::trim_white_space(piece.substr(0, cut)));
      piece = chat::trim_white_space(piece.substr(cut));
    }
    if (lf == std::string_view::npos) return pieces;
    rest_of_text.remove_prefix(lf + 1);
  }
}

std::vector<std::string> prefixed_agent_lines(std::vector<std::string> pieces,
                                              std::string_view prefix) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string& p : pieces) {
    // Only when there is no prefix, a piece starting with "/" gets one more, so "/x" becomes
    // "//x". After "/msg nick " the text follows the command unchanged.
    if (prefix.empty() && p.starts_with('/')) p.insert(p.begin(), '/');
    out.push_back(std::string(prefix) + p);
  }
  return out;
}

AgentInput parse_agent_line(std::string_view line, std::uint64_t max_runes) {
  const std::string_view t = chat::trim_white_space(line);
  if (t.empty()) return {AgentInput::Empty{}};
  // A plain line goes through as one Line, trimmed but neither split nor checked for length.
  if (!t.starts_with('{')) return {AgentInput::Line{std::string(t)}};

  auto read = read_agent_json(t);
  if (auto* err = std::get_if<std::string>(&read)) return {AgentInput::Error{std::move(*err)}};
  AgentJson& j = std::get<AgentJson>(read);

  // A ping wins over cmd, and a non-empty cmd wins over text. An empty cmd falls through to the
  // text check.
  if (j.type == "ping") return {AgentInput::Ping{}};
  if (j.cmd && !j.cmd->empty()) {
    if (!j.cmd->starts_with('/')) return {AgentInput::Error{"\"cmd\" must start with \"/\""}};
    std::string cmd = std::move(*j.cmd);
    // Newlines become spaces, so the command stays one line and is never split.
    std::replace(cmd.begin(), cmd.end(), '\n', ' ');
    return {AgentInput::Line{std::move(cmd)}};
  }
  if (j.text && !only_white_space(*j.text)) {
    std::string prefix;
    if (j.to && !j.to->empty()) {
      // An empty "to" sends to the room. Any blank, tab or line break in it is refused rather than
      // split.
      if (j.to->find_first_of("\t\n\r ") != std::string::npos)
        return {AgentInput::Error{"\"to\" must be one nick"}};
      prefix = "/msg " + *j.to + " ";
    }
    return {AgentInput::Lines{prefixed_agent_lines(split_agent_text(*j.text, max_runes), prefix)}};
  }
  return {AgentInput::Error{"expected \"text\", \"cmd\" or \"type\":\"ping\""}};
}

AgentRecord AgentRecord::disconnect(core::UtcTime now) { return simple_record("disconnect", now); }

std::optional<std::string> serialize_agent_record(const AgentRecord& r) {
  std::string out;
  ObjectWriter w(out);
  // Type and text fields are checked for UTF-8; any failure returns nullopt and no record is
  // written. The id is left out when 0.
  if (!valid_utf8(r.type)) return std::nullopt;
  w.key("type");
  append_json_string(out, r.type);
  if (r.id != 0) w.raw("id", std::to_string(r.id));
  w.key("time");
  append_json_string(out, core::rfc3339_utc(r.time));
  if (!w.text("room", r.room) || !w.text("from", r.from) || !w.text("to", r.to) ||
      !w.text("nick", r.nick) || !w.text("text", r.text) || !w.text("en", r.en) ||
      !w.texts("lines", r.lines) || !w.texts("lines_en", r.lines_en))
    return std::nullopt;
  w.flag("self", r.self);
  w.flag("mention", r.mention);
  w.flag("history", r.history);
  w.flag("incoming", r.incoming);
  // The limits are built in their own string and then inserted raw as a nested object.
  if (r.limits) {
    const AgentLimits& l = *r.limits;
    std::string limits;
    ObjectWriter lw(limits);
    lw.raw("max_runes", std::to_string(l.max_runes));
    lw.raw("burst", agent_json_number(l.burst));
    lw.raw("per_second", agent_json_number(l.per_second));
    lw.raw("idle_kick", std::to_string(l.idle_kick));
    lw.raw("max_split", std::to_string(l.max_split));
    lw.close();
    w.raw("limits", limits);
  }
  w.close();
  return out;
}

void write_agent_record(AgentOutput& out, const AgentRecord& record) {
  // A record that fails to serialize is dropped silently. Each record that succeeds is one line
  // ending in "\n".
  if (auto text = serialize_agent_record(record)) {
    out.append(*text);
    out.append("\n");
  }
}

void write_agent_hello(AgentOutput& out) {
  const chat::SessionView view = out.hub().session_view(out.id());
  const chat::ChatConfig& config = out.hub().config();
  AgentRecord r = simple_record("hello", out.now());
  r.room = view.room;
  r.nick = view.nick;
  r.limits = AgentLimits{
      .max_runes = config.max_len,
      .burst = config.msg_burst,
      .per_second = config.msg_rate,
      .idle_kick = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(config.bot_idle_timeout).count()),
      .max_split = kAgentMaxSplit,
  };
  write_agent_record(out, r);
}

void write_agent_event(AgentOutput& out, const chat::Message& msg) {
  // Records with the History kind are never written. Replayed messages of other kinds still go
  // out, with history set from is_history.
  if (msg.kind == chat::MessageKind::History) return;
  const std::string& own = out.own_nick();
  AgentRecord r;
  r.type = record_type(msg.kind);
  r.id = msg.id;
  r.time = msg.time;
  r.room = msg.room;
  r.from = msg.from;
  r.to = msg.to;
  r.text = msg.text;
  r.en = msg.en;
  r.lines = msg.lines;
  r.lines_en = msg.lines_en;
  r.history = msg.is_history;
  switch (msg.kind) {
    case chat::MessageKind::Chat:
    case chat::MessageKind::Action:
      // The session's own chat is marked self and never tested as a mention. Anyone else's text is
      // tested against the own nick.
      if (msg.from == own)
        r.self = true;
      else
        r.mention = out.mentions(msg.text, own);
      break;
    case chat::MessageKind::DmIn:
      // An incoming DM always counts as a mention.
      r.incoming = true;
      r.mention = true;
      break;
    case chat::MessageKind::DmOut:
      r.self = true;
      break;
    case chat::MessageKind::Mention:
      r.mention = true;
      break;
    default:
      break;
  }
  write_agent_record(out, r);
}

AgentStep handle_agent_input(AgentOutput& out, AgentInput input, AgentSendQueue& queue) {
  return std::visit(
      [&](auto&& in) -> AgentStep {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, AgentInput::Line>) {
          const chat::InputResult result = out.hub().input(out.id(), in.text);
          // gone is checked before quit, so a session that is gone gets no "bye" record.
          if (result.gone) return AgentStep::Gone;
          if (!result.quit) return AgentStep::Continue;
          write_agent_record(out, simple_record("bye", out.now()));
          return AgentStep::Quit;
        } else if constexpr (std::is_same_v<T, AgentInput::Lines>) {
          for (std::string& text : in.texts) {
            // Pieces are queued only while the queue is under kAgentSendQueueLimit. Each piece
            // that does not fit writes its own error record, so three pieces over the limit write
            // three errors. Nothing is sent from the queue here.
            if (queue.size() < kAgentSendQueueLimit)
              queue.push_back(std::move(text));
            else
              write_error(out, std::string(kAgentQueueFullText), std::string(kAgentQueueFullEn));
          }
          return AgentStep::Continue;
        } else if constexpr (std::is_same_v<T, AgentInput::Ping>) {
          write_agent_record(out, simple_record("pong", out.now()));
          return AgentStep::Continue;
        } else if constexpr (std::is_same_v<T, AgentInput::Error>) {
          write_error(out, "输入无效：" + in.message, "Bad input: " + in.message);
          return AgentStep::Continue;
        } else {
          return AgentStep::Continue;  // Empty
        }
      },
      std::move(input.v));
}

// ---- SendPacer ----

SendPacer::SendPacer(double msg_rate, double msg_burst, core::Instant start)
    // fmax drops a NaN operand, so a NaN rate or burst gives the floor.
    : bucket_(std::fmax(msg_rate, 0.01), std::fmax(msg_burst - 1, 1), start) {}

core::Instant SendPacer::deadline(core::Instant now) const {
  const double t = available(now);
  // With a whole token available, sending may happen now. Otherwise the wait is the time to earn
  // the missing fraction plus 20 ms; with t=0.5 and rate 2 that is 0.5/2 + 0.02 = 0.27 s.
  if (t >= 1) return now;
  return after_seconds(now, (1 - t) / rate() + 0.02);
}

// ---- AgentLineReader ----

std::optional<std::string> AgentLineReader::push(char byte) {
  const bool after_cr = last_was_cr_;
  last_was_cr_ = byte == '\r';
  // A "\n" right after "\r" is swallowed, so "\r\n" ends just one line. A lone "\r" or "\n" ends a
  // line, and an empty line is returned as "".
  if (byte == '\n' && after_cr) return std::nullopt;
  if (byte == '\r' || byte == '\n') {
    std::string line = core::to_valid_utf8(line_);
    line_.clear();
    return line;
  }
  // Bytes past kAgentLineLimit are dropped, but the line still ends at the next terminator. A cut
  // that splits a character is passed through core::to_valid_utf8 with the rest of the line.
  if (line_.size() < kAgentLineLimit) line_.push_back(byte);
  return std::nullopt;
}

std::optional<std::string> AgentLineReader::finish() {
  // Only unterminated bytes left at end of input form a last line; an empty buffer gives none.
  if (line_.empty()) return std::nullopt;
  std::string line = core::to_valid_utf8(line_);
  line_.clear();
  return line;
}

core::Instant agent_closing_deadline(core::Instant now, std::size_t queued, double rate) {
  // The deadline allows time to send the queued lines plus one more at `rate`, then 2 s more; 3
  // queued at 0.5 per second gives 4/0.5 + 2 = 10 s.
  return after_seconds(now, (static_cast<double>(queued) + 1) / rate + 2);
}

}  // namespace kestro::ui
