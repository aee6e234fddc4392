#include "util/sqlite/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/assert_ok.h"
#include "support/damaged_page.h"
#include "support/temp_dir.h"
#include "util/sqlite/db.h"

namespace hubwarden::sqlite {
namespace {

using hubwarden::testing::TempDir;

// A statement that meets a damaged page names the file once to OnDamagedFile, with the error,
// however many statements meet it after; a new function hears of it again.
TEST(DamagedFileTest, SaidOnceForEachFile) {
  TempDir dir{TempDir::Backing::kMemory};
  const std::string path = dir.File("home.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db);
    ASSERT_OK(ErrorOf((*db)->Exec("CREATE TABLE t (x TEXT)")));
    ASSERT_OK(ErrorOf((*db)->Exec("INSERT INTO t VALUES ('a')")));
    ASSERT_OK((*db)->Close());
  }
  hubwarden::testing::Damage(
      path, hubwarden::testing::FindPage(path, "t", hubwarden::testing::Page::kRoot));
  std::vector<std::string> said;
  OnDamagedFile([&](const std::string& file, const Error& cause) {
    EXPECT_TRUE(IsDamaged(cause)) << cause.Message();
    said.push_back(file);
  });
  auto db = DB::Open(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    int64_t n = 0;
    Error err = (*db)->Query([&](Row& row) { return row.Scan(n); }, "SELECT count(*) FROM t");
    EXPECT_TRUE(IsDamaged(err)) << err.Message();
  }
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(std::filesystem::weakly_canonical(said[0]), std::filesystem::weakly_canonical(path));
  OnDamagedFile([&](const std::string& file, const Error&) { said.push_back(file); });
  (void)(*db)->Query([](Row&) { return Error(); }, "SELECT x FROM t");
  EXPECT_EQ(said.size(), 2u);
  OnDamagedFile(nullptr);
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace hubwarden::sqlite
