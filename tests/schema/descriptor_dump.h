// A line-per-item text form of a schema file's descriptor, compared against the golden
// tables under tests/schema/golden/ (one .txt per schema file, same relative path).
//
// Line forms (fields separated by one space; empty values written as "-"):
//   file <name> package=<pkg> syntax=<syntax>
//   import <file>                                     (in declaration order)
//   option java_package=<v>
//   option java_multiple_files=<true|false>
//   message <full.name>                               (nested: ostrelpb.Outer.Inner)
//   field <message> <number> <name> <type> <label> <type_name|-> <oneof|->
//   reserved <message> <start>-<end>                  (inclusive range)
//   enum <full.name>
//   value <enum> <number> <name>
//   service <full.name>
//   method <service> <name> <input> <output> <unary|server_stream|client_stream|bidi_stream>
// type is the descriptor's lower-case type name (int32, message, enum, string, ...); label
// is optional or repeated; type_name is the full name without the leading dot.
#pragma once

#include <string>

namespace google::protobuf {
class FileDescriptor;
}

namespace hubwarden::schema::testing {

std::string DumpFile(const google::protobuf::FileDescriptor& file);

}  // namespace hubwarden::schema::testing
