// SSH keys: the host key (loaded, or generated and stored), administrator public keys
// from an authorized_keys file, and key comparison. libssh's key object stays opaque
// here so that headers outside src/server/ssh/ need not include libssh.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/result.h"

struct ssh_key_struct;  // libssh's ssh_key

namespace kestro::server::ssh {

struct KeyDeleter {
  void operator()(ssh_key_struct* key) const noexcept;
};
// Owns one libssh key (ssh_key_free on destruction).
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// A copy of a key (public and, if present, private half); null when libssh fails.
KeyPtr dup_key(const ssh_key_struct* key);

// One administrator key: the public key and the comment of its line.
struct PublicKey {
  KeyPtr key;
  std::string type;      // the key-type name, e.g. "ssh-ed25519"
  std::string comment;   // may be empty
  std::size_t line = 0;  // 1-based line of the file parse_admin_keys read; 0 otherwise
  // The line's options hold "cert-authority": the key signs certificates rather than
  // logging in itself.
  bool cert_authority = false;
};

// Parses one OpenSSH public-key line: key type, Base64 key, optional comment. The type
// name inside the decoded blob must equal the declared type and nothing may follow the
// blob. The error text comes from this parser (no line in it).
Result<PublicKey> parse_public_key_line(std::string_view line);

// Parses one authorized_keys entry: optional options (quoted values may hold blanks),
// then a public-key line.
Result<PublicKey> parse_authorized_key_line(std::string_view line);

// The administrator keys of an authorized_keys text, in file order, each with its line
// number, whatever its type (the caller decides which types can log in). Blank lines and
// "#" comments are skipped; a line that does not parse as an entry is searched token by
// token for a key-type word. Errors: "parse {line}: {error}" or "parse {line}: no key
// found" (the caller adds its own prefix).
Result<std::vector<PublicKey>> parse_admin_keys(std::string_view text);

// True when `offered` is one of `keys` (same type, same public key).
bool is_listed_key(const std::vector<PublicKey>& keys, const ssh_key_struct* offered);

// The host key at path: loaded when the file exists (no pass phrase is ever tried),
// otherwise a new Ed25519 key is generated and stored with mode 0600, with its public
// line at `pub_path` (a failure there is ignored). `generated` tells which happened.
// Errors are the bare decoder, file or encoder texts; the caller adds "host key: ".
struct HostKey {
  KeyPtr key;
  bool generated = false;
};
Result<HostKey> load_or_generate_host_key(const std::filesystem::path& path,
                                          const std::filesystem::path& pub_path);

// The OpenSSH public-key line of a key ("ssh-ed25519 AAAA..."), without a line end;
// empty on failure.
std::string public_key_line(const ssh_key_struct* key);

}  // namespace kestro::server::ssh
