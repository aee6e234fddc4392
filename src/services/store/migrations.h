// The main database's schema: numbered migrations (Migrations), recorded in table
// _migration, and the indexes that no migration makes (EnsureIndexes).
//
// Files already in use carry the record of which migrations ran, so the list is fixed:
// every migration keeps its number and its statements, and a change to the schema is
// always a new migration with the next number.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/sqlite/db.h"

namespace hubwarden::store {

struct Migration {
  int64_t Version = 0;
  std::vector<std::string_view> Script;  // each exactly one statement, run in order
};

// The built-in list, versions 1 to 27 in ascending order.
std::span<const Migration> Migrations();

// Brings the database up to the last version of `migrations` (the built-in list by
// default). Each pending migration (version above the highest recorded one) runs in its
// own transaction together with its _migration row; a failure rolls that migration back,
// stops the walk and is returned as "apply migration N: ...". A database whose recorded
// version is above the list's last one is left as it is.
Error Migrate(hubwarden::sqlite::DB& db);
Error Migrate(hubwarden::sqlite::DB& db, std::span<const Migration> migrations);

// Indexes that no migration makes, so that the list above stays the one stored files
// record: each created when missing (CREATE INDEX IF NOT EXISTS) in one transaction, by
// Open after the migrations; the token table's hashed key columns, which every bearer
// request looks up, and the device tables' address columns, which every device report looks
// up (a device by node and endpoint, or by gateway). An older program ignores them.
Error EnsureIndexes(hubwarden::sqlite::DB& db);

}  // namespace hubwarden::store
