#include "util/morse/morse.h"

#include <memory>
#include <thread>

namespace hubwarden::morse {

Error Operator::Signal(const Sentence& sentence) {
  int gap = 0;  // low units owed before the next mark
  for (size_t w = 0; w < sentence.size(); ++w) {
    if (w > 0) gap = 7;
    for (size_t l = 0; l < sentence[w].size(); ++l) {
      if (l > 0) gap = 3;
      for (size_t m = 0; m < sentence[w][l].size(); ++m) {
        if (m > 0) gap = 1;
        if (gap > 0) sleep_(gap);
        gap = 0;
        if (Error err = tx_->SetHigh()) return err;
        sleep_(sentence[w][l][m]);
        if (Error err = tx_->SetLow()) return err;
      }
    }
  }
  return {};
}

Operator::Sleep RealSleep(std::chrono::nanoseconds unit) {
  // Sleeps run to deadlines on a grid, so an oversleep does not push every later edge. A
  // call well past the last deadline (a new sentence after a pause) starts a new grid.
  auto next = std::make_shared<std::chrono::steady_clock::time_point>();
  return [unit, next](int units) {
    auto now = std::chrono::steady_clock::now();
    if (now > *next + unit) *next = now;
    *next += unit * units;
    std::this_thread::sleep_until(*next);
  };
}

}  // namespace hubwarden::morse
