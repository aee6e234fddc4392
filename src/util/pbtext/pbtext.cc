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

namespace {

bool Bare(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m).empty();
}

template <typename T>
void Pair(std::string& out, const char* name, T v) {
  if (v == 0) return;  // not set: not written
  out += name;
  out += ": ";
  AppendInt(out, v);
  out += ' ';
}

// The report's fields in the printer's single-line form (each followed by a space).
bool ReportFields(const ostrelpb::DeviceReport& r, std::string& out) {
  if (!Bare(r)) return false;
  if (r.has_metadata()) {
    const auto& md = r.metadata();
    if (!Bare(md)) return false;
    out += "metadata { ";
    if (md.has_zwave()) {
      if (!Bare(md.zwave())) return false;
      out += "zwave { ";
      Pair(out, "node_id", md.zwave().node_id());
      Pair(out, "endpoint_id", md.zwave().endpoint_id());
      out += "} ";
    } else if (!Fields(md, out, 1)) {
      return false;
    }
    out += "} ";
  }
  if (r.has_timestamp()) {
    if (!Bare(r.timestamp())) return false;
    out += "timestamp { ";
    Pair(out, "seconds", r.timestamp().seconds());
    Pair(out, "nanos", r.timestamp().nanos());
    out += "} ";
  }
  if (r.report_case() != ostrelpb::DeviceReport::REPORT_NOT_SET) {
    const auto* f = ostrelpb::DeviceReport::descriptor()->FindFieldByNumber(r.report_case());
    if (!f) return false;
    out += f->name();
    out += " { ";
    if (!Fields(r.GetReflection()->GetMessage(r, f), out, 1)) return false;
    out += "} ";
  }
  return true;
}

}  // namespace

std::string Short(const ostrelpb::DeviceReport& r) {
  std::string out;
  if (!ReportFields(r, out)) return r.ShortDebugString();
  if (!out.empty()) out.pop_back();  // the last field's space
  return out;
}

std::string Short(const google::protobuf::Message& m) {
  std::string out;
  if (!AppendShort(m, out)) out = m.ShortDebugString();
  return out;
}

}  // namespace hubwarden::pbtext
