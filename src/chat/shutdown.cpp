// Bringing the hub down when the server stops: refuse newcomers, tell everyone, let
// everyone go.
#include <string>
#include <vector>

#include "chat/hub.h"
#include "chat/hub_state.h"
#include "chat/text_rules.h"

namespace kestro::chat {

void Hub::shutdown(std::string_view en) {
  std::lock_guard lock(mu_);
  HubState& st = *state_;
  st.closing = true;
  const core::UtcTime utc_now = clock_.utc_now();
  std::vector<SessionId> ids;
  ids.reserve(st.sessions.size());
  for (const auto& [id, s] : st.sessions) {
    deliver(s.tx, Message::make(MessageKind::Notice, "服务器正在重启，请稍后重新连接。",
                                std::string(en), utc_now));
    ids.push_back(id);
  }
  const std::string farewell = join_bilingual("服务器重启", en);
  for (SessionId id : ids) disconnect(st, id, farewell, RoomEvent::Left);
}

}  // namespace kestro::chat
