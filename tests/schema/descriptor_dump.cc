/*
 * Turns a protobuf file descriptor into plain text, one line per item, so that a schema can be
 * compared as a string. DumpFile writes the file's own lines first, then enums, messages and
 * services, and returns the whole text. The helpers append to the same stream, and DumpMessage
 * calls itself for nested messages. Items come out in descriptor order, so moving a declaration
 * changes the text even when the wire format stays the same.
 */
#include "schema/descriptor_dump.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <sstream>

namespace hubwarden::schema::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// The placeholder keeps the number of columns constant, so an empty value can't shift the ones
// after it.
std::string Dash(const std::string& s) { return s.empty() ? "-" : s; }

void DumpEnum(const EnumDescriptor& e, std::ostringstream& out) {
  out << "enum " << e.full_name() << "\n";
  for (int i = 0; i < e.value_count(); ++i) {
    out << "value " << e.full_name() << " " << e.value(i)->number() << " " << e.value(i)->name()
        << "\n";
  }
}

void DumpMessage(const Descriptor& m, std::ostringstream& out) {
  out << "message " << m.full_name() << "\n";
  for (int i = 0; i < m.field_count(); ++i) {
    const FieldDescriptor& f = *m.field(i);
    std::string type_name;
    // Both accessors return null for a scalar field, which leaves the name empty and prints "-".
    // For a message or enum field exactly one of them is set.
    if (f.message_type()) type_name = f.message_type()->full_name();
    if (f.enum_type()) type_name = f.enum_type()->full_name();
    // A proto3 optional field sits in a synthetic oneof; this accessor ignores those, so such a
    // field prints "-".
    const auto* oneof = f.real_containing_oneof();
    out << "field " << m.full_name() << " " << f.number() << " " << f.name() << " " << f.type_name()
        << " " << (f.is_repeated() ? "repeated" : "optional") << " " << Dash(type_name) << " "
        << (oneof ? oneof->name() : "-") << "\n";
  }
  for (int i = 0; i < m.reserved_range_count(); ++i) {
    const auto* r = m.reserved_range(i);
    // The descriptor's end is exclusive: "reserved 4" is stored as 4 to 5 and prints as 4-4.
    out << "reserved " << m.full_name() << " " << r->start << "-" << (r->end - 1) << "\n";
  }
  for (int i = 0; i < m.enum_type_count(); ++i) DumpEnum(*m.enum_type(i), out);
  // Goes to any depth, and includes the entry message that protobuf generates for a map field.
  for (int i = 0; i < m.nested_type_count(); ++i) DumpMessage(*m.nested_type(i), out);
}

}  // namespace

std::string DumpFile(const google::protobuf::FileDescriptor& file) {
  std::ostringstream out;
  out << "file " << file.name() << " package=" << file.package()
      << " syntax=" << file.SyntaxName(file.syntax()) << "\n";
  for (int i = 0; i < file.dependency_count(); ++i) {
    out << "import " << file.dependency(i)->name() << "\n";
  }
  const auto& opts = file.options();
  if (opts.has_java_package()) out << "option java_package=" << opts.java_package() << "\n";
  // Tests presence and not the value, so an explicit false prints a line and an unset option
  // prints none.
  if (opts.has_java_multiple_files()) {
    out << "option java_multiple_files=" << (opts.java_multiple_files() ? "true" : "false") << "\n";
  }
  for (int i = 0; i < file.enum_type_count(); ++i) DumpEnum(*file.enum_type(i), out);
  for (int i = 0; i < file.message_type_count(); ++i) DumpMessage(*file.message_type(i), out);
  for (int i = 0; i < file.service_count(); ++i) {
    const auto& s = *file.service(i);
    out << "service " << s.full_name() << "\n";
    for (int j = 0; j < s.method_count(); ++j) {
      const auto& m = *s.method(j);
      // The client side is tested first: streaming on both sides gives bidi_stream, on neither
      // side unary.
      const char* kind = m.client_streaming()
                             ? (m.server_streaming() ? "bidi_stream" : "client_stream")
                             : (m.server_streaming() ? "server_stream" : "unary");
      out << "method " << s.full_name() << " " << m.name() << " " << m.input_type()->full_name()
          << " " << m.output_type()->full_name() << " " << kind << "\n";
    }
  }
  return out.str();
}

}  // namespace hubwarden::schema::testing
