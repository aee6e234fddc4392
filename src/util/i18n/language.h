// Language tags (BCP 47 shape): language, optional script, region, variants, extensions
// and private use, separated by "-" (or "_"). The canonical text writes the language,
// variants and extensions in lower case, the script with a capital first letter and the
// region in upper case: "EN" is "en", "en_gb" is "en-GB", "sr-latn-rs" is "sr-Latn-RS".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden::i18n {

// "language: tag is not well-formed".
extern const Error ErrMalformedTag;

struct Tag {
  std::string text;  // canonical
  const std::string& String() const { return text; }
};

// ErrMalformedTag (wrapped with the quoted input) for anything else.
Result<Tag> ParseTag(std::string_view text);

}  // namespace hubwarden::i18n
