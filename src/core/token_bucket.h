// The token bucket shared by the connection's read throttle, the bot send pacer and the
// hub's flood rule: fractional tokens, refilled continuously from the elapsed time. Only
// what happens at the limit differs between them, so each takes through its own method.
#pragma once

#include <optional>

#include "core/clock.h"

namespace kestro::core {

// `rate` tokens a second up to `capacity`; starts full at `start`. A refill counts the
// seconds since the last refill (none when `now` is earlier) and caps the result at the
// capacity; a refill that is not a number gives the capacity. Every take refills first and
// moves the last refill to `now`.
class TokenBucket {
 public:
  TokenBucket(double rate, double capacity, Instant start)
      : rate_(rate), capacity_(capacity), tokens_(capacity), last_refill_(start) {}

  double rate() const { return rate_; }
  double capacity() const { return capacity_; }
  // As of the last refill.
  double tokens() const { return tokens_; }
  Instant last_refill() const { return last_refill_; }

  // The tokens at `now`, taking none.
  double level(Instant now) const;

  // Refuses at the limit: takes `cost` only when that many are there. The refill is kept
  // either way. (The flood rule.)
  bool try_take(double cost, Instant now);

  // Never refuses: takes `n` even past empty, and a debt becomes the returned wait during
  // which nothing accrues; the bucket is then empty as of the end of the wait. Needs a
  // rate above zero. (The read throttle.)
  std::optional<Duration> take_or_wait(double n, Instant now);

  // Never refuses and never owes: takes `n`, stopping at empty. (The send pacer, which
  // asks only when a token is there.)
  void take_at_most(double n, Instant now);

 private:
  double refill(Instant now);

  double rate_;
  double capacity_;
  double tokens_;
  Instant last_refill_;
};

}  // namespace kestro::core
