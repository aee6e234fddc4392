// A reader of .properties files in UTF-8: "key=value" lines, "#" and "!" comments, the
// separators "=", ":" or white space, continuation lines (a line ending in an odd number of
// backslashes joins the next, whose leading white space is dropped) and the escapes \t \n
// \r \f \uXXXX (surrogate pairs joined); a backslash before any other character stands for
// that character. A key given twice keeps its first place and its last value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hubwarden::i18n {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Errors: "properties: invalid UTF-8 on line %d", "properties: malformed \uxxxx encoding
// on line %d" (lines counted from 1).
Result<Properties> ParseProperties(std::string_view text);

}  // namespace hubwarden::i18n
