// A readable, closable byte stream (a child's output, a followed log).
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace hubwarden {

// "EOF": the normal end of a stream of records (a status stream, a chunked log), as
// opposed to its failure. Recognised with Is().
extern const Error ErrEOF;

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Error Close() = 0;
};

}  // namespace hubwarden
