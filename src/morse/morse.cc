/*
 * Keys a sentence of words, letters and marks by setting the line high for each mark's length. The
 * low time owed is kept in `gap` and slept just before the next mark, so none follows the last.
 */
#include "morse/morse.h"

namespace hubwarden::morse {

Error Operator::Signal(const Sentence& sentence) {
  int gap = 0;  // low units owed before the next mark
  for (size_t w = 0; w < sentence.size(); ++w) {
    // Inner indexes start at 0, so a word's first mark keeps the 7 instead of 3 or 1.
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

}  // namespace hubwarden::morse
