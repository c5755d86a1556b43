// Message formatting: one Message as the display lines one viewer sees (time prefix in
// the viewer's zone, a layout per kind, bilingual halves, mention marks, coloured nicks),
// and the two rules for whether a message concerns the viewer. Wrapping to the terminal
// width is the front ends' work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/zone.h"
#include "core/clock.h"
#include "ui/style.h"

namespace kestro::ui {

// mentions_nick for one viewer, checked against every delivered line, often twice (the
// layout, then the bell): remembers the lower-cased nick (ICU lower-casing, once per nick
// instead of once per line) and the answer for the last text that needed ICU. Answers
// exactly as mentions_nick. Owned by one front end; not for sharing between threads.
class MentionCheck {
 public:
  bool operator()(std::string_view text, std::string_view nick) const;

 private:
  mutable std::string nick_;   // the nick lower_ was made from
  mutable std::string lower_;  // to_lower(nick_)
  mutable std::string text_;   // the last text lower-cased through ICU, and its answer
  mutable bool answer_ = false;
  mutable bool known_ = false;  // nick_, lower_ hold something
  mutable bool lower_ascii_ = false;
  mutable bool text_known_ = false;
};

// The time prefix of the last live line formatted for a viewer, for the next one in the
// same second and zone.
struct TimePrefixMemo {
  chat::Zone zone;
  core::UtcTime second{};  // msg.time floored to the second
  std::string text;        // unpainted; empty when nothing is remembered
};

// What the formatter knows about the viewer, and what it remembers between lines.
struct FormatView {
  std::string nick;                               // the viewer's current nick
  chat::Zone zone;                                // display time zone
  const Theme* theme = &Theme::by_name("green");  // a theme table entry, never null
  bool colour = false;                            // whether escape sequences may be written
  MentionCheck mentions;                          // the mention rule's memory for `nick`
  mutable TimePrefixMemo prefix_memo;
};

// Longest bilingual first line (Chinese + " · " + English) kept on one line, in columns.
inline constexpr std::size_t kBilingualWidth = 78;

// The display lines of `msg` for `view`: the first line, then continuation lines; never
// empty. Escape sequences only with colour on. `now` decides whether a history copy from
// another local day shows its month and day; the overload without it reads the system clock.
std::vector<std::string> format_message(const FormatView& view, const chat::Message& msg,
                                        core::UtcTime now);
std::vector<std::string> format_message(const FormatView& view, const chat::Message& msg);
// Reads `clock` only for a history copy, the one layout that needs now.
std::vector<std::string> format_message(const FormatView& view, const chat::Message& msg,
                                        const core::Clock& clock);

// Appends one continuation line: eight spaces, then `text`, painted dim when it is a
// second-language line, else with `info` for info and error messages.
void push_body_line(const FormatView& view, const chat::Message& msg, std::string_view text,
                    bool second_language, std::vector<std::string>& lines);

// `text` with every @name (2 to 16 letters, digits, "_" or "-") painted with `mention`.
std::string paint_mentions(std::string_view text, const Theme& theme);

// Whether `text` mentions `nick` as a whole word, without regard to case. Only ASCII
// letters, digits, "-" and "_" next to an occurrence make it part of a longer word.
bool mentions_nick(std::string_view text, std::string_view nick);

// Whether `msg` should ring the viewer's bell: received private messages and cross-room
// mentions always, others' live chat and action lines that mention `own_nick`.
bool should_notify(const chat::Message& msg, std::string_view own_nick);
// The same for view.nick, through the view's MentionCheck.
bool should_notify(const chat::Message& msg, const FormatView& view);

}  // namespace kestro::ui
