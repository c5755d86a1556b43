// Keeping exceptions out of libssh: its callbacks run inside C frames that cannot carry
// one, and a session left in the middle of a poll cannot be freed safely. The connection
// keeps what a callback threw and ends itself once libssh has returned.
#pragma once

#include <exception>
#include <utility>

namespace kestro::server::ssh {

// Runs a callback's body. If it throws, `failure` keeps the exception (the first one
// only: later ones follow from it) and libssh gets `refusal`.
template <typename R, typename Body>
R guard_callback(std::exception_ptr& failure, R refusal, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    if (!failure) failure = std::current_exception();
    return refusal;
  }
}

// The same for a callback that returns nothing.
template <typename Body>
void guard_callback(std::exception_ptr& failure, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace kestro::server::ssh
