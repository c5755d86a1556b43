// Message formatting: layouts per message kind, time prefixes, @name painting and the
// mention and bell rules.
#include "ui/format.h"

#include "chat/text_rules.h"
#include "core/unicode.h"
#include "ui/text.h"

namespace kestro::ui {
namespace {

using chat::Message;
using chat::MessageKind;

std::string paint(const FormatView& view, StyleSlot slot, std::string_view text) {
  if (!view.colour) return std::string(text);
  return view.theme->style(slot).paint(text);
}

// ASCII letters (either case), digits, "-" and "_": the bytes that continue a word.
bool is_word_byte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

unsigned char ascii_lower(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// The whole-word search of mentions_nick in a lower-cased text for a lower-cased needle.
bool find_word(std::string_view hay, std::string_view needle) {
  std::size_t from = 0;
  while (from < hay.size()) {
    const std::size_t at = hay.find(needle, from);
    if (at == std::string::npos) return false;
    const std::size_t after = at + needle.size();
    const bool open = at == 0 || !is_word_byte(static_cast<unsigned char>(hay[at - 1]));
    const bool close = after >= hay.size() || !is_word_byte(static_cast<unsigned char>(hay[after]));
    if (open && close) return true;
    // Occurrences may overlap: go on one character after this one began.
    std::size_t next = at;
    core::decode_utf8(hay, next);
    from = next;
  }
  return false;
}

// find_word for an ASCII needle (or ASCII text) over text lower-cased while comparing,
// without a copy; right when core::lowers_ascii_bytewise(text) (or text is ASCII). Bytes
// beyond ASCII match no needle byte and continue no word, as their lower-cased forms.
bool find_word_ascii(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  // Candidates are where the first needle byte stands in either case; memchr finds them.
  const char lower = needle[0];
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
  const std::size_t last = text.size() - needle.size();
  std::size_t next_lower = text.find(lower);
  std::size_t next_upper = upper == lower ? std::string_view::npos : text.find(upper);
  for (;;) {
    const std::size_t at = std::min(next_lower, next_upper);
    if (at == std::string_view::npos || at > last) return false;
    if (at == next_lower)
      next_lower = text.find(lower, at + 1);
    else
      next_upper = text.find(upper, at + 1);
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(text[at + k]) == static_cast<unsigned char>(needle[k]))
      ++k;
    if (k < needle.size()) continue;
    const std::size_t after = at + needle.size();
    const bool open = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
    const bool close =
        after >= text.size() || !is_word_byte(static_cast<unsigned char>(text[after]));
    if (open && close) return true;
  }
}

// Whether find_word_ascii answers for this text: an ASCII needle can only match the
// ASCII runs of the lower-cased text; a needle beyond ASCII never matches ASCII text.
bool bytewise_will_do(std::string_view text, bool needle_ascii) {
  return needle_ascii ? core::lowers_ascii_bytewise(text) : is_ascii(text);
}

// mentions_nick with the nick lower-cased already (and not empty).
bool mentions_lowered(std::string_view text, std::string_view lowered_nick) {
  if (bytewise_will_do(text, is_ascii(lowered_nick))) return find_word_ascii(text, lowered_nick);
  return find_word(core::to_lower(text), lowered_nick);
}

template <class Mentions>
bool notify_rule(const Message& msg, std::string_view own_nick, const Mentions& mentions) {
  if (msg.is_history) return false;
  switch (msg.kind) {
    case MessageKind::Chat:
    case MessageKind::Action:
      return msg.from != own_nick && mentions(msg.text);
    case MessageKind::DmIn:
    case MessageKind::Mention:
      return true;
    default:
      return false;
  }
}

std::string time_prefix(const FormatView& view, const Message& msg, core::UtcTime now) {
  // A live prefix depends on the zone and the whole second only: offsets change on whole
  // seconds. Lines of a busy room mostly share one.
  const auto second = std::chrono::floor<std::chrono::seconds>(msg.time);
  TimePrefixMemo& memo = view.prefix_memo;
  if (!msg.is_history && !memo.text.empty() && memo.second == second && memo.zone == view.zone)
    return memo.text;
  const chat::LocalTime at = view.zone.local_time(msg.time);
  const char* pattern = "%H:%M";
  if (msg.is_history && view.zone.local_time(now).day() != at.day()) {
    pattern = "%m-%d %H:%M";
  }
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "[" + string + "] ".
  std::string out = "[";
  out += at.format(pattern);
  out += "] ";
  if (!msg.is_history) {
    memo.zone = view.zone;
    memo.second = second;
    memo.text = out;
  }
  return out;
}

}  // namespace

std::string paint_mentions(std::string_view text, const Theme& theme) {
  constexpr std::size_t kMaxNameChars = 16;
  const Style& style = theme.style(StyleSlot::mention);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '@' || (i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1])))) {
      out += text[i++];
      continue;
    }
    std::size_t end = i + 1;
    std::size_t taken = 0;
    while (end < text.size() && taken < kMaxNameChars) {
      std::size_t next = end;
      if (!chat::is_nick_char(core::decode_utf8(text, next))) break;
      end = next;
      ++taken;
    }
    const std::string_view name = text.substr(i, end - i);
    if (taken >= 2) {
      out += style.paint(name);
    } else {
      out += name;
    }
    i = end;
  }
  return out;
}

bool mentions_nick(std::string_view text, std::string_view nick) {
  if (nick.empty()) return false;
  return mentions_lowered(text, core::to_lower(nick));
}

bool MentionCheck::operator()(std::string_view text, std::string_view nick) const {
  if (nick.empty()) return false;
  if (!known_ || nick != nick_) {
    nick_.assign(nick);
    lower_ = core::to_lower(nick);
    lower_ascii_ = is_ascii(lower_);
    known_ = true;
    text_known_ = false;
  }
  if (bytewise_will_do(text, lower_ascii_)) return find_word_ascii(text, lower_);
  if (text_known_ && text == text_) return answer_;
  answer_ = find_word(core::to_lower(text), lower_);
  text_.assign(text);
  text_known_ = true;
  return answer_;
}

bool should_notify(const Message& msg, std::string_view own_nick) {
  return notify_rule(msg, own_nick, [&](std::string_view t) { return mentions_nick(t, own_nick); });
}

bool should_notify(const Message& msg, const FormatView& view) {
  return notify_rule(msg, view.nick,
                     [&](std::string_view t) { return view.mentions(t, view.nick); });
}

void push_body_line(const FormatView& view, const Message& msg, std::string_view text,
                    bool second_language, std::vector<std::string>& lines) {
  std::string line = "        ";
  if (second_language) {
    line += paint(view, StyleSlot::dim, text);
  } else if (msg.kind == MessageKind::Info || msg.kind == MessageKind::Error) {
    line += paint(view, StyleSlot::info, text);
  } else {
    line += text;
  }
  lines.push_back(std::move(line));
}

std::vector<std::string> format_message(const FormatView& view, const Message& msg) {
  return format_message(view, msg, core::Clock::system().utc_now());
}

std::vector<std::string> format_message(const FormatView& view, const Message& msg,
                                        const core::Clock& clock) {
  // time_prefix is the only user of now, and only for history copies.
  return format_message(view, msg, msg.is_history ? clock.utc_now() : core::UtcTime{});
}

std::vector<std::string> format_message(const FormatView& view, const Message& msg,
                                        core::UtcTime now) {
  if (msg.is_history && view.colour) {
    FormatView plain = view;
    plain.colour = false;
    std::vector<std::string> lines = format_message(plain, msg, now);
    for (std::string& line : lines) line = view.theme->style(StyleSlot::dim).paint(line);
    return lines;
  }

  // The main text, and the English half when it does not fit beside the Chinese one.
  std::string x = msg.text;
  std::string en_line;
  bool has_en_line = false;
  if (!msg.en.empty() && msg.en != msg.text) {
    if (msg.kind == MessageKind::System ||
        display_width(msg.text) + display_width(msg.en) + 3 <= kBilingualWidth) {
      x = chat::join_bilingual(msg.text, msg.en);
    } else {
      en_line = msg.en;
      has_en_line = true;
    }
  }

  const std::string prefix = paint(view, StyleSlot::dim, time_prefix(view, msg, now));

  if (msg.kind == MessageKind::Chat || msg.kind == MessageKind::Action) {
    if (msg.from != view.nick && view.mentions(x, view.nick)) {
      x = view.colour ? paint(view, StyleSlot::self_mention, "» " + x + " ") : "» " + x;
    } else if (view.colour) {
      x = paint_mentions(x, *view.theme);
    }
  }

  auto nick = [&] { return paint_nick(view.nick, *view.theme, view.colour, msg.from); };
  std::string first = prefix;
  switch (msg.kind) {
    case MessageKind::Chat:
      first += "<" + nick() + "> " + x;
      break;
    case MessageKind::Action:
      first += "* " + nick() + " " + x;
      break;
    case MessageKind::System:
      first += paint(view, StyleSlot::dim, "-- " + x);
      break;
    case MessageKind::DmIn:
      first += paint(view, StyleSlot::dm, "[私信 DM ← " + msg.from + "] ") + x;
      break;
    case MessageKind::DmOut:
      first += paint(view, StyleSlot::dm, "[私信 DM → " + msg.to + "] ") + x;
      break;
    case MessageKind::Info:
      first += paint(view, StyleSlot::info, "* " + x);
      break;
    case MessageKind::Error:
      first += paint(view, StyleSlot::error, "! " + x);
      break;
    case MessageKind::Notice: {
      const std::string who = msg.from.empty() ? "系统 System" : "管理员 Admin " + msg.from;
      first += paint(view, StyleSlot::notice, "📢 [" + who + "] " + x);
      break;
    }
    case MessageKind::Mention:
      first += paint(view, StyleSlot::self_mention, "@ #" + msg.room + " <" + msg.from + "> ") +
               " " + x + paint(view, StyleSlot::dim, "  · /join " + msg.room);
      break;
    case MessageKind::History:
      first += x;
      break;
  }

  std::vector<std::string> lines;
  lines.reserve(1 + (has_en_line ? 1 : 0) + msg.lines.size() + msg.lines_en.size());
  lines.push_back(std::move(first));
  if (has_en_line) push_body_line(view, msg, en_line, true, lines);
  for (std::size_t i = 0; i < msg.lines.size(); ++i) {
    push_body_line(view, msg, msg.lines[i], false, lines);
    if (i < msg.lines_en.size() && msg.lines_en[i] != msg.lines[i]) {
      push_body_line(view, msg, msg.lines_en[i], true, lines);
    }
  }
  return lines;
}

}  // namespace kestro::ui
