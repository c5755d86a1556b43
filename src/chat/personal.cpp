// Personal commands: private messages, /who, nick changes, ignore lists, reports, /forget,
// the bell and the theme. Dispatch and argument splitting are the dispatcher's.
#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

void Hub::cmd_msg(HubState&, SessionId, std::string_view, std::string_view) {}
void Hub::cmd_who(HubState&, SessionId) {}
void Hub::cmd_nick(HubState&, SessionId, std::string_view) {}
void Hub::cmd_ignore(HubState&, SessionId, std::string_view, bool) {}
void Hub::cmd_report(HubState&, SessionId, std::string_view, std::string_view) {}
void Hub::cmd_forget(HubState&, SessionId) {}
void Hub::cmd_bell(HubState&, SessionId, std::string_view) {}
void Hub::cmd_theme(HubState&, SessionId, std::string_view) {}
void Hub::set_theme(SessionId, std::string_view) {}

}  // namespace kestro::chat
