// The pool is an OpenSSL RAND_METHOD: the engine-era hook that OpenSSL 3 still honours
// ahead of its own generators. Deprecated, hence the suppression; the pool itself is
// filled through the current EVP_RAND interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/random_pool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace kestro::core {
namespace {

struct Pool {
  std::array<unsigned char, 4096> bytes;
  std::size_t left = 0;  // the unused bytes are the last `left` of `bytes`

  ~Pool() { empty(); }
  void empty() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    left = 0;
  }
};

thread_local Pool pool;

bool refill() {
  EVP_RAND_CTX* drbg = RAND_get0_private(nullptr);
  if (drbg == nullptr ||
      EVP_RAND_generate(drbg, pool.bytes.data(), pool.bytes.size(), 0, 0, nullptr, 0) != 1)
    return false;
  pool.left = pool.bytes.size();
  return true;
}

int pooled_bytes(unsigned char* out, int num) {
  if (num < 0) return 0;
  auto wanted = static_cast<std::size_t>(num);
  while (wanted > 0) {
    if (pool.left == 0 && !refill()) return 0;
    const std::size_t n = std::min(wanted, pool.left);
    unsigned char* from = pool.bytes.data() + (pool.bytes.size() - pool.left);
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);  // handed out once, never again
    pool.left -= n;
    out += n;
    wanted -= n;
  }
  return 1;
}

// A child must not hand out what its parent's pool still holds. Only the forking thread
// goes on in the child, so its pool is the only one to empty.
void empty_after_fork() { pool.empty(); }

RAND_METHOD method;

}  // namespace

void install_random_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    method = *RAND_OpenSSL();  // seeding and status stay OpenSSL's own
    method.bytes = pooled_bytes;
    method.pseudorand = pooled_bytes;
    pthread_atfork(nullptr, nullptr, empty_after_fork);
    RAND_set_rand_method(&method);
  });
}

}  // namespace kestro::core
