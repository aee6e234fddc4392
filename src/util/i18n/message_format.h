// Texts with numbered placeholders: "{0} came back to {1}". Every "{" opens a placeholder
// that ends at the next "}" after it and holds a decimal integer (with an optional sign);
// there is no escape. A "}" outside a placeholder is plain text. Filling puts argument N
// (from 0) in place of {N}; a placeholder whose index is negative or beyond the arguments
// stays as it was written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hubwarden::i18n {

struct Field {
  size_t start = 0;  // offset of "{" in the text
  size_t end = 0;    // offset of "}" in the text
  int64_t index = 0;
};

class MessageFormat {
 public:
  MessageFormat() = default;
  MessageFormat(std::string text, std::vector<Field> fields)
      : text_(std::move(text)), fields_(std::move(fields)) {}
  const std::string& Text() const { return text_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // Never fails.
  Result<std::string> Format(const std::vector<std::string>& args) const;
  // The highest index used, -1 with no placeholder.
  int64_t MaxIndex() const;

 private:
  std::string text_;
  std::vector<Field> fields_;
};

// "invalid format starts at %d" (a "{" with no "}" after it, at that offset), or
// "invalid field index at %d: %v" (the offset just after the "{", and the number
// parser's error, which stays reachable as the cause).
Result<MessageFormat> Parse(std::string_view text);
// Parse, then Format.
Result<std::string> Format(std::string_view text, const std::vector<std::string>& args);

}  // namespace hubwarden::i18n
