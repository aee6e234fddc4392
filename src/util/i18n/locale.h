// One loaded message catalogue. The program's catalogues are the nine files
// "messages_<tag>.properties" of the built-in file set (bg, de, en, es, fr, it, nl, pl, sv);
// a catalogue is read and parsed again on every load, nothing is cached.
//
//   auto en = i18n::LoadFS(i18n::Builtin(), "en");
//   en->Format("notification.macro.executed", {"Lights", "Home"});
//
// A placeholder whose index is negative or beyond the arguments stays as written; a `}`
// outside a placeholder is text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "util/i18n/fs.h"
#include "util/i18n/language.h"
#include "util/i18n/message_format.h"
#include "util/i18n/properties.h"

namespace hubwarden::i18n {

class Locale {
 public:
  Locale() = default;
  explicit Locale(Properties properties);

  std::optional<std::string_view> Get(std::string_view key) const;
  // In file order.
  std::vector<std::string> Keys() const;
  // The key's text filled with the arguments; "" for a missing key; "<key>: <error>" when
  // the text does not parse. Never fails.
  std::string Format(std::string_view key, const std::vector<std::string>& args) const;

 private:
  Properties properties_;
  std::unordered_map<std::string, size_t> index_;
};

// The catalogue "messages_" + the canonical tag + ".properties" of `fs`. Errors: the tag's
// parse error; "open: <cause>"; "read: <cause>"; the properties reader's error.
Result<Locale> LoadFS(const FS& fs, std::string_view language_tag);

}  // namespace hubwarden::i18n
