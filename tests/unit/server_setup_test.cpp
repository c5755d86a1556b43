#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "chat/hub.h"
#include "core/fs.h"
#include "server/bans.h"
#include "server/exit_list.h"
#include "server/setup.h"
#include "test_util.h"

namespace kestro::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM3ML7PYt0rHZTGJFIwTqy/lz65riWAfbYon2bHRdXRm";
constexpr const char* kEcdsa =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOSw4NHjexyawrZxN9cOHVy4Hy/"
    "gasZdbNtYldxq8JFk0J3bOzNQuTx1TXjGVBWmV0EJEwswfjSDNTY+7gdbZ+U=";
constexpr const char* kRsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDWJcLyyTyGIDtmvnl2d8fLuhpj9pK5onIq/H1R38W8YfJVFgXUDWTtFX98"
    "LizUkIGLhAj5aUJceUmRyEMvBC7A4zoN8+TdSnHwSKv2Gdrb5jEBFnas1TMYLY1OjcTpB5/3viX1ql+JwQsWHOFJ"
    "mKWP3Tr3nriZ4KxQILTF+e1PdQ==";
// Key types libssh parses but this server cannot verify a login with.
constexpr const char* kDss =
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAJDLa4icLC8GzCmeYGTkZI+q6kLWnjhgIw1CXyzx1gN4v5y63Y5twkQcQtxFhAjR"
    "uOLB5vZG908OqHXMf4kfzouUtICDqgP/up2hxV3mfAX9hDxNvsWUz5MA49md0869davatKkw1CItVcYr67qG"
    "WMtS8T5OexlsPalPbFgdSc7hAAAAFQDFygn9+jttvxfeslRWZcfwlz6bFwAAAIBLa2IKulKwL/y+u13zM+GW"
    "1RrxFEUWKxQlc3874/+FNCwyrQhbXxfS6mu6TPJIH6Xl6bxHcrySPatGW/Ru6F22NC4YM6HRXKfOEHEcLSHS"
    "hRo5y4fcVBxLKyflPPExM17RbbGZ7eUTQWirZ8m+xw+O8sPQfFkAXXJbSI67RAIMlQAAAIABwq5G6C1+x5Xj"
    "Lh48cW1RJbcJtywrS0te7pNHo7N7rVp+IRvEkbGiOzZkxeVnJsHbmrX7IapFTbuegf0jGkyzhAWxIyK+L44T"
    "aCG/sVgkOITqQu2SOSYWcpF48HxjOpRj6ittGvvMHLqG+YjrvKPAHebFAVihtf2ICcP7ZfNjng==";
constexpr const char* kSkEd25519 =
    "sk-ssh-ed25519@openssh.com "
    "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fAAA"
    "ABHNzaDo=";

class ServerSetup : public test::TempDirTest {
 protected:
  ServerSetup() : TempDirTest("kestro-setup-test-") {}
  void SetUp() override { config_.host_key = dir_ / "keys" / "host_ed25519"; }

  int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  // Server::make with stderr captured into log_.
  Result<Server> make() {
    ::testing::internal::CaptureStderr();
    auto r = Server::make(hub_, config_, clock_);
    log_ = ::testing::internal::GetCapturedStderr();
    return r;
  }
  Result<Server> make_with_admin_keys(const std::string& text) {
    config_.admin_keys = dir_ / "authorized_keys";
    write(*config_.admin_keys, text);
    return make();
  }
  bool logged(const std::string& s) const { return log_.find(s) != std::string::npos; }

  core::ManualClock clock_;
  std::shared_ptr<chat::Hub> hub_ = chat::Hub::make(chat::ChatConfig{}, clock_);
  ServerConfig config_;
  std::string log_;
};

// ---- Defaults and limits ----

TEST_F(ServerSetup, ZeroLimitsAndEmptyAdminGetDefaults) {
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  const auto& s = r.value();
  EXPECT_EQ(s.config.max_tcp_per_ip, 8u);
  EXPECT_EQ(s.config.max_tcp_total, 2500u);
  EXPECT_EQ(s.config.max_tcp_onion, 400u);
  EXPECT_EQ(s.config.admin_user, "admin");
  EXPECT_EQ(s.state->max_tcp_per_ip, 8u);
  EXPECT_EQ(s.state->max_tcp_total, 2500u);
  EXPECT_EQ(s.state->max_tcp_onion, 400u);
  EXPECT_EQ(s.state->admin_user, "admin");
  EXPECT_EQ(s.state->hub, hub_);
  EXPECT_EQ(s.state->exits->size(), 0u);
  EXPECT_EQ(s.state->open_connections(), 0u);
}

TEST_F(ServerSetup, AdminUserIsLowerCasedOnlyInState) {
  config_.admin_user = "Admin";
  config_.max_tcp_per_ip = 3;
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().config.admin_user, "Admin");
  EXPECT_EQ(r.value().state->admin_user, "admin");
  EXPECT_EQ(r.value().state->max_tcp_per_ip, 3u);
}

TEST_F(ServerSetup, DescriptorCapBoundsOnlyTheStatesTotal) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::optional<std::uint64_t> cap;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"no cap", 520, std::nullopt, 520},
      {"cap below", 2500, 311, 311},
      {"cap above", 520, 6637, 520},
      {"cap of none", 520, 0, 0},
      {"default total under a cap", 0, 100, 100},
  };
  for (const auto& c : cases) {
    config_.max_tcp_total = c.total;
    config_.descriptor_cap = c.cap;
    const auto r = make();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().state->max_tcp_total, c.want) << c.name;
    EXPECT_EQ(r.value().config.max_tcp_total, c.total == 0 ? 2500u : c.total) << c.name;
  }
}

TEST_F(ServerSetup, ReadBurstIsAtLeastReadRate) {
  struct Case {
    std::uint64_t rate, burst, want;
  };
  for (const auto& c : {Case{32768, 1000, 32768}, Case{0, 0, 0}, Case{100, 5000, 5000}}) {
    config_.read_rate = c.rate;
    config_.read_burst = c.burst;
    const auto r = make();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().state->read_rate, c.rate);
    EXPECT_EQ(r.value().state->read_burst, c.want) << c.rate << " " << c.burst;
  }
}

TEST_F(ServerSetup, SshConfiguration) {
  config_.inactivity_timeout = seconds(1200);
  auto r = make();
  ASSERT_TRUE(r) << r.error();
  const auto& c = *r.value().state->ssh_config;
  EXPECT_NE(c.host_key, nullptr);
  EXPECT_EQ(c.banner, "KESTRO");
  EXPECT_EQ(c.auth_methods, (std::vector<std::string>{"none", "keyboard-interactive"}));
  EXPECT_EQ(c.hostkey_algorithms, "ssh-ed25519");
  EXPECT_EQ(c.pubkey_accepted_types,
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
            "rsa-sha2-512,rsa-sha2-256");
  EXPECT_EQ(c.compression, "none");
  EXPECT_EQ(c.max_auth_attempts, 6u);
  EXPECT_EQ(c.reject_delay, milliseconds(300));
  EXPECT_EQ(c.rekey_bytes, 1073741824u);
  EXPECT_EQ(c.channel_window, 2097152u);
  EXPECT_EQ(c.max_packet, 32768u);
  EXPECT_EQ(c.inactivity_timeout, std::optional<nanoseconds>(seconds(1200)));

  config_.inactivity_timeout = nanoseconds(0);
  r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value().state->ssh_config->inactivity_timeout.has_value());
}

// ---- Paths ----

TEST(ServerSetupPaths, PubKeyPathAppends) {
  EXPECT_EQ(pub_key_path("./data/host_ed25519"), fs::path("./data/host_ed25519.pub"));
  EXPECT_EQ(pub_key_path("/etc/k/host.pem"), fs::path("/etc/k/host.pem.pub"));
}

TEST(ServerSetupPaths, BanKeyBesideBanFile) {
  EXPECT_EQ(ban_key_path("bans.json"), fs::path("ban.key"));
  EXPECT_EQ(ban_key_path("data/bans.json"), fs::path("data/ban.key"));
  EXPECT_EQ(ban_key_path("/var/lib/k/bans.json"), fs::path("/var/lib/k/ban.key"));
}

// ---- Ban persistence ----

TEST_F(ServerSetup, NoActiveBansReplacesBanKey) {
  config_.ban_file = dir_ / "bans.json";
  write(*config_.ban_file, R"({"version":1,"bans":{"aa":"2000-01-01T00:00:00Z"}})");
  const std::string old_key(32, 'o');
  write(dir_ / "ban.key", old_key);
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  const std::string now_key = read(dir_ / "ban.key");
  EXPECT_EQ(now_key.size(), 32u);
  EXPECT_NE(now_key, old_key);
  EXPECT_EQ(mode(dir_ / "ban.key"), 0600u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.value().state->ban_key.data()), 32),
            now_key);
  EXPECT_TRUE(logged("msg=\"ban persistence enabled\" loaded=0")) << log_;
}

TEST_F(ServerSetup, MissingBanFileCreatesBanKey) {
  config_.ban_file = dir_ / "state" / "bans.json";
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dir_ / "state" / "ban.key").size(), 32u);
  EXPECT_FALSE(fs::exists(*config_.ban_file));
  EXPECT_TRUE(logged("loaded=0")) << log_;
}

TEST_F(ServerSetup, ActiveBanKeepsBanKeyAndOnionIsNotLoaded) {
  config_.ban_file = dir_ / "bans.json";
  const auto later = core::rfc3339_utc(clock_.utc_now() + hours(1));
  write(*config_.ban_file, R"({"version":1,"bans":{"onion":")" + later +
                               R"(","0123456789abcdef01234567":")" + later + R"("}})");
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  write(dir_ / "ban.key", key);
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dir_ / "ban.key"), key);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.value().state->ban_key.data()), 32), key);
  EXPECT_TRUE(logged("loaded=1")) << log_;
  EXPECT_EQ(hub_->ban_snapshot().running().size(), 1u);
  EXPECT_EQ(hub_->ban_snapshot().version, 0u);
}

// A ban file restored without its ban.key: start goes on, with a line saying that its
// running address bans are void.
TEST_F(ServerSetup, NewBanKeyBesideRunningBansIsWarnedOf) {
  const std::string warn =
      "level=WARN msg=\"ban key created while the ban file held running bans: they cannot match "
      "any address\" bans=";
  const auto later = core::rfc3339_utc(clock_.utc_now() + hours(1));
  const std::string expired = "2000-01-01T00:00:00Z";
  const struct {
    const char* name;
    std::string bans;  // the "bans" object's members
    bool key_file;
    std::string loaded;
    std::string warned;  // the count in the line, "" for no line
  } cases[] = {
      {"two running, one ended, onion",
       R"("aa":")" + later + R"(","bb":")" + later + R"(","cc":")" + expired + R"(","onion":")" +
           later + "\"",
       false, "2", "2"},
      {"the key file is there", R"("aa":")" + later + "\"", true, "1", ""},
      {"only onion runs", R"("onion":")" + later + R"(","cc":")" + expired + "\"", false, "0", ""},
      {"every ban ended", R"("cc":")" + expired + "\"", false, "0", ""},
  };
  for (const auto& c : cases) {
    hub_ = chat::Hub::make(chat::ChatConfig{}, clock_);
    const fs::path state = dir_ / c.name;
    fs::create_directories(state);
    config_.ban_file = state / "bans.json";
    write(*config_.ban_file, R"({"version":1,"bans":{)" + c.bans + "}}");
    if (c.key_file) write(state / "ban.key", std::string(32, 'k'));
    const auto r = make();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(logged("msg=\"ban persistence enabled\" loaded=" + c.loaded + "\n"))
        << c.name << "\n"
        << log_;
    if (c.warned.empty()) {
      EXPECT_FALSE(logged(warn)) << c.name << "\n" << log_;
    } else {
      EXPECT_TRUE(logged(warn + c.warned + "\n")) << c.name << "\n" << log_;
    }
  }
}

TEST_F(ServerSetup, StaleTempFilesBesideTheBanFileGo) {
  config_.ban_file = dir_ / "state" / "bans.json";
  const fs::path stale = dir_ / "state" / ".tmp-0123456789abcdef";
  const fs::path other = dir_ / "state" / ".tmp-0123456789abcdef.bak";
  const fs::path elsewhere = dir_ / ".tmp-0123456789abcdef";
  fs::create_directories(dir_ / "state");
  for (const auto& p : {stale, other, elsewhere}) write(p, "left by a crash");
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(dir_ / "state" / "ban.key"));
}

TEST_F(ServerSetup, BanKeyOfWrongLengthStopsStart) {
  config_.ban_file = dir_ / "bans.json";
  write(*config_.ban_file, R"({"version":1,"bans":{"aa":")" +
                               core::rfc3339_utc(clock_.utc_now() + hours(1)) + R"("}})");
  for (std::size_t n : {31u, 33u}) {
    write(dir_ / "ban.key", std::string(n, 'x'));
    const auto r = make();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ban key: " + (dir_ / "ban.key").string() + ": unexpected length " +
                             std::to_string(n));
  }
}

TEST_F(ServerSetup, MalformedBanFileStopsStart) {
  config_.ban_file = dir_ / "bans.json";
  write(*config_.ban_file, R"({"version":1,"bans":{"k":"tomorrow"}})");
  const auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "ban file: " + config_.ban_file->string() + ": k: input contains invalid characters");
}

// ---- Administrator keys ----

TEST_F(ServerSetup, KeysWithOptionsAndComments) {
  const std::string text = std::string("# admins\n\n") + "from=\"10.0.0.1\",no-pty " + kEd25519 +
                           " alice@example\r\n" + "command=\"echo hi there\" " + kRsa + " bob\n" +
                           "  " + kEcdsa + "\n";
  const auto r = make_with_admin_keys(text);
  ASSERT_TRUE(r) << r.error();
  const auto& keys = r.value().state->admin_keys;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].type, "ssh-ed25519");
  EXPECT_EQ(keys[0].comment, "alice@example");
  EXPECT_EQ(keys[1].type, "ssh-rsa");
  EXPECT_EQ(keys[1].comment, "bob");
  EXPECT_EQ(keys[2].type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(keys[2].comment, "");
  EXPECT_TRUE(logged("msg=\"loaded admin keys\" count=3")) << log_;
  EXPECT_EQ(r.value().state->ssh_config->auth_methods,
            (std::vector<std::string>{"none", "keyboard-interactive", "publickey"}));
  EXPECT_TRUE(ssh::is_listed_key(keys, keys[1].key.get()));
}

TEST_F(ServerSetup, UnquotedOptionsWithoutBlanksBeforeKey) {
  const auto r = make_with_admin_keys(std::string("from=10.0.0.1,no-pty ") + kEd25519 + " a b\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r.value().state->admin_keys.size(), 1u);
  EXPECT_EQ(r.value().state->admin_keys[0].comment, "a b");
}

TEST_F(ServerSetup, SeveralTokensBeforeKeyAreSkipped) {
  const auto r =
      make_with_admin_keys(std::string("restrict command=\"a b c\" \t") + kEd25519 + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().state->admin_keys.size(), 1u);
}

TEST_F(ServerSetup, OnlyCommentsAndBlankLinesGiveNoKeys) {
  const auto r = make_with_admin_keys("# nobody yet\n\n   \n\t# " + std::string(kEd25519) + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().state->admin_keys.empty());
  EXPECT_TRUE(logged("msg=\"loaded admin keys\" count=0")) << log_;
  EXPECT_EQ(r.value().state->ssh_config->auth_methods,
            (std::vector<std::string>{"none", "keyboard-interactive"}));
  EXPECT_FALSE(r.value().state->is_admin_name("admin"));
}

enum class Skip { No, Type, CertAuthority };

struct KeyTypeCase {
  const char* name;
  std::string line;
  const char* type;
  Skip skip;
};

TEST_F(ServerSetup, KeysThatCannotLogInAreSkippedWithTheirLine) {
  const KeyTypeCase cases[] = {
      {"Ed25519", std::string(kEd25519) + " alice", "ssh-ed25519", Skip::No},
      {"Dss", std::string(kDss) + " old", "ssh-dss", Skip::Type},
      {"Ecdsa", std::string("no-pty ") + kEcdsa, "ecdsa-sha2-nistp256", Skip::No},
      {"SecurityKey", kSkEd25519, "sk-ssh-ed25519@openssh.com", Skip::Type},
      {"Rsa", kRsa, "ssh-rsa", Skip::No},
      {"DssAfterOption", std::string("no-pty ") + kDss, "ssh-dss", Skip::Type},
      {"SecurityKeyFoundAfterTokens", std::string("restrict command=\"a b\" ") + kSkEd25519,
       "sk-ssh-ed25519@openssh.com", Skip::Type},
      // A certificate authority's key would log in itself, its certificates never.
      {"CertAuthority", std::string("cert-authority ") + kEd25519, "ssh-ed25519",
       Skip::CertAuthority},
      {"CertAuthorityAmongOptions",
       std::string("no-pty,Cert-Authority,principals=\"a,b\" ") + kEcdsa, "ecdsa-sha2-nistp256",
       Skip::CertAuthority},
      {"CertAuthorityFoundAfterTokens", std::string("from=\"x y\" cert-authority ") + kRsa,
       "ssh-rsa", Skip::CertAuthority},
      {"CertAuthorityQuotedInAValue", std::string("command=\"cert-authority\" ") + kEd25519,
       "ssh-ed25519", Skip::No},
  };
  // A comment and a blank line ahead of each case: case i is on line 3 * (i + 1).
  std::string text;
  for (const auto& c : cases) text += std::string("# ") + c.name + "\n\n" + c.line + "\n";
  const auto r = make_with_admin_keys(text);
  ASSERT_TRUE(r) << r.error();
  const auto& keys = r.value().state->admin_keys;
  std::size_t kept = 0, skipped = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string line = std::to_string(3 * (i + 1));
    switch (c.skip) {
      case Skip::No:
        ASSERT_LT(kept, keys.size()) << c.name;
        EXPECT_EQ(keys[kept].type, c.type) << c.name;
        EXPECT_EQ(std::to_string(keys[kept].line), line) << c.name;
        ++kept;
        continue;
      case Skip::Type:
        EXPECT_TRUE(logged("level=WARN msg=\"admin key skipped: type not supported\" type=" +
                           std::string(c.type) + " line=" + line + "\n"))
            << c.name << ": " << log_;
        break;
      case Skip::CertAuthority:
        EXPECT_TRUE(logged(
            "level=WARN msg=\"admin key skipped: option not supported\" option=cert-authority "
            "line=" +
            line + "\n"))
            << c.name << ": " << log_;
        break;
    }
    ++skipped;
  }
  EXPECT_EQ(keys.size(), kept);
  std::size_t warns = 0;
  for (auto at = log_.find("level=WARN"); at != std::string::npos;
       at = log_.find("level=WARN", at + 1))
    ++warns;
  EXPECT_EQ(warns, skipped) << log_;
  EXPECT_TRUE(logged("msg=\"loaded admin keys\" count=4\n")) << log_;
}

TEST_F(ServerSetup, OnlySkippedKeysGiveNoAdministrator) {
  const auto r = make_with_admin_keys(std::string(kDss) + "\n" + kSkEd25519 + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r.value().state->admin_keys.empty());
  EXPECT_TRUE(logged("type=ssh-dss line=1\n")) << log_;
  EXPECT_TRUE(logged("type=sk-ssh-ed25519@openssh.com line=2\n")) << log_;
  EXPECT_TRUE(logged("msg=\"loaded admin keys\" count=0\n")) << log_;
  EXPECT_EQ(r.value().state->ssh_config->auth_methods,
            (std::vector<std::string>{"none", "keyboard-interactive"}));
  EXPECT_FALSE(r.value().state->is_admin_name("admin"));
}

struct BadKeyCase {
  const char* name;
  std::string line;
  std::string error_start;  // after "admin keys: parse {line}: "
};

TEST_F(ServerSetup, BadKeyLines) {
  const std::string ed_blob = std::string(kEd25519).substr(12);
  const BadKeyCase cases[] = {
      {"NoKeyType", "restrict foo", "no key found"},
      {"UnclosedQuote", "command=\"x y", "no key found"},
      {"TypeMismatch", "ssh-rsa " + ed_blob, "key data is not of type \"ssh-rsa\""},
      {"BadBase64", "ssh-ed25519 AAAA!!!!", "invalid Base64 key data"},
      {"MissingData", "no-pty ssh-ed25519", "missing key data"},
      {"TrailingJunk", "ssh-ed25519 " + ed_blob.substr(0, ed_blob.size() - 4) + "AAAAAAAA",
       "invalid"},
  };
  for (const auto& c : cases) {
    const auto r = make_with_admin_keys(std::string(kEd25519) + "\n" + c.line + "\n");
    ASSERT_FALSE(r) << c.name;
    const std::string prefix = "admin keys: parse " + c.line + ": ";
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().substr(prefix.size(), c.error_start.size()), c.error_start)
        << c.name << ": " << r.error();
  }
}

TEST_F(ServerSetup, UnreadableAdminKeys) {
  config_.admin_keys = dir_ / "missing";
  auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "admin keys: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  r = make_with_admin_keys("\xff\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "admin keys: file is not valid UTF-8");
}

TEST_F(ServerSetup, AdminNameNeedsKeysAndIgnoresCase) {
  config_.admin_user = "Root";
  const auto r = make_with_admin_keys(std::string(kEd25519) + "\n");
  ASSERT_TRUE(r) << r.error();
  const auto& st = *r.value().state;
  EXPECT_TRUE(st.is_admin_name("root"));
  EXPECT_TRUE(st.is_admin_name("ROOT"));
  EXPECT_FALSE(st.is_admin_name("root "));
  EXPECT_FALSE(st.is_admin_name("admin"));
}

// ---- Host key ----

TEST_F(ServerSetup, HostKeyIsGeneratedThenLoadedAgain) {
  auto first = make();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(logged("msg=\"generated host key\"")) << log_;
  const fs::path key = config_.host_key;
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode(key.parent_path()), 0700u);
  const std::string text = read(key);
  EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(run("ssh-keygen -l -f '" + key.string() + "'"), 0);

  const std::string pub = read(pub_key_path(key));
  const std::string line = ssh::public_key_line(first.value().state->ssh_config->host_key.get());
  EXPECT_EQ(pub, line + "\n");
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(pub.find('\n'), pub.size() - 1);

  auto second = make();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(logged("generated host key")) << log_;
  EXPECT_EQ(ssh::public_key_line(second.value().state->ssh_config->host_key.get()), line);
  EXPECT_EQ(read(key), text);
}

TEST_F(ServerSetup, HostKeyFromSshKeygenLoads) {
  fs::create_directories(config_.host_key.parent_path());
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N '' -f '" + config_.host_key.string() + "'"), 0);
  const auto r = make();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(logged("generated host key"));
  const std::string line = ssh::public_key_line(r.value().state->ssh_config->host_key.get());
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(read(pub_key_path(config_.host_key)).rfind(line + " ", 0), 0u);
}

TEST_F(ServerSetup, PassphraseProtectedHostKeyFails) {
  fs::create_directories(config_.host_key.parent_path());
  ASSERT_EQ(run("ssh-keygen -q -t ed25519 -N pass12 -f '" + config_.host_key.string() + "'"), 0);
  const auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("host key: ", 0), 0u) << r.error();
}

TEST_F(ServerSetup, PassphraseProtectedPemHostKeyFailsWithoutPrompting) {
  fs::create_directories(config_.host_key.parent_path());
  ASSERT_EQ(run("ssh-keygen -q -t ecdsa -m PEM -N pass12 -f '" + config_.host_key.string() + "'"),
            0);
  const auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("host key: ", 0), 0u) << r.error();
}

TEST_F(ServerSetup, UnreadableOrGarbageHostKeyFails) {
  fs::create_directories(config_.host_key);  // a directory where the file should be
  auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host key: " + std::error_code(EISDIR, std::system_category()).message());
  fs::remove(config_.host_key);
  write(config_.host_key, "not a key\n");
  r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("host key: ", 0), 0u);
  write(config_.host_key, "\xff\xfe");
  r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host key: file is not valid UTF-8");
}

TEST_F(ServerSetup, HostKeyNotWritableFails) {
  write(dir_ / "keys", "a file where the directory should be");
  const auto r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host key: " + std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace kestro::server
