// A per-thread pool in front of OpenSSL's random generator, for every RAND_bytes caller in
// the process. libssh draws a few bytes of padding for each packet it sends, and each
// draw through OpenSSL costs a getpid system call (its fork check) and a generator call of
// its own; the pool pays those once per few hundred packets.
#pragma once

namespace kestro::core {

// Routes RAND_bytes and RAND_priv_bytes through the pool. The pool is filled from OpenSSL's
// private generator, each byte handed out is wiped from it, and a forked child starts with
// an empty pool. Call before other threads start; later calls do nothing.
void install_random_pool();

}  // namespace kestro::core
