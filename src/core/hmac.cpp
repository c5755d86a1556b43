// HMAC-SHA256 through OpenSSL's one-shot HMAC().
#include "core/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace kestro::core {

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned len = 0;
  // A non-null buffer: HMAC() treats a null key pointer as "reuse the last key".
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  const std::uint8_t* res =
      HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  // Only a broken OpenSSL installation fails here; keys derived from nothing are worse.
  if (res == nullptr || len != out.size()) std::abort();
  return out;
}

}  // namespace kestro::core
