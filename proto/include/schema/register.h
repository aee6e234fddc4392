// Schema registration: every generated file is linked in whole (see proto/CMakeLists.txt),
// but a file enters the generated pool only when first used (no work before main):
// through one of its messages, AddSchemaFiles(), BuildSchemaFiles() or RegisterAll(); one
// of those must run before anything looks a schema file, service or method up by name in
// the generated pool, and before any server (reflection included) starts.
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

// Adds every schema file (public and private) to the generated pool, once (later calls
// return at once). The pool's own lock does not cover this: the first call must not run
// while another thread first uses a schema message's descriptor or reflection. The
// daemon makes it when it starts, a gRPC server when it is made.
void AddSchemaFiles();

// Adds every schema file to the generated pool if it is not there yet and builds its
// descriptors and reflection; safe from any thread at any time (protobuf's own lock),
// but the built descriptors stay in memory: for code that needs them anyway.
void BuildSchemaFiles();

// BuildSchemaFiles(), then checks that every schema file is found by name in the generated
// pool. Returns the names that could not be found (empty on success). Safe to call more than
// once.
std::vector<std::string> RegisterAll();

}  // namespace hubwarden::schema
