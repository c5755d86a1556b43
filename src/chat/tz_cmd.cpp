// The /tz command: shows or changes a session's display zone. Parsing zones, their names
// and local times are zone.cpp's.
#include <string>
#include <utility>
#include <variant>

#include "chat/command_context.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "chat/text_rules.h"
#include "chat/zone.h"

namespace kestro::chat {

namespace {

// How much of a refused argument is echoed back.
constexpr std::uint64_t kEchoChars = 40;

}  // namespace

void cmd_tz(CommandContext& c) {
  Session* s = c.st.session(c.id);
  if (!s) return;
  const core::UtcTime now = c.utc_now();
  const std::string_view arg = trim_white_space(c.args);

  if (arg.empty()) {
    const std::string name = s->zone.display_name();
    const std::string time = s->zone.label(now).local.format("%H:%M");
    deliver(s->tx, Message::make(
                       MessageKind::Info,
                       "时间按 " + name + " 显示（现在 " + time +
                           "）。用法：/tz Asia/Shanghai、/tz +8、/tz utc",
                       "Times are shown in " + name + " (now " + time +
                           "). Usage: /tz Europe/Berlin | /tz America/New_York | /tz -5 | /tz utc",
                       now));
    return;
  }

  const ZoneParse parsed = Zone::parse(arg);
  if (const Zone* zone = std::get_if<Zone>(&parsed)) {
    s->zone = *zone;
    s->publish_render();
    const std::string name = zone->display_name();
    const std::string time = zone->label(now).local.format("%H:%M");
    deliver(s->tx, Message::make(MessageKind::Info, "时区已设为 " + name + "，现在 " + time + "。",
                                 "Timezone set to " + name + " — now " + time + ".", now));
    return;
  }
  // Every parse error gets the same answer; the echo is cleaned and capped.
  const std::string echo = sanitize_text(arg, kEchoChars);
  deliver(
      s->tx,
      Message::make(MessageKind::Error, "不认识时区 " + echo + "，例如 /tz Asia/Shanghai 或 /tz +8",
                    "Unknown timezone " + echo + " — e.g. /tz Europe/Berlin or /tz -5", now));
}

}  // namespace kestro::chat
