// Read-only sets of named files: the catalogues built into the program, and sets held in
// memory (tests).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hubwarden::i18n {

// "file does not exist".
extern const Error ErrNotExist;

// One opened file; closed when destroyed.
class File {
 public:
  virtual ~File() = default;
  virtual Result<std::string> ReadAll() = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  // ErrNotExist (wrapped as "open <name>: file does not exist") for a name it lacks.
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// Files by name, held in memory.
class MapFS : public FS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The nine catalogues compiled into the program ("messages_en.properties", ...).
const FS& Builtin();
// Their contents by file name (generated at build time).
const std::map<std::string, std::string_view, std::less<>>& BuiltinFiles();

}  // namespace hubwarden::i18n
