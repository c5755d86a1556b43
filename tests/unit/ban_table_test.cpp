#include "chat/ban_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::chat {
namespace {

using namespace std::chrono;

const core::UtcTime kT0 = core::UtcTime{} + hours(500000);

std::vector<Ban> all(const BanTable::Snapshot& s) {
  std::vector<Ban> out;
  s.for_each([&](const BanView& b) { out.push_back(Ban{std::string(b.key), b.end}); });
  return out;
}

std::string hex_key(unsigned i) {
  char k[32];
  std::snprintf(k, sizeof k, "%08x%016x", i * 2654435761u, i);
  return k;
}

TEST(BanTable, AddReplaceFindAndErase) {
  BanTable t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.find("aa"), nullptr);
  t.insert_or_assign("aa", kT0);
  t.insert_or_assign("bb", kT0 + 1s);
  t.insert_or_assign("aa", kT0 + 5s);  // replaces, whatever the end
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at("aa"), kT0 + 5s);
  EXPECT_EQ(t.count("bb"), 1u);
  EXPECT_THROW(t.at("cc"), std::out_of_range);
  EXPECT_FALSE(t.erase("cc"));
  EXPECT_TRUE(t.erase("aa"));
  EXPECT_EQ(t.find("aa"), nullptr);
  EXPECT_EQ(t.size(), 1u);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_TRUE(all(t.snapshot()).empty());
}

// The buckets are key ranges in order: a snapshot walks any keys in byte order, hex
// address keys and odd keys from a hand-edited file alike.
TEST(BanTable, SnapshotWalksKeysInByteOrder) {
  std::vector<std::string> keys = {"",     "0",        "000",      "0001", "001",   "00g",
                                   "1",    "fff",      "fffff",    "g",    "onion", "zz",
                                   "\x7f", "\xc3\xa9", "\xff\xff", "ABC",  "a\"b"};
  for (unsigned i = 0; i < 3000; ++i) keys.push_back(hex_key(i));
  BanTable t;
  for (const auto& k : keys) t.insert_or_assign(k, kT0);
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> walked;
  t.snapshot().for_each([&](const BanView& b) { walked.emplace_back(b.key); });
  EXPECT_EQ(walked, keys);
  EXPECT_EQ(t.snapshot().size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(t.count(k), 1u) << k;
}

TEST(BanTable, BucketsAreOrderedRanges) {
  EXPECT_EQ(BanTable::bucket_of(""), 0u);
  EXPECT_EQ(BanTable::bucket_of("000fffffffffffffffffffff"), 0u);
  EXPECT_EQ(BanTable::bucket_of("001"), 1u);
  EXPECT_EQ(BanTable::bucket_of("abc0123456789abcdef01234"), 0xabcu);
  EXPECT_EQ(BanTable::bucket_of("fffffffffffffffffffffffF"), BanTable::kBuckets - 1);
  EXPECT_EQ(BanTable::bucket_of("\xff"), BanTable::kBuckets - 1);
}

TEST(BanTable, SnapshotIsUntouchedByLaterChanges) {
  BanTable t;
  t.insert_or_assign("aa", kT0);
  t.insert_or_assign("ab", kT0);
  const auto snap = t.snapshot();
  t.insert_or_assign("aa", kT0 + 1h);  // same bucket as both
  t.erase("ab");
  t.insert_or_assign("ac", kT0);
  t.erase_ended(kT0);
  t.insert_sorted({{"ab", kT0 + 2h}, {"zz", kT0 + 2h}});
  EXPECT_EQ(all(snap), (std::vector<Ban>{{"aa", kT0}, {"ab", kT0}}));
  EXPECT_EQ(snap.size(), 2u);
  t.clear();
  EXPECT_EQ(all(snap).size(), 2u);
}

TEST(BanTable, InsertSortedMergesAndReplaces) {
  BanTable t;
  t.insert_or_assign("a1", kT0);
  t.insert_or_assign("a3", kT0);
  t.insert_or_assign("f0", kT0);
  t.insert_sorted({{"a0", kT0 + 1s}, {"a3", kT0 + 3s}, {"a4", kT0 + 4s}, {"zz", kT0 + 9s}});
  EXPECT_EQ(all(t.snapshot()), (std::vector<Ban>{{"a0", kT0 + 1s},
                                                 {"a1", kT0},
                                                 {"a3", kT0 + 3s},
                                                 {"a4", kT0 + 4s},
                                                 {"f0", kT0},
                                                 {"zz", kT0 + 9s}}));
  EXPECT_EQ(t.size(), 6u);
}

TEST(BanTable, EraseEndedRemovesEndsAtOrBeforeNow) {
  BanTable t;
  for (unsigned i = 0; i < 2000; ++i) t.insert_or_assign(hex_key(i), kT0 + seconds(i % 10));
  EXPECT_EQ(t.erase_ended(kT0 - 1s), 0u);
  EXPECT_EQ(t.erase_ended(kT0 + 2s), 600u);  // ends at +0, +1 and +2 s
  EXPECT_EQ(t.size(), 1400u);
  bool all_later = true;
  t.snapshot().for_each([&](const BanView& b) { all_later = all_later && b.end > kT0 + 2s; });
  EXPECT_TRUE(all_later);
  // A bucket's earliest end follows its bans: a replaced early ban no longer counts.
  t.insert_or_assign("aa", kT0 + 3s);
  t.insert_or_assign("aa", kT0 + 1h);
  EXPECT_EQ(t.erase_ended(kT0 + 3s), 200u);
  EXPECT_EQ(t.count("aa"), 1u);
  EXPECT_EQ(t.erase_ended(kT0 + 2h), 1201u);
  EXPECT_TRUE(t.empty());
}

// Between the start of a sweep and its finish the table may change: a changed bucket is
// swept again as it is then, an unchanged one takes its rebuilt copy, and the count holds.
TEST(BanTable, SweepInStepsKeepsChangesMadeMeanwhile) {
  BanTable t;
  t.insert_or_assign("abc0", kT0);       // ended; its bucket gains a ban meanwhile
  t.insert_or_assign("abc1", kT0 + 1h);  //
  t.insert_or_assign("bcd0", kT0);       // ended; its bucket loses its ended ban meanwhile
  t.insert_or_assign("bcd1", kT0 + 1h);
  t.insert_or_assign("cde0", kT0);  // ended; untouched
  t.insert_or_assign("def0", kT0);  // ended; its bucket is emptied meanwhile
  t.insert_or_assign("efa0", kT0 + 1h);

  BanTable::Sweep sweep = t.start_sweep(kT0);
  ASSERT_FALSE(sweep.empty());
  const BanTable::Snapshot before = t.snapshot();
  t.insert_or_assign("abc2", kT0 - 1s);  // ended already: the redo takes it too
  t.insert_or_assign("abc3", kT0 + 2h);
  t.erase("bcd0");
  t.erase("def0");
  sweep.rebuild();
  EXPECT_EQ(t.finish_sweep(sweep), 3u);  // abc0, abc2, cde0
  EXPECT_EQ(all(t.snapshot()),
            (std::vector<Ban>{
                {"abc1", kT0 + 1h}, {"abc3", kT0 + 2h}, {"bcd1", kT0 + 1h}, {"efa0", kT0 + 1h}}));
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(before.size(), 7u);  // a snapshot taken meanwhile still sees its table
  EXPECT_EQ(all(before).size(), 7u);
  EXPECT_EQ(t.erase_ended(kT0 + 1h), 3u);  // abc3 runs on

  BanTable none;
  EXPECT_TRUE(none.start_sweep(kT0).empty());
}

// A bucket keeps its keys packed in one buffer: keys of any length and bytes must come
// back whole, next to their neighbours, through every kind of change.
std::vector<std::string> odd_keys() {
  return {"",
          "a",
          std::string(100, 'b'),
          "0123456789abcdef01234567",
          "0123456789abcdef0123456",
          "0123456789abcdef012345678",
          std::string("a\0b", 3),
          "a\"\\\n\x01\x1f",
          "\x7f\xff",
          "\xc3\xa9t\xc3\xa9",
          std::string(300, 'a') + "z",
          "onion"};
}

TEST(BanTable, KeysOfAnyLengthAndBytesSurviveEveryChange) {
  std::vector<std::string> keys = odd_keys();
  BanTable t;
  // Even places end early, odd ones late; neighbours of each odd key share its bucket.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    t.insert_or_assign(keys[i], kT0 + hours(i % 2 == 0 ? 1 : 10));
    t.insert_or_assign(keys[i] + "~", kT0 + hours(10));
  }
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    ASSERT_NE(t.find(k), nullptr) << k;
    ASSERT_NE(t.find(k + "~"), nullptr) << k;
  }
  EXPECT_EQ(t.size(), 2 * keys.size());
  const auto before = t.snapshot();
  std::vector<Ban> expected = all(before);
  ASSERT_EQ(expected.size(), 2 * keys.size());
  EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end(),
                             [](const Ban& a, const Ban& b) { return a.key < b.key; }));

  // Erase every "~" neighbour, one at a time, then put them back in one sorted run.
  for (const auto& k : odd_keys()) EXPECT_TRUE(t.erase(k + "~")) << k;
  EXPECT_EQ(t.size(), keys.size());
  for (const auto& k : odd_keys()) EXPECT_EQ(t.find(k + "~"), nullptr) << k;
  std::vector<std::string> tilde;
  for (const auto& k : keys) tilde.push_back(k + "~");
  std::sort(tilde.begin(), tilde.end());
  std::vector<BanView> back;
  for (const auto& k : tilde) back.push_back({k, kT0 + hours(10)});
  t.insert_sorted(back);
  EXPECT_EQ(all(t.snapshot()), expected);

  // The sweep takes exactly the early ones; the snapshot from before keeps them all.
  const std::vector<std::string> unsorted = odd_keys();
  EXPECT_EQ(t.erase_ended(kT0 + hours(1)), (unsorted.size() + 1) / 2);
  for (std::size_t i = 0; i < unsorted.size(); ++i)
    EXPECT_EQ(t.count(unsorted[i]), i % 2 == 0 ? 0u : 1u) << unsorted[i];
  EXPECT_EQ(all(before), expected);
  for (const Ban& b : all(t.snapshot())) EXPECT_EQ(b.end, kT0 + hours(10)) << b.key;
}

TEST(BanTable, FirstWithPrefixVisitsOnlyKeysWithThePrefixInOrder) {
  BanTable t;
  for (const char* k : {"abcdef01bbbb", "abcdef01aaaa", "abcdef02aaaa", "abcdeg", "ab"})
    t.insert_or_assign(k, kT0);
  std::vector<std::string> seen;
  const auto any = [&](std::string_view k) {
    seen.emplace_back(k);
    return true;
  };
  EXPECT_EQ(t.first_with_prefix("abcdef01", any), "abcdef01aaaa");
  seen.clear();
  const auto none = [&](std::string_view k) {
    seen.emplace_back(k);
    return false;
  };
  EXPECT_EQ(t.first_with_prefix("abcdef", none), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"abcdef01aaaa", "abcdef01bbbb", "abcdef02aaaa"}));
  EXPECT_EQ(t.first_with_prefix("b", any), "");
  EXPECT_EQ(t.first_with_prefix("ab", [](std::string_view k) { return k == "abcdeg"; }), "abcdeg");
}

}  // namespace
}  // namespace kestro::chat
