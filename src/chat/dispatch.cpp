// The command dispatcher: splits a slash line into name and argument, looks the name up in
// the command table (commands.cpp) and runs the entry's handler.
#include <string>

#include "chat/command_context.h"
#include "chat/commands.h"
#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/line_text.h"
#include "core/unicode.h"

namespace kestro::chat {

void Hub::reply_unknown_command(HubState& st, SessionId id, std::string_view name) {
  const Session* s = st.session(id);
  if (!s) return;
  const std::string n(name);
  deliver(s->tx, Message::make(MessageKind::Error, "没有 /" + n + " 这个命令，输入 /help 查看。",
                               "Unknown command /" + n + " — try /help", clock_.utc_now()));
}

InputResult Hub::dispatch(HubState& st, SessionId id, std::string_view line, Deferred& after) {
  const Session* s = st.session(id);
  if (!s) return {.quit = true, .clear = false, .gone = true};

  // Only an ASCII space splits: "/help\tall" is one (unknown) name.
  const std::string_view body = line.substr(1);
  const std::size_t sp = body.find(' ');
  const std::string name = core::to_lower(body.substr(0, sp));
  const std::string_view args =
      sp == std::string_view::npos ? std::string_view{} : trim_white_space(body.substr(sp + 1));

  const Command* found = find_command(name);
  // Administrator names stay invisible to everyone else.
  if (!found || (found->admin_only && !s->is_admin)) {
    reply_unknown_command(st, id, name);
    return {};
  }
  if (found->run) {
    CommandContext c{*this, st, id, name, args, after};
    found->run(c);
  }
  return found->result;
}

}  // namespace kestro::chat
