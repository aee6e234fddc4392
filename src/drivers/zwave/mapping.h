// Grouping of one endpoint's capabilities into API devices with a fixed, ordered rule
// table. Works on API messages only.
//
// Every device of one call starts with the common capabilities: the power-source ones
// (one new power_source without events when there is none), then battery, configuration
// and tamper. Each rule takes its mandatory capabilities (all or nothing) and discards its
// drop list; an exclusive rule's device is the call's only one. What no rule took ends in
// one "Unknown device".
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrelpb/devices.pb.h"
#include "util/capability/capability.h"

namespace hubwarden::mapping {

// A device made for its caller alone.
using DevicePtr = std::unique_ptr<ostrelpb::Device>;

struct Capability {
  capability::CapabilityPtr C;
  std::string Name;  // a device name overriding the rule's when not empty
};

// A list of capabilities that shrinks as rules take from it.
class capabilitySlice {
 public:
  explicit capabilitySlice(std::vector<Capability> list) : list_(std::move(list)) {}
  // Every capability of each predicate in turn, in list order. As soon as one predicate
  // matches nothing, what was taken goes back at the end of the list and the answer is
  // nothing and false. No predicates: nothing and true.
  std::pair<std::vector<Capability>, bool> Take(
      const std::vector<capability::Predicate>& predicates);
  const std::vector<Capability>& List() const { return list_; }

 private:
  std::vector<Capability> list_;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The rule's device from `list` (taking from it), or none; and whether it is exclusive.
  virtual std::pair<DevicePtr, bool> Create(capabilitySlice& list,
                                            const ostrelpb::DeviceMetadata& metadata,
                                            const std::vector<Capability>& common) const = 0;
};

class rule final : public Rule {
 public:
  explicit rule(std::vector<capability::Predicate> mandatory) : mandatory_(std::move(mandatory)) {}
  rule& Drop(std::vector<capability::Predicate> predicates) {
    drop_ = std::move(predicates);
    return *this;
  }
  rule& Name(std::string name, std::string i18n) {
    name_ = std::move(name);
    i18n_ = std::move(i18n);
    return *this;
  }
  rule& Group(ostrelpb::Device::Group group) {
    group_ = group;
    return *this;
  }
  rule& Exclusive() {
    exclusive_ = true;
    return *this;
  }
  std::pair<DevicePtr, bool> Create(capabilitySlice& list, const ostrelpb::DeviceMetadata& metadata,
                                    const std::vector<Capability>& common) const override;

 private:
  std::vector<capability::Predicate> mandatory_;
  std::vector<capability::Predicate> drop_;
  std::string name_;
  std::string i18n_;
  ostrelpb::Device::Group group_ = ostrelpb::Device::OTHER;
  bool exclusive_ = false;
};

// The rule table, in order (built once).
const std::vector<std::unique_ptr<Rule>>& Rules();

// The devices of one endpoint, and whether an exclusive rule made the only one.
std::pair<std::vector<DevicePtr>, bool> CreateDevices(const ostrelpb::DeviceMetadata& metadata,
                                                      std::vector<Capability> capabilities);

}  // namespace hubwarden::mapping
