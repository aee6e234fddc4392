#include "util/pbtext/pbtext.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "ostrelpb/configuration.pb.h"
#include "ostrelpb/reports.pb.h"

namespace hubwarden::pbtext {
namespace {

// Whichever way it is written, the text is protobuf's own single-line form.
TEST(PbText, IsTheShortDebugString) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ostrelpb::DeviceReport> cases;
  auto full = [&]() -> ostrelpb::DeviceReport& {
    auto& r = cases.emplace_back();
    auto* z = r.mutable_metadata()->mutable_zwave();
    z->set_node_id(5);
    z->set_endpoint_id(0);  // a zero is not set: not written
    r.mutable_timestamp()->set_seconds(1798675200);
    r.mutable_timestamp()->set_nanos(-12);
    return r;
  };
  for (double v : {0.0, -0.0, 12.5, 0.1, 1.0 / 3, 1e6, 1e21, 1e-7, 123456789012345678.0, 2.5e-310,
                   -7.25, inf, -inf, std::nan("")}) {
    full().mutable_power_meter()->set_value(v);
    auto* w = cases.emplace_back().mutable_water_meter();
    w->set_unit(ostrelpb::WATT);
    w->set_value(v);
  }
  full().mutable_switch_()->set_value(ostrelpb::SWITCH_ON);
  full().mutable_level()->set_value(-99);
  cases.emplace_back().mutable_gas_meter()->set_unit(static_cast<ostrelpb::Unit>(9999));
  cases.emplace_back().mutable_battery();  // an empty message: "battery { }"
  cases.emplace_back().mutable_metadata()->mutable_zwave();
  cases.emplace_back().mutable_metadata();
  cases.emplace_back().mutable_timestamp();
  full().mutable_metadata()->mutable_alias();
  full().mutable_metadata()->mutable_zwave()->set_endpoint_id(-2);
  full().mutable_thermostat_setpoint()->mutable_setpoint()->set_value(21);
  full().mutable_lock()->set_mode(ostrelpb::LOCK_SEC);
  // Left to protobuf's printer: a repeated field, a text, an unknown field.
  full().mutable_color()->add_values()->set_value(200);
  cases.emplace_back().mutable_metadata()->mutable_zigbee()->set_eui64_addr("00:\"\n\x01");
  auto unknown = [](google::protobuf::Message* m) {
    m->GetReflection()->MutableUnknownFields(m)->AddVarint(99, 7);
  };
  unknown(full().mutable_timestamp());
  unknown(full().mutable_metadata()->mutable_zwave());
  unknown(full().mutable_metadata());
  unknown(&full());
  // A known number on another wire type is an unknown field too.
  full()
      .mutable_metadata()
      ->mutable_zwave()
      ->GetReflection()
      ->MutableUnknownFields(cases.back().mutable_metadata()->mutable_zwave())
      ->AddFixed32(1, 7);
  cases.emplace_back();
  for (const auto& r : cases) {
    SCOPED_TRACE(r.DebugString());
    const std::string want = r.ShortDebugString();
    EXPECT_EQ(Short(r), want);  // the report's own
    EXPECT_EQ(Short(static_cast<const google::protobuf::Message&>(r)), want);
    // The set case alone, by the report's plan: written wherever its message's text is.
    const auto* f = r.GetReflection()->GetOneofFieldDescriptor(
        r, ostrelpb::DeviceReport::descriptor()->FindOneofByName("report"));
    EXPECT_EQ(CaseName(r), f ? f->name() : "");
    std::string sub;
    const bool writable = f && AppendShort(r.GetReflection()->GetMessage(r, f), sub);
    std::string text = "report=";
    EXPECT_EQ(AppendCase(r, text), writable);
    EXPECT_EQ(text, writable ? "report=" + f->name() + "{" + sub + "}" : "report=");
    if (writable) {
      EXPECT_EQ(sub, r.GetReflection()->GetMessage(r, f).ShortDebugString());
    }
  }
  // A oneof's field holding its zero is set (and written); a oneof nested in a oneof.
  std::vector<ostrelpb::ConfigurationValueScalar> scalars(3);
  scalars[0].set_int32_value(0);
  scalars[1].set_bool_value(false);
  scalars[2].set_uint64_value(18446744073709551615u);
  for (const auto& m : scalars) EXPECT_EQ(Short(m), m.ShortDebugString());
  ostrelpb::GatewayReport gw;
  gw.mutable_device()->mutable_switch_()->set_value(ostrelpb::SWITCH_OFF);
  EXPECT_EQ(Short(gw), gw.ShortDebugString());
}

// What the printer writes is not appended to: the caller's text is left as it was.
TEST(PbText, AppendsOnlyWhatItWritesWhole) {
  ostrelpb::DeviceReport r;
  r.mutable_metadata()->mutable_zwave()->set_node_id(3);
  r.mutable_color()->add_values()->set_value(1);
  std::string out = "report=";
  EXPECT_FALSE(AppendShort(r, out));
  EXPECT_EQ(out, "report=");
  r.clear_color();
  EXPECT_TRUE(AppendShort(r, out));
  EXPECT_EQ(out, "report=metadata { zwave { node_id: 3 } }");
  // A type of a pool of its own (whose descriptors may go) is the printer's too.
  google::protobuf::FileDescriptorProto file;
  file.set_name("own.proto");
  file.set_syntax("proto3");
  auto* type = file.add_message_type();
  type->set_name("Own");
  auto* field = type->add_field();
  field->set_name("a");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  google::protobuf::DescriptorPool pool;
  const auto* own = pool.BuildFile(file);
  ASSERT_NE(own, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(own->message_type(0))->New());
  m->GetReflection()->SetInt32(m.get(), own->message_type(0)->field(0), 4);
  out.clear();
  EXPECT_FALSE(AppendShort(*m, out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(Short(*m), "a: 4");
}

}  // namespace
}  // namespace hubwarden::pbtext
