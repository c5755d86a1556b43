// Construction of Message records; their meaning is in message.h.
#include "chat/message.h"

#include <utility>

namespace kestro::chat {

// Every field not set here keeps its default from message.h: empty strings and vectors, id and
// author 0, is_history false.
Message Message::make(MessageKind kind, std::string text, std::string en, core::UtcTime time) {
  Message m;
  m.kind = kind;
  m.text = std::move(text);
  m.en = std::move(en);
  m.time = time;
  return m;
}

// Stamps with the process-wide system clock rather than the hub's clock, so its time can differ
// from a time the hub passes to the overload above.
Message Message::make(MessageKind kind, std::string text, std::string en) {
  return make(kind, std::move(text), std::move(en), core::Clock::system().utc_now());
}

Message Message::direct(core::UtcTime time, std::string from, std::string to, std::string text,
                        MessageKind kind) {
  Message m;
  m.kind = kind;
  m.from = std::move(from);
  m.to = std::move(to);
  m.text = std::move(text);
  m.time = time;
  return m;
}

}  // namespace kestro::chat
