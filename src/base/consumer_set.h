// A concurrent set of registered consumers for synchronous delivery (the buses).
//
// Register and unregister copy the set under a mutex and publish the new copy; a delivery
// takes the current copy and walks it with no lock held, so a consumer may register,
// unregister or deliver again (nested) from inside its own call without deadlock. A
// consumer removed while a delivery is under way is skipped from then on where that
// delivery has not reached it yet; one added meanwhile may or may not be called.
// Consumers are keyed by identity: registering the same one twice keeps one entry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"

namespace hubwarden {

template <typename C>
class ConsumerSet {
 public:
  // Adds `c`; false when it was already there.
  bool Add(const std::shared_ptr<C>& c) {
    MutexLock lock(mu_);
    for (const auto& e : *entries_) {
      if (e->consumer.get() == c.get()) return false;
    }
    auto next = std::make_shared<Entries>(*entries_);
    next->push_back(std::make_shared<Entry>(c));
    entries_ = std::move(next);
    return true;
  }

  // Removes the consumer with this identity; false when it was not there.
  bool Remove(const C* c) {
    MutexLock lock(mu_);
    auto next = std::make_shared<Entries>();
    bool found = false;
    for (const auto& e : *entries_) {
      if (e->consumer.get() == c) {
        e->active.store(false, std::memory_order_release);
        found = true;
      } else {
        next->push_back(e);
      }
    }
    if (found) entries_ = std::move(next);
    return found;
  }

  // Calls fn(consumer) for each consumer while keep_going() holds before each call.
  template <typename Fn, typename Keep>
  void ForEach(Fn&& fn, Keep&& keep_going) const {
    std::shared_ptr<const Entries> snapshot;
    {
      MutexLock lock(mu_);
      snapshot = entries_;
    }
    for (const auto& e : *snapshot) {
      if (!keep_going()) return;
      if (!e->active.load(std::memory_order_acquire)) continue;
      fn(*e->consumer);
    }
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return entries_->size();
  }

 private:
  struct Entry {
    explicit Entry(std::shared_ptr<C> c) : consumer(std::move(c)) {}
    std::shared_ptr<C> consumer;
    std::atomic<bool> active{true};
  };
  using Entries = std::vector<std::shared_ptr<Entry>>;
  mutable Mutex mu_;
  std::shared_ptr<const Entries> entries_ ABSL_GUARDED_BY(mu_) = std::make_shared<const Entries>();
};

}  // namespace hubwarden
