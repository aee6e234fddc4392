// Statements kept by the connection: what is reused, what stays private, what goes, and
// that a kept statement never changes a result, an error or a lock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "util/sqlite/db.h"

namespace hubwarden::sqlite {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *DB::Open(path_);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id integer NOT NULL PRIMARY KEY, s text)"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?, ?)", i, "v"));
  }
  void TearDown() override {
    if (other_ != nullptr) sqlite3_close(other_);
    EXPECT_OK(db_->Close());
  }

  // The statements the connection holds: text, times run, whether mid-way.
  struct Held {
    std::string sql;
    int runs = 0;
    bool busy = false;
    std::string expanded;
  };
  std::vector<Held> HeldStatements() {
    std::vector<Held> out;
    EXPECT_FALSE(db_->Use([&](sqlite3* conn) {
      for (sqlite3_stmt* s = sqlite3_next_stmt(conn, nullptr); s; s = sqlite3_next_stmt(conn, s)) {
        char* expanded = sqlite3_expanded_sql(s);
        out.push_back({sqlite3_sql(s), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0),
                       sqlite3_stmt_busy(s) != 0, expanded ? expanded : ""});
        sqlite3_free(expanded);
      }
      return Error();
    }));
    return out;
  }
  const Held* Find(const std::vector<Held>& held, const std::string& sql) {
    for (const auto& h : held) {
      if (h.sql == sql) return &h;
    }
    return nullptr;
  }
  std::vector<int64_t> IDs(Executor& ex, const std::string& sql, int64_t max_id) {
    std::vector<int64_t> ids;
    Error err = ex.Query(
        [&](Row& row) {
          int64_t id = 0;
          Error e = row.Scan(id);
          ids.push_back(id);
          return e;
        },
        sql, max_id);
    EXPECT_OK(err);
    return ids;
  }
  // A second connection to the same file, that waits for no lock.
  sqlite3* Other() {
    if (other_ == nullptr) {
      EXPECT_EQ(sqlite3_open(path_.c_str(), &other_), SQLITE_OK);
      sqlite3_extended_result_codes(other_, 1);
    }
    return other_;
  }
  int OtherExec(const char* sql) { return sqlite3_exec(Other(), sql, nullptr, nullptr, nullptr); }

  hubwarden::testing::TempDir dir_{hubwarden::testing::TempDir::Backing::kMemory};
  std::string path_ = dir_.File("cache.db");
  std::shared_ptr<DB> db_;
  sqlite3* other_ = nullptr;
};

const char kUpTo[] = "SELECT id FROM t WHERE id <= ? ORDER BY id";

TEST_F(StatementCacheTest, RepeatedTextRunsOneStatementAndKeepsNothingOfItsRun) {
  EXPECT_EQ(IDs(*db_, kUpTo, 1), (std::vector<int64_t>{1}));
  EXPECT_EQ(IDs(*db_, kUpTo, 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(IDs(*db_, kUpTo, 2), (std::vector<int64_t>{1, 2}));
  auto held = HeldStatements();
  const Held* h = Find(held, kUpTo);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->runs, 3);
  EXPECT_FALSE(h->busy);
  // Its argument is gone: nothing points into the caller's values any more.
  EXPECT_EQ(h->expanded, "SELECT id FROM t WHERE id <= NULL ORDER BY id");
  // And it holds no lock on the file: another connection can take it whole.
  EXPECT_EQ(OtherExec("BEGIN EXCLUSIVE"), SQLITE_OK) << sqlite3_errmsg(Other());
  EXPECT_EQ(OtherExec("COMMIT"), SQLITE_OK);
}

TEST_F(StatementCacheTest, NestedUseOfOneTextGetsASecondStatement) {
  std::vector<int64_t> outer;
  std::vector<std::vector<int64_t>> inner;
  Error err = db_->With([&](Tx& tx) {
    return tx.Query(
        [&](Row& row) {
          int64_t id = 0;
          if (Error e = row.Scan(id)) return e;
          outer.push_back(id);
          inner.push_back(IDs(tx, kUpTo, 3));
          return Error();
        },
        kUpTo, 3);
  });
  ASSERT_OK(err);
  EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(inner, std::vector<std::vector<int64_t>>(3, {1, 2, 3}));
  auto held = HeldStatements();
  int copies = 0;
  for (const auto& h : held) copies += h.sql == kUpTo;
  EXPECT_EQ(copies, 1);  // the second one was finalized with its use
}

TEST_F(StatementCacheTest, LeastRecentlyUsedTextsGoFirst) {
  auto text = [](size_t i) { return "SELECT " + std::to_string(i); };
  auto run = [&](size_t i) {
    EXPECT_OK(db_->Query([](Row&) { return Error(); }, text(i))) << text(i);
  };
  const size_t n = kStatementCacheCapacity + 5;
  for (size_t i = 0; i < n; ++i) run(i);
  run(5);  // the oldest survivor becomes the newest
  run(n);  // one more text pushes out the oldest left, 6
  auto held = HeldStatements();
  EXPECT_EQ(held.size(), kStatementCacheCapacity);
  for (size_t i = 0; i <= n; ++i) {
    bool kept = i == 5 || i > 6;
    EXPECT_EQ(Find(held, text(i)) != nullptr, kept) << text(i);
  }
}

TEST_F(StatementCacheTest, StatementFailingMidWayIsReusedFromTheStart) {
  struct Case {
    const char* name;
    const char* sql;
    std::function<Error(Row&)> fn;
    std::string message;
    int extended;  // -1: not an engine error
  };
  int calls = 0;
  const Case cases[] = {
      {"callback stops at the second row", kUpTo,
       [&](Row&) { return ++calls == 2 ? Error("stop here") : Error(); }, "stop here", -1},
      {"engine fails at the second row",
       // Only the second row reaches the smallest integer, whose absolute value overflows.
       "SELECT id, abs(1 - 9223372036854775807 - id) FROM t WHERE id <= ? ORDER BY id",
       [](Row&) { return Error(); }, "integer overflow", SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      calls = 0;
      Error err = db_->Query(c.fn, c.sql, 3);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.message);
      auto code = FindCode(err, CodeDomain::kSQLite);
      EXPECT_EQ(code ? code->extended : -1, c.extended);
      // Another connection can write: the failed run left no lock behind.
      EXPECT_EQ(OtherExec("BEGIN EXCLUSIVE"), SQLITE_OK) << sqlite3_errmsg(Other());
      EXPECT_EQ(OtherExec("COMMIT"), SQLITE_OK);
    }
    // The same text with rows that succeed runs from the first row again.
    std::vector<int64_t> ids;
    Error err = db_->Query(
        [&](Row& row) {
          ids.push_back(row.Column(0).integer);
          return Error();
        },
        c.sql, 1);
    EXPECT_OK(err);
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
  }
  // A write that breaks a key keeps its codes on every run; the text then still works.
  const char insert[] = "INSERT INTO t (id, s) VALUES (?, 'x')";
  for (int round = 0; round < 2; ++round) {
    auto r = db_->Exec(insert, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsUnique(r.error())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "UNIQUE constraint failed: t.id");
  }
  auto r = db_->Exec(insert, 4);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->LastInsertId, 4);
}

TEST_F(StatementCacheTest, SchemaChangesBetweenTwoUses) {
  const char select[] = "SELECT * FROM u";
  auto columns = [&]() -> Result<int> {
    int n = -1;
    Error err = db_->Query(
        [&](Row& row) {
          n = row.Columns();
          return Error();
        },
        select);
    if (err) return Fail(err);
    return n;
  };
  ASSERT_TRUE(db_->Exec("CREATE TABLE u (a)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO u VALUES (1)"));
  EXPECT_EQ(columns(), 1);
  ASSERT_TRUE(db_->Exec("ALTER TABLE u ADD COLUMN b"));  // through this connection
  EXPECT_EQ(columns(), 2);
  ASSERT_EQ(OtherExec("ALTER TABLE u ADD COLUMN c"), SQLITE_OK);  // through another
  EXPECT_EQ(columns(), 3);
  // A text that no longer compiles fails as a new statement of it would.
  ASSERT_EQ(OtherExec("DROP TABLE u"), SQLITE_OK);
  auto gone = columns();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "no such table: u");
  auto code = FindCode(gone.error(), CodeDomain::kSQLite);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->extended, SQLITE_ERROR);
  ASSERT_TRUE(db_->Exec("CREATE TABLE u (a)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO u VALUES (1)"));
  const char exec[] = "UPDATE u SET a = 2";
  ASSERT_TRUE(db_->Exec(exec));
  ASSERT_EQ(OtherExec("DROP TABLE u"), SQLITE_OK);
  auto r = db_->Exec(exec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "prepare: no such table: u");
  EXPECT_EQ(Find(HeldStatements(), exec), nullptr);
  ASSERT_TRUE(db_->Exec("CREATE TABLE u (a, b)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO u VALUES (1, 2)"));
  EXPECT_EQ(columns(), 2);
}

// The file descriptors of this process open on `path`.
int OpenDescriptors(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target == path) ++n;
  }
  return n;
}

TEST_F(StatementCacheTest, CloseFinalizesTheKeptStatementsAndReleasesTheFile) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IDs(*db_, kUpTo, 3).size(), 3u);
  ASSERT_OK(db_->With([](Tx& tx) { return ErrorOf(tx.Exec("DELETE FROM t WHERE id = 3")); }));
  ASSERT_FALSE(HeldStatements().empty());
  EXPECT_GT(OpenDescriptors(path_), 0);
  EXPECT_OK(db_->Close());
  // A connection left with statements would stay open as a zombie.
  EXPECT_EQ(OpenDescriptors(path_), 0);
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kClosed));
}

TEST_F(StatementCacheTest, ReadSeesOneStateAndPassesErrorsUnwrapped) {
  const char count[] = "SELECT count(*) FROM t";
  std::vector<int64_t> counts;
  int writer = SQLITE_OK;
  Error err = db_->Read([&](Tx& tx) -> Error {
    for (int i = 0; i < 2; ++i) {
      int64_t n = 0;
      if (Error e = tx.Query([&](Row& row) { return row.Scan(n); }, count)) return e;
      counts.push_back(n);
      if (i == 0) writer = OtherExec("INSERT INTO t (s) VALUES ('late')");
    }
    return {};
  });
  ASSERT_OK(err);
  EXPECT_EQ(writer, SQLITE_BUSY);  // the reader's state holds until it ends
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(OtherExec("INSERT INTO t (s) VALUES ('late')"), SQLITE_OK);
  Error own = db_->Read([](Tx&) { return Error("lookup failed"); });
  EXPECT_EQ(own.Message(), "lookup failed");
  ASSERT_OK(db_->Close());
  Error closed = db_->Read([](Tx&) { return Error(); });
  EXPECT_TRUE(Is(closed, kClosed));
  EXPECT_EQ(closed.Message(), kClosed.Message());
  db_ = *DB::Open(path_);  // for TearDown
}

}  // namespace
}  // namespace hubwarden::sqlite
