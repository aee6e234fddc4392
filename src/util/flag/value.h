// The value behind one command-line option, in the shape of Go's flag.Value: Set parses
// the option's text (returning an error the parser reports with the option's name) and
// String gives the current value's text (used for defaults in usage).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden::flag {

class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // True for options that may stand alone ("-debug" means "-debug=true").
  virtual bool IsBoolFlag() const { return false; }
};

}  // namespace hubwarden::flag
