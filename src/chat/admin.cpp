// Administrator commands: kick, mute, bans, topic and broadcast. The dispatcher routes the
// names here; the right to use them is checked here.
#include "chat/hub.h"
#include "chat/hub_state.h"

namespace kestro::chat {

void Hub::cmd_admin(HubState&, SessionId, std::string_view, std::string_view) {}

}  // namespace kestro::chat
