// Every schema file in the generated pool matches its golden table, line for line, and
// every golden table has its schema file.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "schema/descriptor_dump.h"
#include "schema/register.h"
#include "support/temp_dir.h"

namespace hubwarden::schema {
namespace {

namespace fs = std::filesystem;
using hubwarden::testing::TempDir;
const fs::path kGolden = fs::path(HW_SOURCE_DIR) / "tests/schema/golden";

TEST(SchemaGolden, EveryFileIsRegistered) {
  EXPECT_TRUE(RegisterAll().empty());
  // The totals are fixed numbers, so adding or removing a schema file means changing them here
  // too.
  EXPECT_EQ(SchemaFiles().size(), 47u);
  EXPECT_EQ(ServerSchemaFiles().size(), 2u);
}

TEST(SchemaGolden, EveryFileMatchesItsGoldenTable) {
  // Runs before the lookups below, which return null for a file the generated pool doesn't know.
  AddSchemaFiles();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (auto name : AllSchemaFiles()) {
    SCOPED_TRACE(std::string(name));
    const auto* fd = pool->FindFileByName(std::string(name));
    ASSERT_NE(fd, nullptr);
    // Maps a schema name to its table: "a/b.proto" becomes "a/b.txt" under the golden directory.
    fs::path golden = kGolden / fs::path(std::string(name)).replace_extension(".txt");
    ASSERT_TRUE(fs::exists(golden)) << "no golden table " << golden;
    // Compares whole texts, so line order and the final newline count too.
    EXPECT_EQ(testing::DumpFile(*fd), TempDir::Read(golden));
  }
}

// Catches the opposite case, a table left behind after its schema file was removed or renamed.
TEST(SchemaGolden, EveryGoldenTableHasItsFile) {
  ASSERT_TRUE(fs::is_directory(kGolden)) << kGolden;
  auto all = AllSchemaFiles();
  std::set<std::string> files(all.begin(), all.end());
  for (const auto& e : fs::recursive_directory_iterator(kGolden)) {
    if (e.path().extension() != ".txt") continue;
    // Reverses the mapping of the test above: "a/b.txt" becomes "a/b.proto".
    auto rel = fs::relative(e.path(), kGolden).replace_extension(".proto").string();
    EXPECT_TRUE(files.count(rel)) << rel << " has a golden table but no schema file";
  }
}

}  // namespace
}  // namespace hubwarden::schema
