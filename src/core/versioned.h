// A store whose answers a reader may keep: its generation changes whenever an answer may
// have changed. Found on a store interface with a cross-cast (a store that is not
// Versioned keeps nothing).
#pragma once

#include <cstdint>

namespace hubwarden::core {

class Versioned {
 public:
  virtual ~Versioned() = default;
  // Taken before a read: while it is unchanged, what was read is still the answer (the
  // number changes once a change is visible to reads). 0 says that nothing is known, and
  // then nothing may be kept.
  virtual uint64_t Generation() const = 0;
  // Generation after a look at the data itself, for a reader that keeps an answer from one
  // call to the next: a change that reached the data by another way (another process
  // writing the file) counts too. It may cost a cheap read; by default it is Generation().
  virtual uint64_t CurrentGeneration() const { return Generation(); }
};

}  // namespace hubwarden::core
