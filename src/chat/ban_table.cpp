// The ban table's buckets: lookup by binary search, every change a rebuilt bucket.
#include "chat/ban_table.h"

#include <algorithm>
#include <array>
#include <limits>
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

// Builds a bucket key by key, in key order: one buffer for the keys, one for the entries.
class BucketBuilder {
 public:
  void reserve(std::size_t bans, std::size_t chars) {
    entries_.reserve(bans);
    keys_.reserve(chars);
  }
  void add(std::string_view key, core::UtcTime end) {
    // Offsets are 32 bits to keep an entry small; a bucket's keys never come near that.
    if (key.size() > kMaxChars - keys_.size())
      throw std::length_error("ban table: keys of one bucket exceed 4 GiB");
    entries_.push_back(
        {static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), end});
    keys_.append(key);
  }
  void add(const BanTable::Bucket& from, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) add(from.key(i), from.end(i));
  }
  // Null for a bucket without bans.
  BanTable::BucketPtr finish() && {
    if (entries_.empty()) return nullptr;
    return std::make_shared<const BanTable::Bucket>(std::move(keys_), std::move(entries_));
  }

 private:
  static constexpr std::size_t kMaxChars = std::numeric_limits<std::uint32_t>::max();
  std::string keys_;
  std::vector<BanTable::Bucket::Entry> entries_;
};

std::size_t chars_of(const BanTable::Bucket& b, std::size_t first, std::size_t last) {
  std::size_t n = 0;
  for (std::size_t i = first; i < last; ++i) n += b.key(i).size();
  return n;
}

// The bans of a bucket that run after now, as a bucket (null: none).
BanTable::BucketPtr running_after(const BanTable::Bucket& bucket, core::UtcTime now) {
  std::size_t bans = 0, chars = 0;
  for (std::size_t i = 0; i < bucket.size(); ++i)
    if (bucket.end(i) > now) {
      ++bans;
      chars += bucket.key(i).size();
    }
  BucketBuilder out;
  out.reserve(bans, chars);
  for (std::size_t i = 0; i < bucket.size(); ++i)
    if (bucket.end(i) > now) out.add(bucket.key(i), bucket.end(i));
  return std::move(out).finish();
}

std::size_t size_of(const BanTable::BucketPtr& b) { return b ? b->size() : 0; }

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

BanTable::Bucket::Bucket(std::string keys, std::vector<Entry> entries)
    : keys_(std::move(keys)), entries_(std::move(entries)) {
  for (const Entry& e : entries_) earliest_ = std::min(earliest_, e.end);
}

std::size_t BanTable::lower_bound(const Bucket& bucket, std::string_view key) {
  std::size_t lo = 0, hi = bucket.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (bucket.key(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const core::UtcTime* BanTable::find(std::string_view key) const {
  const auto& bucket = buckets_[bucket_of(key)];
  if (!bucket) return nullptr;
  const std::size_t i = lower_bound(*bucket, key);
  if (i == bucket->size() || bucket->key(i) != key) return nullptr;
  return &bucket->end(i);
}

core::UtcTime BanTable::at(std::string_view key) const {
  const core::UtcTime* end = find(key);
  if (!end) throw std::out_of_range("no ban for " + std::string(key));
  return *end;
}

void BanTable::install(std::size_t b, BucketPtr bucket) {
  auto& slot = buckets_[b];
  size_ -= size_of(slot);
  size_ += size_of(bucket);
  slot = std::move(bucket);
}

void BanTable::insert_or_assign(std::string_view key, core::UtcTime end) {
  const std::size_t b = bucket_of(key);
  BucketBuilder out;
  if (!buckets_[b]) {
    out.add(key, end);
    install(b, std::move(out).finish());
    return;
  }
  const Bucket& old = *buckets_[b];
  const std::size_t at = lower_bound(old, key);
  const bool replaces = at < old.size() && old.key(at) == key;
  const std::size_t rest = replaces ? at + 1 : at;
  out.reserve(old.size() + (replaces ? 0 : 1), chars_of(old, 0, old.size()) + key.size());
  out.add(old, 0, at);
  out.add(key, end);
  out.add(old, rest, old.size());
  install(b, std::move(out).finish());
}

bool BanTable::erase(std::string_view key) {
  const std::size_t b = bucket_of(key);
  if (!buckets_[b]) return false;
  const Bucket& old = *buckets_[b];
  const std::size_t hit = lower_bound(old, key);
  if (hit == old.size() || old.key(hit) != key) return false;
  BucketBuilder out;
  out.reserve(old.size() - 1, chars_of(old, 0, old.size()) - key.size());
  out.add(old, 0, hit);
  out.add(old, hit + 1, old.size());
  install(b, std::move(out).finish());
  return true;
}

void BanTable::insert_sorted(const std::vector<BanView>& bans) {
  auto first = bans.begin();
  while (first != bans.end()) {
    // The run of new bans that share a bucket, merged with what the bucket holds; a new
    // ban replaces an old one of the same key.
    const std::size_t b = bucket_of(first->key);
    std::size_t chars = 0;
    auto last = first;
    for (; last != bans.end() && bucket_of(last->key) == b; ++last) chars += last->key.size();
    BucketBuilder out;
    const Bucket* old = buckets_[b].get();
    const std::size_t old_size = old ? old->size() : 0;
    out.reserve(old_size + static_cast<std::size_t>(last - first),
                chars + (old ? chars_of(*old, 0, old_size) : 0));
    std::size_t o = 0;
    for (auto n = first; n != last; ++n) {
      while (o < old_size && old->key(o) < n->key) {
        out.add(old->key(o), old->end(o));
        ++o;
      }
      if (o < old_size && old->key(o) == n->key) ++o;
      out.add(n->key, n->end);
    }
    if (old) out.add(*old, o, old_size);
    install(b, std::move(out).finish());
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
    if (buckets_[b] && buckets_[b]->earliest() <= now)
      s.parts_.push_back({b, buckets_[b], nullptr});
  return s;
}

void BanTable::Sweep::rebuild() {
  for (Part& p : parts_) p.fresh = running_after(*p.old, now_);
}

std::size_t BanTable::finish_sweep(const Sweep& sweep) {
  std::size_t removed = 0;
  for (const Sweep::Part& p : sweep.parts_) {
    // The sweep holds the old bucket, so its address cannot come back for another one:
    // an equal pointer is the same, unchanged bucket.
    if (buckets_[p.index] == p.old) {
      removed += p.old->size() - size_of(p.fresh);
      install(p.index, p.fresh);
      continue;
    }
    // Changed since the start (a ban added or lifted there): rare, so done here.
    const BucketPtr cur = buckets_[p.index];
    if (!cur || cur->earliest() > sweep.now_) continue;
    BucketPtr kept = running_after(*cur, sweep.now_);
    removed += cur->size() - size_of(kept);
    install(p.index, std::move(kept));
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
