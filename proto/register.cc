/*
 * Joins the two lists of schema file names and checks them against protobuf's generated pool.
 * RegisterAll has the descriptors built first, since its lookups by name need every file present.
 */
#include "schema/register.h"

#include <google/protobuf/descriptor.h>

namespace hubwarden::schema {

std::vector<std::string_view> AllSchemaFiles() {
  std::vector<std::string_view> all(SchemaFiles());
  all.insert(all.end(), ServerSchemaFiles().begin(), ServerSchemaFiles().end());
  return all;
}

std::vector<std::string> RegisterAll() {
  BuildSchemaFiles();
  std::vector<std::string> missing;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (auto name : AllSchemaFiles()) {
    if (pool->FindFileByName(std::string(name)) == nullptr) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace hubwarden::schema
