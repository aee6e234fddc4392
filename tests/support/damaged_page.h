// Damage to a SQLite file as a worn flash block gives it, for the tests of the reports
// database's recovery: a page of a table (its root or a leaf in the middle, found through the
// schema table and the dbstat table) overwritten in the file, and what a connection of the
// test's own then reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace hubwarden::testing {

// One number a query on the file answers, on a connection of the test's own; -1 when it fails
// (a damaged file).
inline int64_t FileCount(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// SQLite's integrity check of the file: "ok" when it is whole.
inline std::string Integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
      out = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Where the damage goes: a table's root page or a leaf in the middle of it, or the first page
// (the schema table's root, whose b-tree header follows the file's 100-byte header).
enum class Page { kRoot, kMiddleLeaf, kSchema };

// The page's number, from the schema table or the dbstat table.
// (A table name of ours, spliced into the query: a test's constant.)
inline int64_t FindPage(const std::string& path, const std::string& table, Page page) {
  if (page == Page::kSchema) return 1;
  if (page == Page::kRoot) {
    return FileCount(path, "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'");
  }
  const std::string leaves_of = "FROM dbstat WHERE name = '" + table + "' AND pagetype = 'leaf'";
  const int64_t leaves = FileCount(path, "SELECT count(*) " + leaves_of);
  EXPECT_GE(leaves, 3);
  return FileCount(path, "SELECT pageno " + leaves_of + " ORDER BY pageno LIMIT 1 OFFSET " +
                             std::to_string(leaves / 2));
}

// Overwrites the first 8 bytes of the page's b-tree header in the file, as a worn block
// would.
inline void Damage(const std::string& path, int64_t page) {
  const int64_t size = FileCount(path, "PRAGMA page_size");
  ASSERT_GE(page, 1);
  ASSERT_GT(size, 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char bytes[8] = {'\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55'};
  ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, page == 1 ? 100 : (page - 1) * size), 8);
  ::close(fd);
}

}  // namespace hubwarden::testing
