// Every schema file in the pool has the numbers of messages, enumerations, services and
// methods listed for it in file_counts.tsv (nested types included), and the list covers
// the whole API: 47 files, 266 messages, 39 enumerations, 29 services, 82 methods.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "schema/register.h"

namespace hubwarden::schema {
namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// The members' order matters, because the expected totals are written as positional values such as
// Counts{266, 39, 29, 82}.
struct Counts {
  int messages = 0;
  int enums = 0;
  int services = 0;
  int methods = 0;
  bool operator==(const Counts&) const = default;
};

// googletest uses this operator to print both sides of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.messages << " messages, " << c.enums << " enums, " << c.services << " services, "
            << c.methods << " methods";
}

// A file that can't be opened gives an empty table, which the size check in TableCoversTheWholeApi
// reports.
std::map<std::string, Counts> ReadTable() {
  std::map<std::string, Counts> table;
  std::ifstream in(fs::path(HW_SOURCE_DIR) / "tests/schema/file_counts.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string name;
    Counts c;
    // Columns are separated by any white space. A number missing from a line leaves its count at
    // zero, and a repeated name replaces the earlier entry.
    ss >> name >> c.messages >> c.enums >> c.services >> c.methods;
    table[name] = c;
  }
  return table;
}

// Counts the message itself, its own enums and then its nested messages. A message holding one
// nested message with one enum adds two messages and one enum.
void CountMessage(const Descriptor& m, Counts& c) {
  ++c.messages;
  c.enums += m.enum_type_count();
  for (int i = 0; i < m.nested_type_count(); ++i) CountMessage(*m.nested_type(i), c);
}

Counts CountFile(const FileDescriptor& f) {
  Counts c;
  // Sets the top-level enums first; CountMessage then adds the nested ones to the same counter.
  c.enums = f.enum_type_count();
  for (int i = 0; i < f.message_type_count(); ++i) CountMessage(*f.message_type(i), c);
  c.services = f.service_count();
  for (int i = 0; i < f.service_count(); ++i) c.methods += f.service(i)->method_count();
  return c;
}

Counts Sum(const std::map<std::string, Counts>& table) {
  Counts t;
  for (const auto& [name, c] : table) {
    t.messages += c.messages;
    t.enums += c.enums;
    t.services += c.services;
    t.methods += c.methods;
  }
  return t;
}

// Checks the list against the fixed totals without looking at the pool, so an error in the list
// shows up by itself.
TEST(SchemaCounts, TableCoversTheWholeApi) {
  auto table = ReadTable();
  EXPECT_EQ(table.size(), 47u);
  EXPECT_EQ(Sum(table), (Counts{266, 39, 29, 82}));
}

TEST(SchemaCounts, EveryFileInThePoolHasItsListedCounts) {
  auto table = ReadTable();
  AddSchemaFiles();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::map<std::string, Counts> present;
  for (auto name : SchemaFiles()) {
    SCOPED_TRACE(std::string(name));
    auto it = table.find(std::string(name));
    // Stops at a file the list lacks, since the iterator is dereferenced below.
    ASSERT_NE(it, table.end()) << "schema file not in file_counts.tsv";
    const auto* fd = pool->FindFileByName(std::string(name));
    ASSERT_NE(fd, nullptr);
    Counts c = CountFile(*fd);
    EXPECT_EQ(c, it->second);
    present[std::string(name)] = c;
  }
  // Each name in present was found in the table, so equal sizes mean equal sets of files and the
  // total has to match. With fewer files the total would differ for that reason alone.
  if (present.size() == table.size()) {
    EXPECT_EQ(Sum(present), (Counts{266, 39, 29, 82}));
  }
}

}  // namespace
}  // namespace hubwarden::schema
