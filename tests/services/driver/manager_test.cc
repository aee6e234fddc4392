/*
 * Checks how a Manager picks a backend from device metadata, with fakes for the Z-Wave backend and
 * the firmware driver. Metadata with a Z-Wave part goes to the backend's resolver, whose answer or
 * error comes back as it is; without that part, or without a backend, the result is
 * ErrDriverNotFound. SwitchSlice is tested on its own: it tries switches in order and moves on
 * only when one reports that its driver was not found.
 */
#include "services/driver/manager.h"

#include <gtest/gtest.h>

#include "ostrelpb/devices.pb.h"
#include "support/assert_ok.h"

namespace hubwarden::driver {
namespace {

// Gives the same answer to Off and On and counts the calls, so a test can tell a switch that was
// never tried from one that succeeded. A default Error means success.
class FakeSwitch : public Switch {
 public:
  explicit FakeSwitch(Error answer) : answer_(std::move(answer)) {}
  Error Off(const Ctx&) override {
    ++calls;
    return answer_;
  }
  Error On(const Ctx&) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Error answer_;
};

// A Z-Wave backend whose switch resolver answers `sw` and records the metadata it saw;
// the other operations are never reached by these tests.
class FakeZWave : public ZWave {
 public:
  // The type needs its driver:: prefix because the method Switch below has the same name within
  // this class.
  Ptr<driver::Switch> sw = std::make_shared<FakeSwitch>(Error());
  Error resolve_error;
  MetadataPtr seen;
  Result<Ptr<driver::Switch>> Switch(const MetadataPtr& md) override {
    seen = md;
    if (resolve_error) return Fail(resolve_error);
    return sw;
  }
// Each generated resolver fails with its own name in the message, which lets a test see which one
// the Manager called.
#define HW_NONE(Class)                                            \
  Result<Ptr<driver::Class>> Class(const MetadataPtr&) override { \
    return Fail(Error("no " #Class));                             \
  }
  // clang-format off
  HW_NONE(Battery)
  HW_NONE(CarbonMonoxide)
  HW_NONE(Color)
  HW_NONE(Configuration)
  HW_NONE(Gate)
  HW_NONE(Level)
  HW_NONE(Lock)
  HW_NONE(Meter)
  HW_NONE(Remote)
  HW_NONE(RollerShutter)
  HW_NONE(Siren)
  HW_NONE(Nudgle)
  HW_NONE(Temperature)
  HW_NONE(Thermostat)
  HW_NONE(Ultraviolet)
  // clang-format on
#undef HW_NONE
  Error Abort(const Ctx&) override { return {}; }
  Error AddEntry(const Ctx&, std::string_view,
                 const std::vector<Ptr<ostrelpb::ZWaveProvisioningInfo>>&) override {
    return {};
  }
  Result<std::vector<Owned<ostrelpb::Device>>> Devices(const Ctx&) override { return {}; }
  Result<Ptr<ZWaveExcludeClient>> Exclude(const Ctx&) override { return nullptr; }
  Result<Ptr<ZWaveHealthCheckClient>> HealthCheck(const Ctx&) override { return nullptr; }
  Result<Ptr<ZWaveIncludeClient>> Include(const Ctx&, bool) override { return nullptr; }
  Result<std::vector<Ptr<ostrelpb::ZWaveProvisioningEntry>>> ListEntries(const Ctx&) override {
    return {};
  }
  Result<std::vector<int32_t>> NotificationItems(const Ctx&, int32_t, int32_t, int32_t) override {
    return {};
  }
  Result<Ptr<ostrelpb::ZWaveNode>> ReadNode(const Ctx&, int32_t) override { return nullptr; }
  Result<std::vector<Ptr<ostrelpb::ZWaveNode>>> ReadNodes(const Ctx&) override { return {}; }
  Error RemoveEntry(const Ctx&, std::string_view) override { return {}; }
  Error RemoveFailed(const Ctx&, int32_t) override { return {}; }
  // A default shared_future has no state to wait on, so this stub fails instead of returning one.
  Result<std::shared_future<Error>> Reset(const Ctx&) override { return Fail(Error("no")); }
  Result<Ptr<ZWaveUpdateClient>> Update(const Ctx&) override { return nullptr; }
  Error UpdateNode(const Ctx&, int32_t) override { return {}; }
};

// Only Stop is recorded, as the one call that the Manager test checks.
class FakeFirmware : public Firmware {
 public:
  int stops = 0;
  void Cleanup() override {}
  Error CloseFile() override { return ErrUnsupportedOperation; }
  Result<int> CompareVersions(std::string_view, std::string_view) override { return 0; }
  Result<std::string> GetLatestVersion(const Ctx&) override { return std::string(); }
  void Stop() override { ++stops; }
  Error Update(const Ctx&, std::string_view) override { return {}; }
  Error Upgrade() override { return ErrUnsupportedOperation; }
  Error Verify(std::string_view) override { return ErrUnsupportedOperation; }
  Error WriteChunk(int32_t, std::string_view) override { return ErrUnsupportedOperation; }
};

// Makes a new object on each call, so comparing pointers shows whether the caller's own metadata
// was passed on.
MetadataPtr ZWaveAddress() {
  auto md = std::make_shared<core::Metadata>();
  md->ZWave =
      std::make_shared<core::ZWaveMetadata>(core::ZWaveMetadata{.DeviceID = 5, .ChannelID = 1});
  return md;
}

TEST(Manager, RoutesOnlyZWaveAddressesToTheZWaveBackend) {
  auto zw = std::make_shared<FakeZWave>();
  Manager with{.ZWave = zw};
  Manager without;

  auto gateway_only = std::make_shared<core::Metadata>();
  gateway_only->Gateway = std::make_shared<core::Gateway>();
  // With both parts set the Z-Wave one decides; the gateway part does not get in its way.
  auto both = ZWaveAddress();
  both->Gateway = std::make_shared<core::Gateway>();

  struct Case {
    const char* name;
    const Manager* m;
    MetadataPtr md;
    bool found;
  } cases[] = {
      {"absent metadata", &with, nullptr, false},
      {"empty metadata", &with, std::make_shared<core::Metadata>(), false},
      {"gateway only", &with, gateway_only, false},
      {"z-wave without backend", &without, ZWaveAddress(), false},
      {"z-wave", &with, ZWaveAddress(), true},
      {"z-wave part and gateway part", &with, both, true},
  };
  for (const auto& c : cases) {
    // Without this reset, metadata left from an earlier case could hide that the backend was asked
    // when it should not have been.
    zw->seen = nullptr;
    auto r = c.m->Switch(c.md);
    EXPECT_EQ(r.has_value(), c.found) << c.name;
    if (c.found) {
      // Compares pointers: the Manager hands out the backend's own switch, with no wrapper around
      // it.
      EXPECT_EQ(*r, zw->sw) << c.name;
      EXPECT_EQ(zw->seen, c.md) << c.name;
    } else {
      EXPECT_TRUE(Is(r.error(), ErrDriverNotFound)) << c.name;
      // Is also accepts a wrapped error, so the exact text is what shows that no prefix was added.
      EXPECT_EQ(r.error().Message(), "driver not found");
      EXPECT_FALSE(zw->seen) << c.name;
    }
  }
  // Every other resolver also goes to the backend and passes its answer on unchanged.
  EXPECT_EQ(with.Level(ZWaveAddress()).error().Message(), "no Level");
  EXPECT_TRUE(Is(without.Thermostat(ZWaveAddress()).error(), ErrDriverNotFound));
  // A Manager that turned every backend failure into ErrDriverNotFound would fail the next check.
  zw->resolve_error = Wrap(ErrUnsupportedOperation, "switch");
  EXPECT_TRUE(Is(with.Switch(ZWaveAddress()).error(), ErrUnsupportedOperation));
}

TEST(Manager, ResolveReturnsItsArgumentAndStopOnlyStopsFirmware) {
  Manager m;
  auto md = ZWaveAddress();
  EXPECT_EQ(m.Resolve(md), md);
  m.Stop();  // nothing set: nothing happens
  auto fw = std::make_shared<FakeFirmware>();
  m.Firmware = fw;
  m.Stop();
  EXPECT_EQ(fw->stops, 1);
}

TEST(SwitchSlice, TriesInOrderUntilADriverAnswers) {
  Ctx ctx;
  // The error is wrapped with a prefix, so SwitchSlice has to look through the wrapping to
  // recognise it.
  auto nf = [] { return std::make_shared<FakeSwitch>(Wrap(ErrDriverNotFound, "binary")); };
  auto ok = [] { return std::make_shared<FakeSwitch>(Error()); };
  auto bad = [] { return std::make_shared<FakeSwitch>(Error("timeout")); };

  auto a = nf(), b = ok();
  EXPECT_OK(SwitchSlice({a, b}).On(ctx));
  EXPECT_EQ(b->calls, 1);

  auto c = bad(), d = ok();
  // A timeout is not "driver not found", so it ends the search and is returned, although d would
  // have succeeded.
  EXPECT_EQ(SwitchSlice({c, d}).Off(ctx).Message(), "timeout");
  EXPECT_EQ(d->calls, 0);

  auto e = nf(), f = std::make_shared<FakeSwitch>(Wrap(ErrDriverNotFound, "multilevel"));
  // When no switch finds its driver, the last error is the result: the prefix is "multilevel" from
  // f, not "binary" from e.
  Error last = SwitchSlice({e, f}).On(ctx);
  EXPECT_TRUE(Is(last, ErrDriverNotFound));
  EXPECT_EQ(last.Message(), "multilevel: driver not found");

  // With no switch to try, nothing fails and the result is success.
  EXPECT_OK(SwitchSlice().On(ctx));
}

}  // namespace
}  // namespace hubwarden::driver
