// Server set-up: the Server that serve owns, and Server::make, which fills in defaults,
// restores bans, loads the administrator keys and the host key and builds the SSH
// configuration into a ServerState.
#pragma once

#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "server/config.h"
#include "server/result.h"
#include "server/state.h"

namespace kestro::chat {
class Hub;
}

namespace kestro::server {

struct Server {
  ServerConfig config;  // as passed in, with the defaults written into it
  std::shared_ptr<ServerState> state;

  // Builds the server from the configuration: defaults, ban key and ban file, admin
  // keys, host key, SSH configuration. Files it writes on the way (ban.key, host key and
  // its ".pub") stay even when a later step fails. Errors are the start-up texts
  // ("ban file: ...", "ban key: ...", "admin keys: ...", "host key: ...").
  static Result<Server> make(std::shared_ptr<chat::Hub> hub, ServerConfig config,
                             const core::Clock& clock = core::Clock::system());
};

// The host key's public half: `path` with ".pub" appended (no extension replaced).
std::filesystem::path pub_key_path(const std::filesystem::path& path);

// Where "ban.key" lies for a ban file: in the ban file's directory ("." when it has none).
std::filesystem::path ban_key_path(const std::filesystem::path& ban_file);

}  // namespace kestro::server
