/*
 * Tests SshHandler's authentication and channel decisions against a real ServerState, whose name
 * check is handed to the handler as a predicate. Whether a key is listed is computed through the
 * state and passed in as a bool, as in the bridge. Public-key login runs in two steps, offered
 * then proven, and only the proven step grants administrator rights. Further cases cover the none
 * and keyboard-interactive methods, the single session channel, and which channel requests
 * succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/handler.h"
#include "server/ssh/keys.h"
#include "server/state.h"

namespace kestro::server {
namespace {

// The first key is loaded as an administrator key by Fixture(true); the second is never loaded.
constexpr const char* kListedKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP8LfZtCXc4lsEL2S1wCubedGmNg5VKLfGu/64XL6aBj admin1";
constexpr const char* kOtherKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGsYlGRVmwV/U9fuge6FqQnLYPCZy4A9s3Bh784ZN80J other";

// A parse failure is reported through the expectation along with its error text.
ssh::PublicKey parse(const char* line) {
  auto r = ssh::parse_public_key_line(line);
  EXPECT_TRUE(r) << r.error();
  return std::move(r).value();
}

// A handler over a real ServerState, deciding exactly as the bridge does: the key is
// "listed" when the state, as the bridge's AuthPolicy, finds it among its administrator keys.
struct Fixture {
  // Without an administrator key, admin_keys stays empty, and the tests expect the administrator
  // name to be treated like any other name.
  explicit Fixture(bool with_admin_key) {
    state->admin_user = "admin";
    if (with_admin_key) state->admin_keys.push_back(parse(kListedKey));
  }
  bool listed(const ssh::PublicKey& key) const { return state->is_admin_key(key.key.get()); }
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  // The handler keeps the address key as given, checks names through the state, and shares the
  // started flag with the fixture.
  SshHandler handler{"0123456789abcdef01234567",
                     [s = state](std::string_view user) { return s->is_admin_name(user); },
                     started};
};

struct NoneCase {
  const char* name;
  bool admin_key_loaded;
  const char* user;
  AuthAnswer answer;
};

class AuthNone : public ::testing::TestWithParam<NoneCase> {};

// user() is set only when the answer is Accept, and the none method never grants administrator
// rights.
TEST_P(AuthNone, Decides) {
  const auto& c = GetParam();
  Fixture f(c.admin_key_loaded);
  EXPECT_EQ(f.handler.auth_none(c.user), c.answer);
  EXPECT_EQ(f.handler.user(), c.answer == AuthAnswer::Accept ? c.user : "");
  EXPECT_FALSE(f.handler.is_admin());
}

// The administrator name matches in any case, but not as a prefix ("admin2"); with no key loaded,
// the name is simply accepted. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthNone,
    ::testing::Values(
        NoneCase{"GuestAccepted", true, "guest", AuthAnswer::Accept},
        NoneCase{"CaseKeptForOthers", true, "MiXeD", AuthAnswer::Accept},
        NoneCase{"AdminRefusedPublicKeyOnly", true, "admin", AuthAnswer::RefusePublicKeyOnly},
        NoneCase{"AdminCapitalsRefused", true, "ADMIN", AuthAnswer::RefusePublicKeyOnly},
        NoneCase{"AdminMixedCaseRefused", true, "AdMiN", AuthAnswer::RefusePublicKeyOnly},
        NoneCase{"AdminWithoutKeysIsAnonymous", false, "admin", AuthAnswer::Accept},
        NoneCase{"LongerNameIsNotAdmin", true, "admin2", AuthAnswer::Accept},
        NoneCase{"EmptyName", true, "", AuthAnswer::Accept}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SshHandler, KeyboardInteractiveAcceptsOthersWithoutPrompts) {
  Fixture f(true);
  EXPECT_EQ(f.handler.auth_keyboard_interactive("Bob"), AuthAnswer::Accept);
  EXPECT_EQ(f.handler.user(), "Bob");
  EXPECT_FALSE(f.handler.is_admin());
}

// A refused attempt leaves user() empty.
TEST(SshHandler, KeyboardInteractiveRefusesAdminInAnyCase) {
  Fixture f(true);
  EXPECT_EQ(f.handler.auth_keyboard_interactive("admin"), AuthAnswer::Refuse);
  EXPECT_EQ(f.handler.auth_keyboard_interactive("Admin"), AuthAnswer::Refuse);
  EXPECT_EQ(f.handler.user(), "");
}

TEST(SshHandler, KeyboardInteractiveAdminWithoutKeysIsAnonymous) {
  Fixture f(false);
  EXPECT_EQ(f.handler.auth_keyboard_interactive("admin"), AuthAnswer::Accept);
  EXPECT_FALSE(f.handler.is_admin());
}

// Offering a listed key is accepted without granting rights; only the proven step sets is_admin.
// The name keeps the case it was given.
TEST(SshHandler, AdminWithListedKeyLogsInAsAdmin) {
  Fixture f(true);
  auto key = parse(kListedKey);
  ASSERT_TRUE(f.listed(key));
  EXPECT_EQ(f.handler.auth_publickey_offered("ADMIN", f.listed(key)), AuthAnswer::Accept);
  EXPECT_FALSE(f.handler.is_admin());  // offering proves nothing yet
  EXPECT_EQ(f.handler.auth_publickey_proven("ADMIN", f.listed(key)), AuthAnswer::Accept);
  EXPECT_TRUE(f.handler.is_admin());
  EXPECT_EQ(f.handler.user(), "ADMIN");
}

TEST(SshHandler, AdminWithAnotherKeyIsRefused) {
  Fixture f(true);
  auto key = parse(kOtherKey);
  ASSERT_FALSE(f.listed(key));
  EXPECT_EQ(f.handler.auth_publickey_offered("admin", f.listed(key)), AuthAnswer::Refuse);
  EXPECT_EQ(f.handler.auth_publickey_proven("admin", f.listed(key)), AuthAnswer::Refuse);
  EXPECT_FALSE(f.handler.is_admin());
  EXPECT_EQ(f.handler.user(), "");
}

// A listed key does not help a name that is not the administrator's.
TEST(SshHandler, ListedKeyUnderAnotherNameIsRefused) {
  Fixture f(true);
  auto key = parse(kListedKey);
  EXPECT_EQ(f.handler.auth_publickey_offered("guest", f.listed(key)), AuthAnswer::Refuse);
  EXPECT_EQ(f.handler.auth_publickey_proven("guest", f.listed(key)), AuthAnswer::Refuse);
  EXPECT_FALSE(f.handler.is_admin());
}

TEST(SshHandler, NoAdminKeysMeansNobodyBecomesAdmin) {
  Fixture f(false);
  auto key = parse(kListedKey);
  EXPECT_FALSE(f.listed(key));
  EXPECT_EQ(f.handler.auth_publickey_proven("admin", f.listed(key)), AuthAnswer::Refuse);
  EXPECT_FALSE(f.handler.is_admin());
}

// The first session open sets the shared started flag; every later open is refused.
TEST(SshHandler, OnlyTheFirstSessionChannelIsAccepted) {
  Fixture f(true);
  EXPECT_FALSE(f.started->load());
  EXPECT_TRUE(f.handler.channel_open_session());
  EXPECT_TRUE(f.started->load());
  EXPECT_TRUE(f.handler.session_opened());
  EXPECT_FALSE(f.handler.channel_open_session());
  EXPECT_FALSE(f.handler.channel_open_session());  // also after the first has closed
  EXPECT_TRUE(f.started->load());
}

// Pty, shell, exec and subsystem requests succeed; env, X11 and anything else are refused.
// channel_request is called without any handler.
TEST(SshHandler, ChannelRequestAnswers) {
  struct Case {
    ChannelRequest request;
    bool success;
  };
  for (auto c : {Case{ChannelRequest::Pty, true}, Case{ChannelRequest::Shell, true},
                 Case{ChannelRequest::Exec, true}, Case{ChannelRequest::Subsystem, true},
                 Case{ChannelRequest::Env, false}, Case{ChannelRequest::X11, false},
                 Case{ChannelRequest::Other, false}}) {
    // The cast lets a failing case print which request it was.
    EXPECT_EQ(SshHandler::channel_request(c.request), c.success) << static_cast<int>(c.request);
  }
}

TEST(SshHandler, KeepsAddressKey) {
  Fixture f(true);
  EXPECT_EQ(f.handler.address_key(), "0123456789abcdef01234567");
}

}  // namespace
}  // namespace kestro::server
