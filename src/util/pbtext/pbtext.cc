#include "util/pbtext/pbtext.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"

namespace hubwarden::pbtext {

namespace {

using FD = google::protobuf::FieldDescriptor;
using google::protobuf::Descriptor;

// What the text of one message type needs, made once from its descriptor: by field number,
// the text that starts the field ("name: ", "name { "), how its value is read from the wire
// and, for an enum, its names. A field the text cannot write (repeated, text, float, Any, an
// extension's) is not `ok`, and neither is a number the type lacks: its message goes to the
// printer.
struct Plan;
struct Field {
  bool ok = false;
  FD::Type type = FD::TYPE_DOUBLE;
  std::string name;  // every field's, also one the text cannot write
  std::string label;
  const Plan* sub = nullptr;  // a message's own plan
  const google::protobuf::EnumDescriptor* enum_type = nullptr;
  std::vector<const std::string*> names;  // an enum's names for 0..255 (null: none)
};
struct Plan {
  std::vector<Field> by_number;
};

constexpr int kMaxNumber = 255;  // a type numbered beyond this is left to the printer
constexpr int kMaxDepth = 8;     // and so is a message nested deeper

class Plans {
 public:
  const Plan* Of(const Descriptor* d) {
    MutexLock lock(mu_);
    return Build(d);
  }

 private:
  // A type that contains itself finds its own plan in plans_.
  const Plan* Build(const Descriptor* d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto& slot = plans_[d];
    if (slot) return slot.get();
    slot = std::make_unique<Plan>();
    Plan* plan = slot.get();
    int most = 0;
    for (int i = 0; i < d->field_count(); ++i) most = std::max(most, d->field(i)->number());
    if (most > kMaxNumber) return plan;
    plan->by_number.resize(most + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      Field& e = plan->by_number[f->number()];
      e.type = f->type();
      e.name = f->name();
      if (f->is_repeated()) continue;
      switch (f->type()) {
        case FD::TYPE_MESSAGE:
          if (f->message_type()->well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) continue;
          e.label = f->name() + " { ";
          e.sub = Build(f->message_type());
          break;
        case FD::TYPE_ENUM:
          e.enum_type = f->enum_type();
          for (int k = 0; k < e.enum_type->value_count(); ++k) {
            const auto* v = e.enum_type->value(k);
            if (v->number() < 0 || v->number() > kMaxNumber) continue;
            if (e.names.size() <= static_cast<size_t>(v->number())) e.names.resize(v->number() + 1);
            if (!e.names[v->number()]) e.names[v->number()] = &v->name();  // the first of aliases
          }
          e.label = f->name() + ": ";
          break;
        case FD::TYPE_DOUBLE:
        case FD::TYPE_INT32:
        case FD::TYPE_INT64:
        case FD::TYPE_UINT32:
        case FD::TYPE_UINT64:
        case FD::TYPE_BOOL:
          e.label = f->name() + ": ";
          break;
        default:  // floats, texts, groups, zigzag and fixed-width integers
          continue;
      }
      e.ok = true;
    }
    return plan;
  }

  Mutex mu_;
  std::map<const Descriptor*, std::unique_ptr<Plan>> plans_ ABSL_GUARDED_BY(mu_);
};

Plans& AllPlans() {
  static auto* plans = new Plans;  // never destroyed: used until the last thread ends
  return *plans;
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

bool Varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool Fixed64(const uint8_t*& p, const uint8_t* end, double& v) {
  if (end - p < 8) return false;
  std::memcpy(&v, p, 8);  // little-endian on the wire, as on every target we build
  p += 8;
  return true;
}

// The printer's single-line form of the message whose wire form is [p, end): each field
// followed by a space ("name: value ", "name { ... } "); the caller drops the last one. The
// wire form holds the set fields in number order, which is the printer's order, and omits
// what the printer omits (a zero without presence); an unknown field ends in false.
bool Walk(const Plan& plan, const uint8_t* p, const uint8_t* end, std::string& out, int depth) {
  constexpr int kVarint = 0, kFixed64 = 1, kDelimited = 2;
  while (p < end) {
    uint64_t tag = 0;
    if (!Varint(p, end, tag)) return false;
    const uint64_t number = tag >> 3;
    const int wire = static_cast<int>(tag & 7);
    if (number >= plan.by_number.size() || !plan.by_number[number].ok) return false;
    const Field& f = plan.by_number[number];
    out += f.label;
    uint64_t v = 0;
    switch (f.type) {
      case FD::TYPE_MESSAGE: {
        if (wire != kDelimited || !Varint(p, end, v) || v > static_cast<uint64_t>(end - p) ||
            depth >= kMaxDepth || !Walk(*f.sub, p, p + v, out, depth + 1))
          return false;
        p += v;
        out += "} ";
        continue;
      }
      case FD::TYPE_DOUBLE: {
        double d = 0;
        if (wire != kFixed64 || !Fixed64(p, end, d)) return false;
        AppendDouble(out, d);
        break;
      }
      default:
        if (wire != kVarint || !Varint(p, end, v)) return false;
        switch (f.type) {
          case FD::TYPE_INT32:
            AppendInt(out, static_cast<int32_t>(v));
            break;
          case FD::TYPE_INT64:
            AppendInt(out, static_cast<int64_t>(v));
            break;
          case FD::TYPE_UINT32:
            AppendUint(out, static_cast<uint32_t>(v));
            break;
          case FD::TYPE_UINT64:
            AppendUint(out, v);
            break;
          case FD::TYPE_BOOL:
            out += v ? "true" : "false";
            break;
          case FD::TYPE_ENUM: {
            const auto e = static_cast<int32_t>(v);
            const std::string* name = nullptr;
            if (e >= 0 && static_cast<size_t>(e) < f.names.size()) {
              name = f.names[e];
            } else if (const auto* known = f.enum_type->FindValueByNumber(e)) {
              name = &known->name();
            }
            if (name) {
              out += *name;
            } else {
              AppendInt(out, e);  // an open enum's unknown value: its number
            }
            break;
          }
          default:
            return false;
        }
    }
    out += ' ';
  }
  return true;
}

// A report's wire form is a few tens of bytes; a larger one goes to the printer.
constexpr size_t kMaxWire = 256;

// Writes the message's wire form into `wire`; false where it is larger.
bool WireOf(const google::protobuf::Message& m, uint8_t (&wire)[kMaxWire], size_t& size) {
  size = m.ByteSizeLong();
  if (size > kMaxWire) return false;
  m.SerializeWithCachedSizesToArray(wire);
  return true;
}

// Appends the text of the wire form [p, end) by its plan; false (and `out` as it was) where
// the printer must write it.
bool AppendWire(const Plan& plan, const uint8_t* p, const uint8_t* end, std::string& out) {
  const size_t start = out.size();
  if (!Walk(plan, p, end, out, 0)) {
    out.resize(start);
    return false;
  }
  if (out.size() > start) out.pop_back();  // the last field's space
  return true;
}

// Appends the message's text by its plan; false (and `out` as it was) where the printer must
// write it.
bool AppendByPlan(const google::protobuf::Message& m, const Plan& plan, std::string& out) {
  uint8_t wire[kMaxWire];
  size_t size = 0;
  return WireOf(m, wire, size) && AppendWire(plan, wire, wire + size, out);
}

const Plan& ReportPlan() {
  static const Plan* const kReport = AllPlans().Of(ostrelpb::DeviceReport::descriptor());
  return *kReport;
}

}  // namespace

bool AppendShort(const google::protobuf::Message& m, std::string& out) {
  const Descriptor* d = m.GetDescriptor();
  // Plans are kept for good, so only for the compiled-in types, whose descriptors are too.
  if (d->file()->pool() != google::protobuf::DescriptorPool::generated_pool()) return false;
  return AppendByPlan(m, *AllPlans().Of(d), out);
}

std::string Short(const ostrelpb::DeviceReport& r) {
  std::string out;
  if (!AppendByPlan(r, ReportPlan(), out)) out = r.ShortDebugString();
  return out;
}

std::string_view CaseName(const ostrelpb::DeviceReport& r) {
  const auto number = static_cast<size_t>(r.report_case());  // a case is its field's number
  if (number == 0) return {};
  const Plan& plan = ReportPlan();
  if (number < plan.by_number.size()) return plan.by_number[number].name;
  // A plan has no fields where the type's numbers go past what it keeps.
  const auto* f = ostrelpb::DeviceReport::descriptor()->FindFieldByNumber(static_cast<int>(number));
  return f ? std::string_view(f->name()) : std::string_view();
}

bool AppendCase(const ostrelpb::DeviceReport& r, std::string& out) {
  const auto number = static_cast<uint64_t>(r.report_case());
  const Plan& plan = ReportPlan();
  if (number == 0 || number >= plan.by_number.size()) return false;
  const Field& f = plan.by_number[number];
  if (!f.ok || f.type != FD::TYPE_MESSAGE) return false;
  uint8_t wire[kMaxWire];
  size_t size = 0;
  if (!WireOf(r, wire, size)) return false;
  // The case's field among the report's: the others are stepped over by their wire type.
  const uint8_t* p = wire;
  const uint8_t* const end = wire + size;
  while (p < end) {
    uint64_t tag = 0, v = 0;
    if (!Varint(p, end, tag)) return false;
    switch (tag & 7) {
      case 0:
        if (!Varint(p, end, v)) return false;
        continue;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        continue;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        continue;
      case 2:
        if (!Varint(p, end, v) || v > static_cast<uint64_t>(end - p)) return false;
        break;
      default:
        return false;
    }
    if ((tag >> 3) != number) {
      p += v;
      continue;
    }
    const size_t start = out.size();
    out += f.name;
    out += '{';
    if (!AppendWire(*f.sub, p, p + v, out)) {
      out.resize(start);
      return false;
    }
    out += '}';
    return true;
  }
  return false;
}

std::string Short(const google::protobuf::Message& m) {
  std::string out;
  if (!AppendShort(m, out)) out = m.ShortDebugString();
  return out;
}

}  // namespace hubwarden::pbtext
