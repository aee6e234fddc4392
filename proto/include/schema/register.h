// Schema registration: every generated file is linked in whole (see proto/CMakeLists.txt);
// RegisterAll() builds each file's descriptor once so the pool is complete before any
// server (reflection included) starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hubwarden::schema {

// The names of the public API's schema files, e.g. "ostrelpb/switch.proto", sorted.
const std::vector<std::string_view>& SchemaFiles();

// The names of the gateway's private schema files (package serverpb, generated below
// agentpb/), e.g. "agentpb/user.proto", sorted.
const std::vector<std::string_view>& ServerSchemaFiles();

// SchemaFiles() followed by ServerSchemaFiles(): every file the local gRPC server's
// reflection serves.
std::vector<std::string_view> AllSchemaFiles();

// Builds the descriptor of every schema file (public and private) in the generated pool.
// Returns the names that could not be found (empty on success). Safe to call more than
// once.
std::vector<std::string> RegisterAll();

}  // namespace hubwarden::schema
