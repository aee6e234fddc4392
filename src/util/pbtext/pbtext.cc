#include "util/pbtext/pbtext.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace hubwarden::pbtext {

namespace {

using FD = google::protobuf::FieldDescriptor;

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A double as the text format writes it: 15 significant digits, or 17 when 15 do not read
// back as the same value.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buf, r.ptr, back);
  if (back != v) r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

// The printer's single-line form: each field followed by a space ("name: value ",
// "name { ... } "); the caller drops the last one.
bool Fields(const google::protobuf::Message& m, std::string& out, int depth) {
  const google::protobuf::Reflection* refl = m.GetReflection();
  if (!refl->GetUnknownFields(m).empty()) return false;
  std::vector<const FD*> fields;
  refl->ListFields(m, &fields);
  for (const FD* f : fields) {
    if (f->is_repeated() || f->is_extension()) return false;
    out += f->name();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_MESSAGE: {
        const auto& sub = refl->GetMessage(m, f);
        // Any is expanded by the printer; a deep message is left to it as well.
        if (depth >= 8 || sub.GetDescriptor()->well_known_type() ==
                              google::protobuf::Descriptor::WELLKNOWNTYPE_ANY)
          return false;
        out += " { ";
        if (!Fields(sub, out, depth + 1)) return false;
        out += "} ";
        continue;
      }
      case FD::CPPTYPE_INT32:
        out += ": ";
        AppendInt(out, refl->GetInt32(m, f));
        break;
      case FD::CPPTYPE_INT64:
        out += ": ";
        AppendInt(out, refl->GetInt64(m, f));
        break;
      case FD::CPPTYPE_UINT32:
        out += ": ";
        AppendInt(out, refl->GetUInt32(m, f));
        break;
      case FD::CPPTYPE_UINT64:
        out += ": ";
        AppendInt(out, refl->GetUInt64(m, f));
        break;
      case FD::CPPTYPE_BOOL:
        out += refl->GetBool(m, f) ? ": true" : ": false";
        break;
      case FD::CPPTYPE_ENUM: {
        out += ": ";
        const int v = refl->GetEnumValue(m, f);
        if (const auto* e = f->enum_type()->FindValueByNumber(v)) {
          out += e->name();
        } else {
          AppendInt(out, v);
        }
        break;
      }
      case FD::CPPTYPE_DOUBLE:
        out += ": ";
        AppendDouble(out, refl->GetDouble(m, f));
        break;
      default:  // floats, texts
        return false;
    }
    out += ' ';
  }
  return true;
}

}  // namespace

bool AppendShort(const google::protobuf::Message& m, std::string& out) {
  const size_t start = out.size();
  if (!Fields(m, out, 0)) {
    out.resize(start);
    return false;
  }
  if (out.size() > start) out.pop_back();  // the last field's space
  return true;
}

std::string Short(const google::protobuf::Message& m) {
  std::string out;
  if (!AppendShort(m, out)) out = m.ShortDebugString();
  return out;
}

}  // namespace hubwarden::pbtext
