/*
 * Serves named texts from memory through one file type, whether they come from the compiled-in
 * table or a caller's map. A lookup miss in either gives the same wrapped error.
 */
#include "util/i18n/fs.h"

#include <fmt/format.h>

namespace hubwarden::i18n {

const Error ErrNotExist = Error::Sentinel("file does not exist");

namespace {

// Holds a view, not a copy: a file opened from a MapFS must not outlive that map's entry.
class TextFile final : public File {
 public:
  explicit TextFile(std::string_view text) : text_(text) {}
  Result<std::string> ReadAll() override { return std::string(text_); }

 private:
  std::string_view text_;
};

Error NotExist(std::string_view name) {
  // Keeps ErrNotExist as the cause, so callers can test for it despite the added name.
  return Error::WithCause(fmt::format("open {}: {}", name, ErrNotExist.Message()), ErrNotExist);
}

class BuiltinFS final : public FS {
 public:
  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    const auto& files = BuiltinFiles();
    auto it = files.find(name);
    if (it == files.end()) return Fail(NotExist(name));
    return std::make_unique<TextFile>(it->second);
  }
};

}  // namespace

Result<std::unique_ptr<File>> MapFS::Open(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return Fail(NotExist(name));
  return std::make_unique<TextFile>(it->second);
}

const FS& Builtin() {
  static const BuiltinFS kFS;
  return kFS;
}

}  // namespace hubwarden::i18n
