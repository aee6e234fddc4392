// Small helpers shared by the stores of the main database.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "core/services.h"
#include "util/sqlite/db.h"

namespace hubwarden::store {

namespace db = hubwarden::sqlite;

// A store that holds nothing but the main database its statements run on (`using
// DBStore::DBStore;` gives it the constructor).
class DBStore {
 public:
  explicit DBStore(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

 protected:
  std::shared_ptr<db::DB> db_;
};

// NULL for an empty text.
inline std::optional<std::string_view> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// A record that holds only its ID.
template <typename T>
core::Ref<T> WithID(int64_t id) {
  auto r = std::make_shared<T>();
  r->ID = id;
  return r;
}

// Points in time are stored as whole seconds since the Unix epoch (the sub-second part
// dropped); the zero time is stored as its own second count, -62135596800.
inline int64_t Seconds(const Time& t) { return t.UnixSeconds(); }
// NULL for the zero time.
inline std::optional<int64_t> SecondsOrNull(const Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t.UnixSeconds();
}
// A stored second read back in UTC / in the process's local zone; NULL gives the zero time.
inline Time UTCSecond(const std::optional<int64_t>& s) { return s ? Time::Unix(*s) : Time(); }
inline Time LocalSecond(const std::optional<int64_t>& s) {
  return s ? Time::Unix(*s).Local() : Time();
}

// The last element of a list, or absent (the last row read wins).
template <typename T>
Result<core::Ref<T>> LastOf(Result<core::List<T>> list) {
  if (!list) return Fail(list.error());
  if (list->empty()) return core::Ref<T>();
  return list->back();
}

// The records read, each completed by `fill` (after the query: a row callback issues no
// statements on the connection it holds); the first failure instead.
template <typename T, typename Q>
Result<core::List<T>> Filled(std::type_identity_t<Q>& q, Result<core::List<T>> list,
                             Error (*fill)(Q&, T&)) {
  if (!list) return list;
  for (auto& r : *list) {
    if (Error e = fill(q, *r)) return Fail(e);
  }
  return list;
}
template <typename T, typename Q>
Result<core::Ref<T>> Filled(std::type_identity_t<Q>& q, Result<core::Ref<T>> ref,
                            Error (*fill)(Q&, T&)) {
  if (!ref || !*ref) return ref;
  if (Error e = fill(q, **ref)) return Fail(e);
  return ref;
}

// One table's records as its finders read them: "SELECT <Columns> FROM <Name> WHERE <where>",
// each row scanned by `Scan`, each record then completed by `Fill` when there is one (after
// the query, as Filled). The name, the columns and every condition are constant text.
template <typename T>
struct Table {
  const char* Name;
  const char* Columns;
  Error (*Scan)(db::Row&, T&);
  Error (*Fill)(db::DB&, T&) = nullptr;

  // The records for which `where` holds ("scene_id = ?"), in the order read.
  template <typename... A>
  Result<core::List<T>> Where(db::DB& database, std::string_view where, const A&... args) const {
    return Read(database, fmt::format("SELECT {} FROM {} WHERE {}", Columns, Name, where), args...);
  }
  // Every record of the table, in the order read.
  Result<core::List<T>> All(db::DB& database) const {
    return Read(database, fmt::format("SELECT {} FROM {}", Columns, Name));
  }
  // The record of that ID, absent when there is none.
  Result<core::Ref<T>> ByID(db::DB& database, int64_t id) const {
    return LastOf(Where(database, "id = ?", id));
  }

 private:
  template <typename... A>
  Result<core::List<T>> Read(db::DB& database, std::string_view sql, const A&... args) const {
    auto list = db::ReadRecords(database, Scan, sql, args...);
    if (Fill == nullptr) return list;
    return Filled(database, std::move(list), Fill);
  }
};

// Runs a lookup of several statements, `lookup(tx)` -> Result<T>, in one read
// transaction, so that all of them see the same state. Its result and errors come back
// unchanged.
template <typename F>
auto InOneRead(db::DB& db, F&& lookup) -> decltype(lookup(std::declval<db::Tx&>())) {
  std::optional<decltype(lookup(std::declval<db::Tx&>()))> out;
  Error err = db.Read([&](db::Tx& tx) -> Error {
    out.emplace(lookup(tx));
    return *out ? Error() : out->error();
  });
  if (!out || (err && *out)) return Fail(err);  // no connection, or a failed begin or commit
  return std::move(*out);
}

}  // namespace hubwarden::store
