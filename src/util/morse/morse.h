// Morse signalling on one output pin: a sentence of words of letters of marks, sent with
// fixed timing in whole time units.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace hubwarden::morse {

// Time units the pin stays high: 1 is a dot, 3 a dash.
using Mark = int;
using Letter = std::vector<Mark>;
using Word = std::vector<Letter>;
using Sentence = std::vector<Word>;

inline const Letter kDot{1};
inline const Letter kDash{3};
inline const Letter kV{1, 1, 1, 3};
inline const Letter kOne{1, 3, 3, 3, 3};
inline const Letter kTwo{1, 1, 3, 3, 3};

// What drives the pin (a board pin).
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  virtual Error SetHigh() = 0;
  virtual Error SetLow() = 0;
};

// Anything that shows a sentence once.
class Signaller {
 public:
  virtual ~Signaller() = default;
  virtual Error Signal(const Sentence& sentence) = 0;
};

class Operator : public Signaller {
 public:
  // `sleep` waits the given number of time units.
  using Sleep = std::function<void(int units)>;

  Operator(std::shared_ptr<Transmitter> tx, Sleep sleep)
      : tx_(std::move(tx)), sleep_(std::move(sleep)) {}

  // Each mark high for its units; 1 unit low between marks, 3 between letters, 7 between
  // words; nothing after the last mark. The first pin failure ends the signal.
  Error Signal(const Sentence& sentence) override;

 private:
  std::shared_ptr<Transmitter> tx_;
  Sleep sleep_;
};

// A unit sleep in real time on the monotonic clock, for the board's operator: within a
// sentence the waits keep to a grid of whole units.
Operator::Sleep RealSleep(std::chrono::nanoseconds unit);

}  // namespace hubwarden::morse
