#include "schema/register.h"

#include <google/protobuf/descriptor.h>

namespace hubwarden::schema {

std::vector<std::string> RegisterAll() {
  std::vector<std::string> missing;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (auto name : SchemaFiles()) {
    if (pool->FindFileByName(std::string(name)) == nullptr) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace hubwarden::schema
