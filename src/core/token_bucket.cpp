/*
 * Every take refills first: refill stores level(now) and moves the last refill to now, so later
 * takes count time only from there.
 */
#include "core/token_bucket.h"

#include <cassert>
#include <chrono>
#include <cmath>

namespace kestro::core {

double TokenBucket::level(Instant now) const {
  const double elapsed =
      now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  // fmin drops a NaN operand: a refill that is not a number gives the capacity.
  return std::fmin(tokens_ + elapsed * rate_, capacity_);
}

double TokenBucket::refill(Instant now) {
  tokens_ = level(now);
  last_refill_ = now;
  return tokens_;
}

bool TokenBucket::try_take(double cost, Instant now) {
  const double t = refill(now);
  // Negated so a NaN cost is refused too.
  if (!(cost <= t)) return false;
  tokens_ = t - cost;
  return true;
}

std::optional<Duration> TokenBucket::take_or_wait(double n, Instant now) {
  assert(rate_ > 0);
  tokens_ = refill(now) - n;
  if (!(tokens_ < 0)) return std::nullopt;
  // 3 tokens owed at 2 a second wait 1.5 s; the last refill moves to the wait's end so nothing
  // accrues meanwhile.
  const auto wait =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
  tokens_ = 0;
  last_refill_ = now + wait;
  return wait;
}

void TokenBucket::take_at_most(double n, Instant now) { tokens_ = std::fmax(refill(now), n) - n; }

}  // namespace kestro::core
