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

bool is_name_char(char32_t c) {
  if (c == U'_' || c == U'-') return true;
  using core::GeneralCategory;
  switch (core::general_category(c)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
    case GeneralCategory::Nd:
      return true;
    default:
      return false;
  }
}

std::string time_prefix(const FormatView& view, const Message& msg, core::UtcTime now) {
  const chat::LocalTime at = view.zone.label(msg.time).local;
  const char* pattern = "%H:%M";
  if (msg.is_history && view.zone.label(now).local.day() != at.day()) {
    pattern = "%m-%d %H:%M";
  }
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on "[" + string + "] ".
  std::string out = "[";
  out += at.format(pattern);
  out += "] ";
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
      if (!is_name_char(core::decode_utf8(text, next))) break;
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
  const std::string hay = core::to_lower(text);
  const std::string needle = core::to_lower(nick);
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

bool should_notify(const Message& msg, std::string_view own_nick) {
  if (msg.is_history) return false;
  switch (msg.kind) {
    case MessageKind::Chat:
    case MessageKind::Action:
      return msg.from != own_nick && mentions_nick(msg.text, own_nick);
    case MessageKind::DmIn:
    case MessageKind::Mention:
      return true;
    default:
      return false;
  }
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
    if (msg.from != view.nick && mentions_nick(x, view.nick)) {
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
