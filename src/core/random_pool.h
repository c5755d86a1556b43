// A per-thread pool in front of OpenSSL's random generator, for every random draw in the
// process. libssh draws a few bytes of padding for each packet it sends, and each draw
// through OpenSSL costs a getpid system call (its fork check) and a generator call of its
// own; the pool pays those once per few hundred packets.
//
// Reach. The pool is installed as OpenSSL's process-wide RAND_METHOD, and OpenSSL 3.0
// consults that method ahead of its own generators for every RAND_bytes and
// RAND_priv_bytes call, with or without a library context. So it serves not only our own
// draws (core/random) and libssh's padding, but also OpenSSL's key generation for every
// caller: the host key, the key-exchange keys, ECDSA nonces, RSA blinding, and libcurl's
// TLS. The public and the private stream both come from OpenSSL's private generator, the
// stronger of the two, much as OpenSSH serves everything from one buffered arc4random.
// That is sound only while that generator is sound: a fault here is a fault in every key.
//
// Failure. When the private generator fails, the draw that needed a refill fails (RAND_bytes
// returns 0; part of the output may already be written and must not be used) and so does
// every later draw until a refill succeeds. Each caller then fails as it would without the
// pool: core/random aborts with "system random number generator failed", libssh ends the
// connection it was serving, OpenSSL's key generation returns an error (the key exchange
// fails), and libcurl's handshake fails (the exit-list download waits for the next refresh).
//
// Limits. RAND_METHOD and RAND_set_rand_method are deprecated since OpenSSL 3.0 and may go
// in a later major version; the FIPS provider ignores the hook and keeps drawing from its
// own generators, so under it the pool serves only the draws made outside the provider.
#pragma once

namespace kestro::core {

// Routes RAND_bytes and RAND_priv_bytes, for the whole process, through the pool. The pool
// is filled from OpenSSL's private generator, each byte handed out is wiped from it, a
// thread's pool is wiped when the thread ends, and a forked child starts with an empty
// pool. Call before other threads start; later calls do nothing.
void install_random_pool();

}  // namespace kestro::core
