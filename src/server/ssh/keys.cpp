// SSH keys through libssh: the host key file, authorized_keys parsing (libssh has no
// parser of its own), key comparison. The only file besides the bridge that sees ssh_key.
#include "server/ssh/keys.h"

#include <libssh/libssh.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/fs.h"
#include "core/unicode.h"

namespace kestro::server::ssh {

void KeyDeleter::operator()(ssh_key_struct* key) const noexcept { ssh_key_free(key); }

KeyPtr dup_key(const ssh_key_struct* key) {
  return KeyPtr(ssh_key_dup(const_cast<ssh_key_struct*>(key)));
}

namespace {

// Frees a string libssh allocated, wiping it first (it may hold a private key).
struct WipedLibsshString {
  char* p = nullptr;
  WipedLibsshString() = default;
  WipedLibsshString(const WipedLibsshString&) = delete;
  WipedLibsshString& operator=(const WipedLibsshString&) = delete;
  ~WipedLibsshString() {
    if (p != nullptr) {
      explicit_bzero(p, std::strlen(p));
      ssh_string_free_char(p);
    }
  }
};

// Our own string holding a secret: zeroed before its memory goes.
struct WipedString {
  std::string s;
  ~WipedString() { explicit_bzero(s.data(), s.size()); }
};

// Refuses every pass phrase request. Without it OpenSSL's PEM decoder asks for one on
// the terminal, and the server would hang at start on an encrypted key.
int refuse_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  s = skip_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first blank-delimited token.
std::string_view take_token(std::string_view& s) {
  s = skip_blanks(s);
  std::size_t n = 0;
  while (n < s.size() && !is_blank(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with optional "=" padding; nothing else allowed.
std::optional<std::string> base64_decode(std::string_view in) {
  std::size_t pad = 0;
  while (!in.empty() && in.back() == '=' && pad < 2) {
    in.remove_suffix(1);
    ++pad;
  }
  if (in.size() % 4 == 1) return std::nullopt;
  if (pad > 0 && (in.size() + pad) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as an encoder writes them.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The first string of an SSH wire blob: the key-type name.
std::optional<std::string_view> blob_type_name(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (n > blob.size() - 4) return std::nullopt;
  return blob.substr(4, n);
}

// Key-type words that start a key in a line we could not read as an entry.
constexpr std::array<std::string_view, 5> kKeyTypePrefixes = {
    "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-"};

bool starts_with_key_type(std::string_view s) {
  for (auto p : kKeyTypePrefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Unicode White_Space at the front.
std::string_view trim_unicode_front(std::string_view s) {
  while (!s.empty()) {
    std::size_t pos = 0;
    const char32_t c = core::decode_utf8(s, pos);
    if (!core::is_white_space(c)) break;
    s.remove_prefix(pos);
  }
  return s;
}

// Skips one options token: blanks inside double quotes do not end it. Empty when the
// line ends inside it.
std::optional<std::string_view> skip_options(std::string_view s) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(s[i])) {
      return s.substr(i);
    }
  }
  return std::nullopt;
}

// Whether an authorized_keys options token names `cert-authority`: options are separated
// by commas outside double quotes, and their names match in any letter case, as sshd
// reads them.
bool names_cert_authority(std::string_view options) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= options.size(); ++i) {
    const bool end = i == options.size();
    if (!end && options[i] == '"') quoted = !quoted;
    if (!end && (quoted || options[i] != ',')) continue;
    if (core::ascii_iequals(options.substr(start, i - start), "cert-authority")) return true;
    start = i + 1;
  }
  return false;
}

}  // namespace

Result<PublicKey> parse_public_key_line(std::string_view line) {
  std::string_view rest = line;
  const std::string type(take_token(rest));
  if (type.empty()) return Result<PublicKey>::fail("missing key type");
  const std::string b64(take_token(rest));
  const auto keytype = ssh_key_type_from_name(type.c_str());
  if (keytype == SSH_KEYTYPE_UNKNOWN) {
    return Result<PublicKey>::fail("unknown key type \"" + type + "\"");
  }
  if (b64.empty()) return Result<PublicKey>::fail("missing key data");
  const auto blob = base64_decode(b64);
  if (!blob) return Result<PublicKey>::fail("invalid Base64 key data");
  // libssh takes the declared type on trust; the blob must agree with it.
  const auto inner = blob_type_name(*blob);
  if (!inner || *inner != type) {
    return Result<PublicKey>::fail("key data is not of type \"" + type + "\"");
  }
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), keytype, &raw) != SSH_OK || raw == nullptr) {
    return Result<PublicKey>::fail("invalid key data");
  }
  KeyPtr key(raw);
  // libssh ignores bytes after the key; encoding it again shows whether there were any.
  WipedLibsshString again;
  if (ssh_pki_export_pubkey_base64(key.get(), &again.p) != SSH_OK || again.p == nullptr) {
    return Result<PublicKey>::fail("invalid key data");
  }
  const auto again_blob = base64_decode(again.p);
  if (!again_blob || *again_blob != *blob) {
    return Result<PublicKey>::fail("invalid key data");
  }
  return Result<PublicKey>::ok(PublicKey{std::move(key), type, std::string(trim_blanks(rest))});
}

Result<PublicKey> parse_authorized_key_line(std::string_view line) {
  line = skip_blanks(line);
  std::string_view rest = line;
  const std::string first(take_token(rest));
  if (ssh_key_type_from_name(first.c_str()) != SSH_KEYTYPE_UNKNOWN) {
    return parse_public_key_line(line);
  }
  const auto after = skip_options(line);
  if (!after) return Result<PublicKey>::fail("missing key after options");
  auto key = parse_public_key_line(*after);
  if (key)
    key.value().cert_authority = names_cert_authority(line.substr(0, line.size() - after->size()));
  return key;
}

Result<std::vector<PublicKey>> parse_admin_keys(std::string_view text) {
  using R = Result<std::vector<PublicKey>>;
  std::vector<PublicKey> keys;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string_view line = core::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;

    if (auto entry = parse_authorized_key_line(line)) {
      keys.push_back(std::move(entry).value());
      keys.back().line = line_no;
      continue;
    }
    // Not an entry we know: look for the first key-type word, skipping whole tokens
    // (quoted option values may hold blanks).
    std::string_view rest = line;
    bool cert_authority = false;
    for (;;) {
      rest = trim_unicode_front(rest);
      if (starts_with_key_type(rest)) {
        auto key = parse_public_key_line(rest);
        if (!key) return R::fail("parse " + std::string(line) + ": " + key.error());
        keys.push_back(std::move(key).value());
        keys.back().line = line_no;
        keys.back().cert_authority = cert_authority;
        break;
      }
      const auto next = skip_options(rest);
      if (!next) return R::fail("parse " + std::string(line) + ": no key found");
      cert_authority =
          cert_authority || names_cert_authority(rest.substr(0, rest.size() - next->size()));
      rest = *next;
    }
  }
  return R::ok(std::move(keys));
}

bool is_listed_key(const std::vector<PublicKey>& keys, const ssh_key_struct* offered) {
  if (offered == nullptr) return false;
  auto* k = const_cast<ssh_key_struct*>(offered);
  const auto type = ssh_key_type(k);
  for (const auto& listed : keys) {
    if (ssh_key_type(listed.key.get()) != type) continue;
    if (ssh_key_cmp(listed.key.get(), k, SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return false;
}

std::string public_key_line(const ssh_key_struct* key) {
  auto* k = const_cast<ssh_key_struct*>(key);
  const char* type = ssh_key_type_to_char(ssh_key_type(k));
  WipedLibsshString b64;
  if (type == nullptr || ssh_pki_export_pubkey_base64(k, &b64.p) != SSH_OK || b64.p == nullptr) {
    return {};
  }
  return std::string(type) + " " + b64.p;
}

Result<HostKey> load_or_generate_host_key(const std::filesystem::path& path,
                                          const std::filesystem::path& pub_path) {
  using R = Result<HostKey>;
  WipedString text;
  const std::error_code ec = core::read_file(path, text.s);
  if (!ec) {
    if (core::to_valid_utf8(text.s) != text.s) return R::fail("file is not valid UTF-8");
    ssh_key raw = nullptr;
    // No pass phrase is ever given: an encrypted key fails here.
    if (ssh_pki_import_privkey_base64(text.s.c_str(), nullptr, refuse_passphrase, nullptr, &raw) !=
            SSH_OK ||
        raw == nullptr) {
      return R::fail("could not decode private key " + path.string() +
                     " (not an unencrypted OpenSSH, PEM or PuTTY key)");
    }
    return R::ok(HostKey{KeyPtr(raw), false});
  }
  if (ec != std::errc::no_such_file_or_directory) return R::fail(ec.message());

  // libssh draws the Ed25519 seed from OpenSSL's generator, which the OS source seeds.
  ssh_key raw = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    return R::fail("could not generate an Ed25519 key");
  }
  KeyPtr key(raw);
  WipedLibsshString priv;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &priv.p) != SSH_OK ||
      priv.p == nullptr) {
    return R::fail("could not encode the private key");
  }
  if (const auto wec = core::write_atomic(path, priv.p, 0600)) return R::fail(wec.message());

  // The public half is a convenience; failing to write it is not an error.
  if (auto line = public_key_line(key.get()); !line.empty()) {
    line += '\n';
    (void)core::write_atomic(pub_path, line, 0644);
  }
  return R::ok(HostKey{std::move(key), true});
}

}  // namespace kestro::server::ssh
