// The hub's ban table (address key -> end of ban) and its snapshots. The keys are split by
// range into a fixed number of buckets; a bucket never changes once built: a change
// builds a new one in its place, so a snapshot is a copy of the bucket pointers, taken in
// O(buckets) under the hub lock, and later changes never reach it. A bucket keeps all its
// keys in one buffer, so millions of bans are a few thousand allocations, not one each.
// Who may ban whom is admin.cpp's business, when a ban ends the sweep's and admission's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace kestro::chat {

struct Ban {
  std::string key;  // the AddressKey
  core::UtcTime end;
  friend bool operator==(const Ban&, const Ban&) = default;
};

// A ban as the table holds it: the key points into its bucket, valid while the table,
// snapshot or bucket it came from lives unchanged.
struct BanView {
  std::string_view key;
  core::UtcTime end;
};

class BanTable {
 public:
  // Bans of one key range, sorted by key, and the earliest end among them (so the sweep
  // passes over a bucket where nothing has ended). Its keys lie one after another in one
  // buffer; an entry says where.
  class Bucket {
   public:
    struct Entry {
      std::uint32_t offset = 0;
      std::uint32_t length = 0;
      core::UtcTime end{};
    };
    // `entries` in key order, each inside `keys`.
    Bucket(std::string keys, std::vector<Entry> entries);

    std::size_t size() const { return entries_.size(); }
    std::string_view key(std::size_t i) const {
      const Entry& e = entries_[i];
      return {keys_.data() + e.offset, e.length};
    }
    const core::UtcTime& end(std::size_t i) const { return entries_[i].end; }
    BanView operator[](std::size_t i) const { return {key(i), end(i)}; }
    core::UtcTime earliest() const { return earliest_; }

   private:
    std::string keys_;
    std::vector<Entry> entries_;
    core::UtcTime earliest_ = core::UtcTime::max();
  };
  using BucketPtr = std::shared_ptr<const Bucket>;

  // An address key is hex: split at "001" ... "fff", the buckets fill evenly.
  static constexpr std::size_t kBuckets = 4096;

  // Every ban of the table at one moment. Copying it copies kBuckets pointers; it may be
  // read on any thread without the hub lock.
  class Snapshot {
   public:
    std::size_t size() const { return size_; }
    // Calls f(BanView) for every ban, in ascending byte order of keys; the views live as
    // long as the snapshot.
    template <class F>
    void for_each(F&& f) const {
      for (const auto& b : buckets_)
        if (b)
          for (std::size_t i = 0; i < b->size(); ++i) f((*b)[i]);
    }

   private:
    friend class BanTable;
    std::vector<BucketPtr> buckets_;
    std::size_t size_ = 0;
  };

  BanTable();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The end of the key's ban, or null. The pointer lives until the next change.
  const core::UtcTime* find(std::string_view key) const;
  std::size_t count(std::string_view key) const { return find(key) ? 1 : 0; }
  // Like find; throws std::out_of_range for a key without a ban.
  core::UtcTime at(std::string_view key) const;

  // Each copies the one bucket the key falls in.
  void insert_or_assign(std::string_view key, core::UtcTime end);
  bool erase(std::string_view key);
  // Adds or replaces many bans at once; `bans` must be sorted by key, each key once. The
  // keys are copied.
  void insert_sorted(const std::vector<BanView>& bans);
  // Removes every ban whose end is at or before now; returns how many. Buckets whose
  // earliest end is later are not touched. The same as the three steps of a Sweep.
  std::size_t erase_ended(core::UtcTime now);
  void clear();

  // The first key, in key order, that begins with `prefix` and for which match(key) holds;
  // empty when there is none. Visits only the keys that begin with `prefix`.
  template <class Match>
  std::string first_with_prefix(std::string_view prefix, Match&& match) const {
    for (std::size_t b = bucket_of(prefix); b < kBuckets; ++b) {
      if (!buckets_[b]) continue;
      const Bucket& bucket = *buckets_[b];
      for (std::size_t i = lower_bound(bucket, prefix); i < bucket.size(); ++i) {
        const std::string_view key = bucket.key(i);
        if (!key.starts_with(prefix)) return {};
        if (match(key)) return std::string(key);
      }
    }
    return {};
  }

  Snapshot snapshot() const;

  // The removal of ended bans in three steps, so that the costly one, rebuilding the
  // buckets, needs no lock: start_sweep (under the lock) takes the buckets where a ban
  // ended, rebuild (anywhere) builds each without its ended bans, finish_sweep (under the
  // lock) puts in each rebuilt bucket whose slot still holds what the start took. A bucket
  // changed meanwhile is swept again in place. The buckets it replaced stay with the Sweep,
  // so they are freed wherever it is destroyed.
  class Sweep {
   public:
    bool empty() const { return parts_.empty(); }
    void rebuild();

   private:
    friend class BanTable;
    struct Part {
      std::size_t index = 0;
      BucketPtr old;    // never null
      BucketPtr fresh;  // null: nothing left
    };
    core::UtcTime now_{};
    std::vector<Part> parts_;
  };
  Sweep start_sweep(core::UtcTime now) const;
  // Returns how many bans it removed.
  std::size_t finish_sweep(const Sweep& sweep);

  // The bucket a key belongs to: how many split points are at or below it.
  static std::size_t bucket_of(std::string_view key);

 private:
  // The index of the first ban whose key is not below `key`.
  static std::size_t lower_bound(const Bucket& bucket, std::string_view key);
  // Puts a bucket in place (null when it has no ban) and keeps the count.
  void install(std::size_t b, BucketPtr bucket);

  std::vector<BucketPtr> buckets_;  // kBuckets entries; null for an empty bucket
  std::size_t size_ = 0;
};

}  // namespace kestro::chat
