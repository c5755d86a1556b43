// The ban table's buckets: lookup by binary search, every change a rebuilt bucket.
#include "chat/ban_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kestro::chat {

namespace {

// Split point j (1 .. kBuckets - 1) as its three lowercase hex digits.
std::array<char, 3> split_point(std::size_t j) {
  constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(j >> 8) & 0xf], kHex[(j >> 4) & 0xf], kHex[j & 0xf]};
}

// The first ban whose key is not below `key`.
template <class It>
It key_lower_bound(It first, It last, std::string_view key) {
  return std::lower_bound(first, last, key, [](const Ban& b, std::string_view k) {
    return std::string_view(b.key) < k;
  });
}

core::UtcTime earliest_of(const std::vector<Ban>& bans) {
  core::UtcTime e = core::UtcTime::max();
  for (const Ban& b : bans) e = std::min(e, b.end);
  return e;
}

// A bucket of bans, or null for none.
BanTable::BucketPtr make_bucket(std::vector<Ban> bans) {
  if (bans.empty()) return nullptr;
  auto fresh = std::make_shared<BanTable::Bucket>();
  fresh->earliest = earliest_of(bans);
  fresh->bans = std::move(bans);
  return fresh;
}

// The bans of a bucket that run after now.
std::vector<Ban> running_after(const BanTable::Bucket& bucket, core::UtcTime now) {
  const auto runs = [&](const Ban& x) { return x.end > now; };
  std::vector<Ban> kept;
  kept.reserve(
      static_cast<std::size_t>(std::count_if(bucket.bans.begin(), bucket.bans.end(), runs)));
  std::copy_if(bucket.bans.begin(), bucket.bans.end(), std::back_inserter(kept), runs);
  return kept;
}

std::size_t size_of(const BanTable::BucketPtr& b) { return b ? b->bans.size() : 0; }

}  // namespace

BanTable::BanTable() : buckets_(kBuckets) {}

std::size_t BanTable::bucket_of(std::string_view key) {
  // The split points are in ascending order, so the buckets are too: walking them in
  // order walks the keys in byte order, whatever the keys look like.
  std::size_t lo = 1, hi = kBuckets;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto s = split_point(mid);
    if (std::string_view(s.data(), s.size()) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

std::vector<Ban>::const_iterator BanTable::lower_bound(const std::vector<Ban>& bans,
                                                       std::string_view key) {
  return key_lower_bound(bans.begin(), bans.end(), key);
}

const core::UtcTime* BanTable::find(std::string_view key) const {
  const auto& bucket = buckets_[bucket_of(key)];
  if (!bucket) return nullptr;
  const auto it = lower_bound(bucket->bans, key);
  return it != bucket->bans.end() && it->key == key ? &it->end : nullptr;
}

core::UtcTime BanTable::at(std::string_view key) const {
  const core::UtcTime* end = find(key);
  if (!end) throw std::out_of_range("no ban for " + std::string(key));
  return *end;
}

void BanTable::replace(std::size_t b, std::vector<Ban> bans) {
  install(b, make_bucket(std::move(bans)));
}

void BanTable::install(std::size_t b, BucketPtr bucket) {
  auto& slot = buckets_[b];
  size_ -= size_of(slot);
  size_ += size_of(bucket);
  slot = std::move(bucket);
}

void BanTable::insert_or_assign(std::string_view key, core::UtcTime end) {
  const std::size_t b = bucket_of(key);
  std::vector<Ban> bans;
  if (buckets_[b]) bans = buckets_[b]->bans;
  auto it = key_lower_bound(bans.begin(), bans.end(), key);
  if (it != bans.end() && it->key == key) {
    it->end = end;
  } else {
    bans.insert(it, Ban{std::string(key), end});
  }
  replace(b, std::move(bans));
}

bool BanTable::erase(std::string_view key) {
  const std::size_t b = bucket_of(key);
  if (!buckets_[b]) return false;
  const auto& old = buckets_[b]->bans;
  const auto hit = lower_bound(old, key);
  if (hit == old.end() || hit->key != key) return false;
  std::vector<Ban> bans;
  bans.reserve(old.size() - 1);
  bans.insert(bans.end(), old.begin(), hit);
  bans.insert(bans.end(), std::next(hit), old.end());
  replace(b, std::move(bans));
  return true;
}

void BanTable::insert_sorted(std::vector<Ban> bans) {
  auto first = bans.begin();
  while (first != bans.end()) {
    // The run of new bans that share a bucket, merged with what the bucket holds; a new
    // ban replaces an old one of the same key.
    const std::size_t b = bucket_of(first->key);
    auto last =
        std::find_if(first, bans.end(), [&](const Ban& x) { return bucket_of(x.key) != b; });
    std::vector<Ban> merged;
    const std::vector<Ban> none;
    const auto& old = buckets_[b] ? buckets_[b]->bans : none;
    merged.reserve(old.size() + static_cast<std::size_t>(last - first));
    auto o = old.begin();
    for (auto n = first; n != last; ++n) {
      while (o != old.end() && o->key < n->key) merged.push_back(*o++);
      if (o != old.end() && o->key == n->key) ++o;
      merged.push_back(std::move(*n));
    }
    merged.insert(merged.end(), o, old.end());
    replace(b, std::move(merged));
    first = last;
  }
}

std::size_t BanTable::erase_ended(core::UtcTime now) {
  Sweep sweep = start_sweep(now);
  sweep.rebuild();
  return finish_sweep(sweep);
}

BanTable::Sweep BanTable::start_sweep(core::UtcTime now) const {
  Sweep s;
  s.now_ = now;
  for (std::size_t b = 0; b < kBuckets; ++b)
    if (buckets_[b] && buckets_[b]->earliest <= now) s.parts_.push_back({b, buckets_[b], nullptr});
  return s;
}

void BanTable::Sweep::rebuild() {
  for (Part& p : parts_) p.fresh = make_bucket(running_after(*p.old, now_));
}

std::size_t BanTable::finish_sweep(const Sweep& sweep) {
  std::size_t removed = 0;
  for (const Sweep::Part& p : sweep.parts_) {
    // The sweep holds the old bucket, so its address cannot come back for another one:
    // an equal pointer is the same, unchanged bucket.
    if (buckets_[p.index] == p.old) {
      removed += p.old->bans.size() - size_of(p.fresh);
      install(p.index, p.fresh);
      continue;
    }
    // Changed since the start (a ban added or lifted there): rare, so done here.
    const BucketPtr cur = buckets_[p.index];
    if (!cur || cur->earliest > sweep.now_) continue;
    std::vector<Ban> kept = running_after(*cur, sweep.now_);
    removed += cur->bans.size() - kept.size();
    replace(p.index, std::move(kept));
  }
  return removed;
}

void BanTable::clear() {
  for (auto& slot : buckets_) slot.reset();
  size_ = 0;
}

BanTable::Snapshot BanTable::snapshot() const {
  Snapshot s;
  s.buckets_ = buckets_;
  s.size_ = size_;
  return s;
}

}  // namespace kestro::chat
