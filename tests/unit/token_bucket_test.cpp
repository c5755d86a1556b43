// The shared token bucket at exact instants: the refill, and each way of meeting the limit.
#include "core/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace kestro::core {
namespace {

using namespace std::chrono_literals;

const Instant t0{std::chrono::seconds(1000)};

// ---- take_or_wait: a debt becomes a wait ----

TEST(TokenBucket, ExampleOf20000BytesAtRate1000Capacity8000) {
  TokenBucket b(1000, 8000, t0);

  // First read: the full bucket, nothing owed.
  EXPECT_EQ(b.take_or_wait(8000, t0), std::nullopt);
  EXPECT_EQ(b.tokens(), 0);

  // Second read at once: delivered, but the debt of 8000 becomes an 8 s wait.
  auto wait = b.take_or_wait(8000, t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 8s);
  EXPECT_EQ(b.tokens(), 0);
  EXPECT_EQ(b.last_refill(), t0 + 8s);

  // Third read once the wait is over: nothing accrued during it, so 4000 is owed again.
  wait = b.take_or_wait(4000, t0 + 8s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 4s);
  EXPECT_EQ(b.last_refill(), t0 + 12s);
}

TEST(TokenBucket, RefillsWithTimeUpToCapacity) {
  TokenBucket b(1000, 8000, t0);
  EXPECT_EQ(b.take_or_wait(8000, t0), std::nullopt);
  EXPECT_EQ(b.take_or_wait(0, t0 + 2500ms), std::nullopt);
  EXPECT_DOUBLE_EQ(b.tokens(), 2500);
  EXPECT_EQ(b.take_or_wait(0, t0 + 100s), std::nullopt);
  EXPECT_DOUBLE_EQ(b.tokens(), 8000);
}

TEST(TokenBucket, ClockEarlierThanLastRefillRefillsNothing) {
  TokenBucket b(1000, 8000, t0);
  EXPECT_EQ(b.take_or_wait(8000, t0), std::nullopt);
  EXPECT_EQ(b.level(t0 - 5s), 0);
  EXPECT_EQ(b.take_or_wait(0, t0 - 5s), std::nullopt);
  EXPECT_EQ(b.tokens(), 0);
  EXPECT_EQ(b.last_refill(), t0 - 5s);
}

TEST(TokenBucket, TakingNothingRefillsAndChargesNothing) {
  TokenBucket b(1000, 8000, t0);
  EXPECT_EQ(b.take_or_wait(8000, t0), std::nullopt);
  EXPECT_EQ(b.take_or_wait(0, t0 + 1s), std::nullopt);
  EXPECT_DOUBLE_EQ(b.tokens(), 1000);
}

// ---- try_take: refuses at the limit and takes nothing ----

TEST(TokenBucket, TryTakeRefusesWithoutTakingButKeepsTheRefill) {
  TokenBucket b(1, 5, t0);
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(b.try_take(1, t0)) << k;
  EXPECT_FALSE(b.try_take(1, t0));
  EXPECT_EQ(b.tokens(), 0);
  EXPECT_FALSE(b.try_take(1, t0 + 500ms));  // half a token: still refused ...
  EXPECT_DOUBLE_EQ(b.tokens(), 0.5);        // ... but the half is kept
  EXPECT_EQ(b.last_refill(), t0 + 500ms);
  EXPECT_TRUE(b.try_take(1, t0 + 1s));  // exactly the cost passes
  EXPECT_EQ(b.tokens(), 0);
  EXPECT_FALSE(b.try_take(3, t0 + 3s));  // a larger cost needs all of it
  EXPECT_TRUE(b.try_take(3, t0 + 4s));
}

TEST(TokenBucket, RefillThatIsNotANumberGivesTheCapacity) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double rate;
    double capacity;
    bool nan_left;  // the capacity itself is not a number
  };
  const Case cases[] = {
      {"NaN rate", nan, 5, false},
      {"infinite rate times no time", inf, 5, false},
      {"NaN capacity", 1, nan, true},
  };
  for (const Case& c : cases) {
    TokenBucket b(c.rate, c.capacity, t0);
    b.try_take(1, t0);
    if (c.nan_left) {
      EXPECT_TRUE(std::isnan(b.level(t0))) << c.name;
    } else {
      EXPECT_EQ(b.level(t0), c.capacity) << c.name;
    }
  }
}

// ---- take_at_most: stops at empty, owes nothing ----

TEST(TokenBucket, TakeAtMostStopsAtEmpty) {
  TokenBucket b(2, 2, t0);
  b.take_at_most(1, t0);
  b.take_at_most(1, t0);
  EXPECT_EQ(b.tokens(), 0);
  b.take_at_most(1, t0 + 250ms);  // half a token there: taken, nothing owed
  EXPECT_EQ(b.tokens(), 0);
  EXPECT_EQ(b.last_refill(), t0 + 250ms);
  EXPECT_DOUBLE_EQ(b.level(t0 + 500ms), 0.5);
}

}  // namespace
}  // namespace kestro::core
