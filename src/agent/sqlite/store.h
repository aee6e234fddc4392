// Small helpers shared by the stores of the main database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/services.h"
#include "base/error.h"
#include "sqlite/db.h"

namespace hubwarden::agent::sqlite {

namespace db = hubwarden::sqlite;

// NULL for an empty text.
inline std::optional<std::string_view> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// A record that holds only its ID.
template <typename T>
Ref<T> WithID(int64_t id) {
  auto r = std::make_shared<T>();
  r->ID = id;
  return r;
}

}  // namespace hubwarden::agent::sqlite
