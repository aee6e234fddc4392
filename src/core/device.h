// Devices, add-on devices, listing helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/metadata.h"
#include "core/site.h"

namespace hubwarden::core {

struct Device {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;  // absent: in no room
  std::shared_ptr<core::Metadata> Metadata;  // its address
  core::Groups Groups;
  core::Capabilities Capabilities;
  std::set<std::string> Tags;  // stored and passed on unchanged
  std::string Icon;
  std::string I18N;  // translation key of the device's kind
};

// A device served by an add-on. JSON {"uuid", "thermostat"}.
struct AddonThermostat {
  std::string InputFile;   // JSON "input_file"
  std::string OutputFile;  // JSON "output_file"
};

struct Addon {
  std::string UUID;
  std::shared_ptr<AddonThermostat> Thermostat;
};

// A test on one device.
using FilterCondition = std::function<bool(const Device&)>;

// Holds when every condition holds, tested in order up to the first that fails. With no
// condition at all it holds for no device.
FilterCondition And(std::vector<FilterCondition> conditions);
// Holds for a device whose groups do not contain `group`.
FilterCondition RejectGroup(Group group);
// Holds for no device.
extern const FilterCondition RejectAll;

// One page of a list. Pages count from 0.
struct Pagination {
  int32_t Page = 0;
  int32_t Size = 0;
  std::string Sort;  // the sort key the client asked for
  int32_t Limit() const { return Size; }
  int32_t Offset() const { return Size * Page; }
};

}  // namespace hubwarden::core
