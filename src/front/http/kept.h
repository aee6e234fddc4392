// Records read from a store that is core::Versioned, kept by key while the store's
// generation stays: a lookup at another generation finds nothing and drops what was kept.
// At most `max` records are kept (all dropped when full). A record is kept only under the
// generation taken before it was read, so a change during the read is never hidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace hubwarden::http {

template <typename K, typename V>
class Kept {
 public:
  explicit Kept(size_t max) : max_(max) {}

  // The record kept under `key` at `generation` (0: none is ever kept).
  std::optional<V> Find(uint64_t generation, const K& key) {
    if (generation == 0) return std::nullopt;
    MutexLock lk(mu_);
    Follow(generation);
    auto it = kept_.find(key);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps a record read after `generation` was taken.
  void Keep(uint64_t generation, const K& key, V value) {
    if (generation == 0) return;
    MutexLock lk(mu_);
    if (generation_ != generation) return;  // changed since: a later lookup reads again
    if (kept_.size() >= max_) kept_.clear();
    kept_.insert_or_assign(key, std::move(value));
  }
  void Forget(const K& key) {
    MutexLock lk(mu_);
    kept_.erase(key);
  }

 private:
  void Follow(uint64_t generation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (generation_ == generation) return;
    kept_.clear();
    generation_ = generation;
  }

  const size_t max_;
  Mutex mu_;
  uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<K, V> kept_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::http
