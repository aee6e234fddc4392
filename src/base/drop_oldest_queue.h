// The queue of a worker thread that must never make its producers wait: at most
// `capacity` items (at least one), and a full queue makes room by dropping its oldest item
// (Push), or, for an owner that hands a refused item elsewhere, refuses the new one
// (TryPush). Drops are counted in all (Dropped) and by run: a run begins with the first
// drop and ends when the queue has emptied again, so that its owner logs a run once when it
// begins and once when the worker has caught up (with the run's count).
//
// Not synchronised: the owner keeps it under its own lock, beside the condition variables
// its worker waits on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace hubwarden {

template <typename T>
class DropOldestQueue {
 public:
  explicit DropOldestQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // Appends `value`, dropping the oldest item first when full. True when that drop began a
  // run of drops.
  bool Push(T value) {
    bool began = false;
    if (items_.size() >= capacity_) {
      items_.pop_front();
      ++dropped_;
      began = run_++ == 0;
    }
    items_.push_back(std::move(value));
    return began;
  }

  // Appends `value` unless the queue is full; a refusal is counted as a drop (outside any
  // run) and leaves `value` as it was.
  bool TryPush(T& value) {
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(value));
    return true;
  }

  // Removes and returns the oldest item; the queue is not empty.
  T Pop() {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  // Moves the oldest items, at most `n`, onto the end of `out`, in order; how many.
  size_t PopUpTo(size_t n, std::vector<T>& out) {
    n = std::min(n, items_.size());
    auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
    out.insert(out.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
    items_.erase(items_.begin(), end);
    return n;
  }

  // The oldest item; the queue is not empty.
  const T& Front() const { return items_.front(); }

  // Once the queue is empty after a run of drops: the run's count, and the run is over.
  // Otherwise 0.
  uint64_t CaughtUp() {
    if (!items_.empty() || run_ == 0) return 0;
    return std::exchange(run_, 0);
  }

  // Drops every item left (counted, outside any run); how many there were.
  size_t DropAll() {
    size_t n = items_.size();
    dropped_ += n;
    items_.clear();
    return n;
  }

  // Counts `n` items its owner took (Pop, PopUpTo) and then dropped, outside any run.
  void CountDropped(uint64_t n) { dropped_ += n; }

  bool Empty() const { return items_.empty(); }
  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return capacity_; }
  bool InRun() const { return run_ > 0; }
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t capacity_;
  std::deque<T> items_;
  uint64_t dropped_ = 0;
  uint64_t run_ = 0;  // drops of the current run
};

}  // namespace hubwarden
