/*
 * Turns one endpoint's capabilities into devices by letting ordered rules take from one shrinking
 * list. CreateDevices first pulls out the capabilities that each device repeats, offers the
 * remainder to the rules in table order and gathers the leftovers in a last device. The list is
 * the only state passed from rule to rule, so an earlier rule decides what a later one can still
 * find.
 */
#include "drivers/zwave/mapping.h"

namespace hubwarden::mapping {

using namespace capability;

std::pair<std::vector<Capability>, bool> capabilitySlice::Take(
    const std::vector<Predicate>& predicates) {
  std::vector<Capability> taken;
  // Each predicate sees only what the earlier ones left, so one capability cannot satisfy two of
  // them. Taking {IsLevel, IsSwitch} from switch, level, meter gives level, switch and leaves
  // meter.
  for (Predicate p : predicates) {
    const size_t before = taken.size();
    std::vector<Capability> rest;
    rest.reserve(list_.size());
    for (Capability& c : list_) (p(*c.C) ? taken : rest).push_back(std::move(c));
    list_ = std::move(rest);
    if (taken.size() == before) {
      // With {IsLevel, IsSwitch} on level, meter the level is taken, no switch is found, and the
      // list ends as meter, level: the order may change, the contents do not.
      for (Capability& c : taken) list_.push_back(std::move(c));
      return {{}, false};
    }
  }
  return {std::move(taken), true};
}

namespace {
DevicePtr MakeDevice(const std::string& name, const std::string& i18n,
                     ostrelpb::Device::Group group, const ostrelpb::DeviceMetadata& metadata,
                     const std::vector<Capability>& common, const std::vector<Capability>& own) {
  auto d = std::make_unique<ostrelpb::Device>();
  d->set_name(name);
  d->set_i18n(i18n);
  d->set_group(group);
  *d->mutable_metadata() = metadata;
  // The messages are copied, since the same common capabilities go into several devices.
  for (const Capability& c : common) *d->add_capabilities() = *c.C;
  for (const Capability& c : own) *d->add_capabilities() = *c.C;
  return d;
}
}  // namespace

std::pair<DevicePtr, bool> rule::Create(capabilitySlice& list,
                                        const ostrelpb::DeviceMetadata& metadata,
                                        const std::vector<Capability>& common) const {
  auto [taken, ok] = list.Take(mandatory_);
  if (!ok) return {nullptr, false};
  // Runs only once the mandatory ones matched, so a level stays available to later rules when this
  // one does not apply.
  list.Take(drop_);
  std::string name = name_;
  // The first non-empty name wins, in the order of the mandatory predicates and then of the list.
  for (const Capability& c : taken) {
    if (!c.Name.empty()) {
      name = c.Name;
      break;
    }
  }
  return {MakeDevice(name, i18n_, group_, metadata, common, taken), exclusive_};
}

const std::vector<std::unique_ptr<Rule>>& Rules() {
  using G = ostrelpb::Device;
  // The table is never deleted, so the returned reference stays valid even during static
  // destruction.
  static const auto* rules = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    // The chained setters return an lvalue reference, so each rule is copied into `r` and must
    // stay copyable.
    auto add = [&](rule r) { v->push_back(std::make_unique<rule>(std::move(r))); };
    // Comes before the plain temperature rule, which would otherwise take the temperature this one
    // needs.
    add(rule({IsThermostat, IsTemperature})
            .Name("Thermostat", "device.thermostat")
            .Group(G::CLIMATE)
            .Exclusive());
    add(rule({IsColor, IsSwitch})
            .Drop({IsLevel})
            .Name("Color light", "device.color.light")
            .Group(G::LIGHTS));
    add(rule({IsLevel, IsSwitch}).Name("Dimmer", "device.dimmer").Group(G::POWER));
    // With a level present as well, Dimmer has already taken the switch, so this rule finds none
    // and leaves the meter in the list.
    add(rule({IsSwitch, IsPowerMeter}).Name("Energy sensor", "device.switch").Group(G::POWER));
    add(rule({IsRollerShutter, IsPowerMeter})
            .Name("Roller shutter", "device.roller.shutter")
            .Group(G::ROLLER_SHUTTERS));
    add(rule({IsTemperature}).Name("Temperature sensor", "device.temperature").Group(G::CLIMATE));
    add(rule({IsIllumination}).Name("Illumination sensor", "device.illumination").Group(G::OTHER));
    add(rule({IsMotion}).Name("Motion sensor", "device.motion").Group(G::SECURITY));
    add(rule({IsOpenClose}).Name("Open/Close sensor", "device.open.close").Group(G::SECURITY));
    add(rule({IsHumidity}).Name("Humidity sensor", "device.humidity").Group(G::CLIMATE));
    add(rule({IsSmoke}).Name("Smoke sensor", "device.smoke").Group(G::SECURITY));
    add(rule({IsCarbonMonoxide}).Name("CO sensor", "device.co").Group(G::SECURITY));
    add(rule({IsCarbonDioxide}).Name("CO2 sensor", "device.co2").Group(G::SECURITY));
    add(rule({IsFlood}).Name("Flood sensor", "device.flood").Group(G::SECURITY));
    add(rule({IsNudgle}).Name("Nudgle", "device.nudgle").Group(G::OTHER));
    add(rule({IsLock}).Name("Door lock", "device.lock").Group(G::SECURITY));
    add(rule({IsDoorbell}).Name("Doorbell", "device.doorbell").Group(G::DOORBELLS));
    // Stays behind the other switch rules, because it would take the switch they require.
    add(rule({IsSwitch}).Name("Switch", "device.switch").Group(G::POWER));
    return v;
  }();
  return *rules;
}

std::pair<std::vector<DevicePtr>, bool> CreateDevices(const ostrelpb::DeviceMetadata& metadata,
                                                      std::vector<Capability> capabilities) {
  capabilitySlice list(std::move(capabilities));
  std::vector<Capability> common;
  auto [power, found] = list.Take({IsPowerSource});
  if (found) {
    common = std::move(power);
  } else {
    // Ensures that `common` holds a power source even when the endpoint reported none.
    auto c = std::make_shared<ostrelpb::Capability>();
    c->mutable_power_source();
    common.push_back({std::move(c), ""});
  }
  // Taken one predicate at a time, because a single call with all three would fail if one kind
  // were absent. A failed Take returns an empty vector, so `ok` needs no check.
  for (Predicate p : {IsBattery, IsConfiguration, IsTamper}) {
    auto [more, ok] = list.Take({p});
    for (Capability& c : more) common.push_back(std::move(c));
  }
  std::vector<DevicePtr> devices;
  // Each rule runs once and takes all its matches, so two switches end in one device.
  for (const auto& r : Rules()) {
    auto [device, exclusive] = r->Create(list, metadata, common);
    if (!device) continue;
    if (exclusive) {
      std::vector<DevicePtr> only;
      only.push_back(std::move(device));
      return {std::move(only), true};
    }
    devices.push_back(std::move(device));
  }
  // An endpoint with nothing but common capabilities leaves the list empty here and yields no
  // device.
  if (!list.List().empty()) {
    devices.push_back(
        MakeDevice("Unknown device", "", ostrelpb::Device::OTHER, metadata, common, list.List()));
  }
  return {std::move(devices), false};
}

}  // namespace hubwarden::mapping
