// Helpers for tests of the main database: a migrated database in a temporary directory,
// files loaded from SQL dumps with the sqlite3 command-line tool, small row counts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "services/store/migrations.h"
#include "support/assert_ok.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "util/sqlite/db.h"

namespace hubwarden::store::testing {

using hubwarden::sqlite::DB;
using hubwarden::sqlite::Row;

inline std::string TestData(const std::string& name) {
  return std::string(HW_SOURCE_DIR) + "/tests/services/store/testdata/" + name;
}

// Output of a shell command (the sqlite3 tool).
inline std::string Run(const std::string& cmd) { return hubwarden::testing::ShellStdout(cmd).text; }

// Makes `file` from the SQL dump `dump` of testdata with the sqlite3 tool.
inline void LoadDump(const std::string& dump, const std::string& file) {
  std::string cmd = "sqlite3 '" + file + "' < '" + TestData(dump) + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One integer from a query (-1 on error).
template <typename... A>
int64_t Int(DB& db, const std::string& sql, const A&... args) {
  int64_t n = -1;
  Error err = db.Query([&](Row& row) { return row.Scan(n); }, sql, args...);
  EXPECT_OK(err) << sql;
  return n;
}

// Every row of a query as one text per row, the columns joined by "|" (NULL as "NULL").
template <typename... A>
std::vector<std::string> Rows(DB& db, const std::string& sql, const A&... args) {
  std::vector<std::string> rows;
  Error err = db.Query(
      [&](Row& row) -> Error {
        std::string line;
        for (int i = 0; i < row.Columns(); ++i) {
          if (i) line += "|";
          std::optional<std::string> v;
          auto val = row.Column(i);
          Error e = val.kind == hubwarden::sqlite::Value::Kind::kNull
                        ? Error()
                        : hubwarden::sqlite::ScanInto(val, v.emplace());
          if (e) {
            return e;
          }
          line += v.value_or("NULL");
        }
        rows.push_back(line);
        return {};
      },
      sql, args...);
  EXPECT_OK(err) << sql;
  return rows;
}

// A migrated main database in a fresh temporary directory.
class MainDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.File("main.db"));
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    Error err = Migrate(*db_);
    ASSERT_OK(err);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_OK(db_->Close());
    }
  }
  hubwarden::testing::TempDir dir_{hubwarden::testing::TempDir::Backing::kMemory};
  std::shared_ptr<DB> db_;
};

}  // namespace hubwarden::store::testing
