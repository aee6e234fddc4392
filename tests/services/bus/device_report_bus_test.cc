/*
 * Sends one protobuf device report through the bus and checks that the consumer is handed the very
 * object that was emitted, not a copy, with its fields still readable afterwards.
 */
#include <gtest/gtest.h>

#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"

namespace hubwarden::bus {
namespace {

TEST(DeviceReportBus, CarriesTheApisDeviceReportUnchanged) {
  Bus bus;
  ReportPtr seen;
  auto un = bus.RegisterFunc([&](const ReportPtr& r) { seen = r; });
  auto report = std::make_shared<ostrelpb::DeviceReport>();
  report->mutable_metadata()->mutable_zwave()->set_node_id(5);
  report->mutable_switch_()->set_value(ostrelpb::SWITCH_ON);
  EXPECT_TRUE(bus.EmitTest(report));
  ASSERT_EQ(seen, report);  // the same message, shared
  EXPECT_EQ(seen->metadata().zwave().node_id(), 5);
  un();
}

}  // namespace
}  // namespace hubwarden::bus
