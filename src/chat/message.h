// The chat record every front end formats: one immutable Message shared by pointer
// between the room history and each recipient's delivery queue. Formatting is the ui's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace kestro::chat {

// Unique for the life of the process, never reused; 0 is no session (a message without author).
using SessionId = std::uint64_t;

// One byte; the numbers travel (bot protocol, tests), so they are fixed.
enum class MessageKind : std::uint8_t {
  Chat = 0,     // a typed line posted to a room
  Action = 1,   // a /me line
  System = 2,   // room event, summary, nick or topic change; bilingual text/en
  DmIn = 3,     // private message as its recipient receives it
  DmOut = 4,    // the sender's echo of its own private message
  Info = 5,     // information to one session
  Error = 6,    // a refusal or error to one session
  Notice = 7,   // message of the day, restart notice, reports, broadcasts
  Mention = 8,  // the session was mentioned in another room
  History = 9,  // history batch on joining a room; `backlog` holds the replayed copies
};

struct Message;
using MessagePtr = std::shared_ptr<const Message>;

// Nobody changes a Message after it was shared; build it, then wrap it in a MessagePtr.
struct Message {
  std::string room;                   // room of the line; "" for messages to one session
  std::string from;                   // author nick; "" for server messages
  std::string to;                     // recipient nick of a private message
  std::string text;                   // typed text, or the Chinese text of a server message
  std::vector<std::string> lines;     // extra lines under `text`
  std::string en;                     // English text of a bilingual server message
  std::vector<std::string> lines_en;  // extra English lines
  std::vector<MessagePtr> backlog;    // History only: the replayed copies, oldest first
  std::uint64_t id = 0;               // from the hub's message counter; 0 when none
  SessionId author = 0;               // poster of a chat/action post; 0 otherwise
  core::UtcTime time{};               // when it was made
  bool is_history = false;            // a replayed copy, or the History batch itself
  MessageKind kind = MessageKind::Chat;

  // The constructor for server messages: kind, texts and time; everything else empty.
  // The hub passes its own clock's time; the overload without one reads the system clock.
  static Message make(MessageKind kind, std::string text, std::string en, core::UtcTime time);
  static Message make(MessageKind kind, std::string text, std::string en);

  // A private-message record: from, to, text, time and kind (DmIn or DmOut) set.
  static Message direct(core::UtcTime time, std::string from, std::string to, std::string text,
                        MessageKind kind);
};

}  // namespace kestro::chat
