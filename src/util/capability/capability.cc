/*
 * Tells which capability case a message holds, compares two capabilities field by field, and
 * filters a list by that comparison. The tests look only at the case, not at the values inside it.
 * Equal and Remove both rest on SameMessage, which passes each set field to SameValue; SameValue
 * calls SameMessage again for nested messages. The functions keep no state and leave their
 * arguments unchanged.
 */
#include "util/capability/capability.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <vector>

#include "ostrelpb/devices.pb.h"

namespace hubwarden::capability {

using C = ostrelpb::Capability;

// Each expansion defines one of the tests declared in the header, so a new case needs a line in
// both files. A capability with no case set fails every test.
#define HW_CAPABILITY_TEST(Name, Case) \
  bool Name(const C& c) { return c.capability_case() == C::Case; }
HW_CAPABILITY_TEST(IsTemperature, kTemperature)
HW_CAPABILITY_TEST(IsIllumination, kIllumination)
HW_CAPABILITY_TEST(IsHumidity, kHumidity)
HW_CAPABILITY_TEST(IsMotion, kMotionDetector)
HW_CAPABILITY_TEST(IsSmoke, kSmokeDetector)
HW_CAPABILITY_TEST(IsCarbonMonoxide, kCarbonMonoxideDetector)
HW_CAPABILITY_TEST(IsCarbonDioxide, kCarbonDioxideDetector)
HW_CAPABILITY_TEST(IsFlood, kFloodDetector)
HW_CAPABILITY_TEST(IsOpenClose, kOpenClose)
HW_CAPABILITY_TEST(IsSwitch, kSwitch)
HW_CAPABILITY_TEST(IsLevel, kLevel)
HW_CAPABILITY_TEST(IsColor, kColor)
HW_CAPABILITY_TEST(IsPowerMeter, kPowerMeter)
HW_CAPABILITY_TEST(IsBattery, kBattery)
HW_CAPABILITY_TEST(IsPowerSource, kPowerSource)
HW_CAPABILITY_TEST(IsThermostat, kThermostat)
HW_CAPABILITY_TEST(IsNudgle, kNudgle)
HW_CAPABILITY_TEST(IsLock, kLock)
HW_CAPABILITY_TEST(IsDoorbell, kDoorbell)
HW_CAPABILITY_TEST(IsRollerShutter, kRollerShutter)
HW_CAPABILITY_TEST(IsTamper, kTamper)
HW_CAPABILITY_TEST(IsConfiguration, kConfiguration)
#undef HW_CAPABILITY_TEST

namespace {

namespace pb = google::protobuf;

// Message equality over the reflection the generated code carries anyway: the same type,
// the same fields set (the fields a message lists: a set message field, a repeated field
// with entries, a scalar that is not its zero), each value equal (numbers by ==, so NaN
// equals nothing; texts byte for byte; the entries of a repeated field in order; messages
// recursively), and the same unknown fields (byte for byte).
bool SameMessage(const pb::Message& a, const pb::Message& b);

// The field must belong to the type of both messages, and an index must lie below both field
// sizes; SameMessage checks this before it calls.
bool SameValue(const pb::Message& a, const pb::Message& b, const pb::FieldDescriptor* f, int i) {
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  using F = pb::FieldDescriptor;
  // i < 0: a singular field.
#define HW_SAME(Type)                                       \
  return i < 0 ? ra->Get##Type(a, f) == rb->Get##Type(b, f) \
               : ra->GetRepeated##Type(a, f, i) == rb->GetRepeated##Type(b, f, i)
  // Reflection getters abort the process when the field has another C++ type, so the switch must
  // pick the matching one. The macro returns, hence no case falls through.
  switch (f->cpp_type()) {
    case F::CPPTYPE_INT32:
      HW_SAME(Int32);
    case F::CPPTYPE_INT64:
      HW_SAME(Int64);
    case F::CPPTYPE_UINT32:
      HW_SAME(UInt32);
    case F::CPPTYPE_UINT64:
      HW_SAME(UInt64);
    case F::CPPTYPE_DOUBLE:
      HW_SAME(Double);
    case F::CPPTYPE_FLOAT:
      HW_SAME(Float);
    case F::CPPTYPE_BOOL:
      HW_SAME(Bool);
    // Enums are compared by number, which also works for numbers the enumeration does not list.
    case F::CPPTYPE_ENUM:
      HW_SAME(EnumValue);
    case F::CPPTYPE_STRING:
      HW_SAME(String);
    case F::CPPTYPE_MESSAGE:
      return i < 0 ? SameMessage(ra->GetMessage(a, f), rb->GetMessage(b, f))
                   : SameMessage(ra->GetRepeatedMessage(a, f, i), rb->GetRepeatedMessage(b, f, i));
  }
#undef HW_SAME
  return false;
}

bool SameMessage(const pb::Message& a, const pb::Message& b) {
  // From here on the fields of one message are used to read the other, which needs a common
  // descriptor.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  std::vector<const pb::FieldDescriptor*> fa, fb;
  ra->ListFields(a, &fa);
  rb->ListFields(b, &fb);
  // ListFields sorts by field number, so position by position comparison is enough: fields 1 and 3
  // set against only 1 set ends here.
  if (fa != fb) return false;
  for (const pb::FieldDescriptor* f : fa) {
    if (!f->is_repeated()) {
      if (!SameValue(a, b, f, -1)) return false;
      continue;
    }
    const int n = ra->FieldSize(a, f);
    // Equal sizes keep the index valid on both sides in the loop below.
    if (n != rb->FieldSize(b, f)) return false;
    for (int i = 0; i < n; ++i) {
      if (!SameValue(a, b, f, i)) return false;
    }
  }
  const pb::UnknownFieldSet& ua = ra->GetUnknownFields(a);
  const pb::UnknownFieldSet& ub = rb->GetUnknownFields(b);
  if (ua.empty() && ub.empty()) return true;
  std::string ta, tb;
  // A set that cannot be serialized counts as different.
  return ua.SerializeToString(&ta) && ub.SerializeToString(&tb) && ta == tb;
}

}  // namespace

bool Equal(const C& a, const C& b) { return SameMessage(a, b); }

// The result shares its messages with the input list, whose entries must not be null. Every match
// goes, not just the first: x, y, x without x leaves y.
std::vector<CapabilityPtr> Remove(const std::vector<CapabilityPtr>& list, const C& c) {
  std::vector<CapabilityPtr> out;
  out.reserve(list.size());
  for (const CapabilityPtr& e : list) {
    if (!Equal(*e, c)) out.push_back(e);
  }
  return out;
}

}  // namespace hubwarden::capability
