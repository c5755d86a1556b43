// Server::make: the one-time set-up before any listener is bound. Address keys and
// admission on the resulting state are in admission.cpp.
#include "server/setup.h"

#include <algorithm>
#include <system_error>

#include "chat/hub.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "server/bans.h"
#include "server/exit_list.h"
#include "server/ssh/config.h"

namespace kestro::server {

std::filesystem::path pub_key_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  out += ".pub";
  return out;
}

std::filesystem::path ban_key_path(const std::filesystem::path& ban_file) {
  // A bare file name has an empty parent: "ban.key" then lies in the working directory.
  if (!ban_file.has_relative_path()) return std::filesystem::path(".") / "ban.key";
  return ban_file.parent_path() / "ban.key";
}

namespace {

void apply_defaults(ServerConfig& config) {
  if (config.max_tcp_per_ip == 0) config.max_tcp_per_ip = 8;
  if (config.max_tcp_total == 0) config.max_tcp_total = 2500;
  if (config.admin_user.empty()) config.admin_user = "admin";
  if (config.max_tcp_onion == 0) config.max_tcp_onion = 400;
}

// Restores the persisted bans into the hub and returns the ban key to use.
Result<BanKey> restore_bans(chat::Hub& hub, const std::filesystem::path& ban_file,
                            const core::Clock& clock) {
  using R = Result<BanKey>;
  const auto key_path = ban_key_path(ban_file);
  // Nothing writes there yet: a temporary file there is what a crash left in a save.
  core::remove_stale_temp_files(key_path.parent_path());

  auto loaded = load_ban_file(ban_file);
  if (!loaded) return R::fail("ban file: " + loaded.error());
  BanMap bans = std::move(loaded).value();

  if (count_active_bans(bans, clock.utc_now()) == 0) {
    // Nothing left to keep apart: a fresh key makes every address key new.
    std::error_code ec;
    std::filesystem::remove(key_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return R::fail("ban key: " + ec.message());
    bans.clear();
  }
  bool created = false;
  auto key = load_or_create_ban_key(key_path, &created);
  if (!key) return R::fail("ban key: " + key.error());

  // The hub takes the running bans but "onion": exactly the bans an address must match.
  const std::uint64_t taken = hub.load_bans(std::move(bans));
  core::log_line(core::LogLevel::Info, "ban persistence enabled",
                 {{"loaded", std::to_string(taken)}});
  if (created && taken > 0) {
    // The file came back without its key (a restore of one file only): no address will
    // ever hash to those keys again, so the banned get back in.
    core::log_line(core::LogLevel::Warn,
                   "ban key created while the ban file held running bans: they cannot match any "
                   "address",
                   {{"bans", std::to_string(taken)}});
  }
  return key;
}

Result<std::vector<ssh::PublicKey>> load_admin_keys(const std::filesystem::path& path) {
  using R = Result<std::vector<ssh::PublicKey>>;
  std::string text;
  if (const auto ec = core::read_file(path, text)) return R::fail("admin keys: " + ec.message());
  if (core::to_valid_utf8(text) != text) return R::fail("admin keys: file is not valid UTF-8");
  auto parsed = ssh::parse_admin_keys(text);
  if (!parsed) return R::fail("admin keys: " + parsed.error());
  // Only keys that can log in: the others would be accepted on offer and then hang. A
  // certificate authority's key would log in as itself, while the certificates it signs,
  // which are what its line allows, are refused: this server takes no certificates.
  std::vector<ssh::PublicKey> keys;
  for (auto& k : parsed.value()) {
    if (!ssh::accepts_login_key_type(k.type)) {
      core::log_line(core::LogLevel::Warn, "admin key skipped: type not supported",
                     {{"type", k.type}, {"line", std::to_string(k.line)}});
    } else if (k.cert_authority) {
      core::log_line(core::LogLevel::Warn, "admin key skipped: option not supported",
                     {{"option", "cert-authority"}, {"line", std::to_string(k.line)}});
    } else {
      keys.push_back(std::move(k));
    }
  }
  core::log_line(core::LogLevel::Info, "loaded admin keys",
                 {{"count", std::to_string(keys.size())}});
  return R::ok(std::move(keys));
}

}  // namespace

Result<Server> Server::make(std::shared_ptr<chat::Hub> hub, ServerConfig config,
                            const core::Clock& clock) {
  using R = Result<Server>;
  apply_defaults(config);

  BanKey ban_key{};
  core::random_bytes(ban_key);
  if (config.ban_file) {
    auto key = restore_bans(*hub, *config.ban_file, clock);
    if (!key) return R::fail(key.error());
    ban_key = key.value();
  }

  std::vector<ssh::PublicKey> admin_keys;
  if (config.admin_keys) {
    auto keys = load_admin_keys(*config.admin_keys);
    if (!keys) return R::fail(keys.error());
    admin_keys = std::move(keys).value();
  }

  auto host_key = ssh::load_or_generate_host_key(config.host_key, pub_key_path(config.host_key));
  if (!host_key) return R::fail("host key: " + host_key.error());
  if (host_key.value().generated) core::log_line(core::LogLevel::Info, "generated host key");

  auto ssh_config = std::make_shared<const ssh::SshConfig>(
      ssh::make_ssh_config(std::move(host_key.value().key), config, !admin_keys.empty()));

  auto state = std::make_shared<ServerState>();
  state->ban_key = ban_key;
  state->admin_keys = std::move(admin_keys);
  state->admin_user = core::to_lower(config.admin_user);
  state->hub = std::move(hub);
  state->exits = std::make_shared<ExitList>();
  state->ssh_config = std::move(ssh_config);
  state->max_tcp_per_ip = config.max_tcp_per_ip;
  state->max_tcp_total = std::min(config.max_tcp_total, config.descriptor_cap.value_or(UINT64_MAX));
  state->max_tcp_onion = config.max_tcp_onion;
  state->read_rate = config.read_rate;
  state->read_burst = std::max(config.read_burst, config.read_rate);
  return R::ok(Server{std::move(config), std::move(state)});
}

}  // namespace kestro::server
