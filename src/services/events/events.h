// The catalogue of domain events: everything that happens in the home and that more
// than one component must learn about. Written by scripts/gen_events.py from its table
// (fields in order): change the table and run the script rather than editing by hand.
//
// An event is a plain record shared by reference (EventPtr) between every consumer of the
// event bus; the emitter builds it and no one changes it afterwards. Consumers tell events
// apart by their type (dynamic_cast / TypeName) or with a Visitor, which has one operation
// per event type. Timestamp fields hold the time at which the emitter made the event; an
// Err field holds the failure (no error on success).
//
// Text forms (String): twelve events have their own ("*events.MacroExecuted(id=7)",
// "*events.NetcheckStatus(lan=online,wan=offline)", ...); every other one is its type name
// followed by its fields with their names, "*events.X(&{Field:value ...})", where a
// referenced record shows as {ID:n} and an absent one as <nil>. An absent site, location,
// place or user counts as identifier 0 in the own forms.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/records.h"

namespace hubwarden::events {

// Event::Visit takes a Visitor by reference, and Visitor in turn takes the event types by
// reference. Declaring the name first breaks that circle, since a reference to an incomplete type
// is enough in a declaration.
class Visitor;

// The base of the event records. A consumer that holds an EventPtr does not know the concrete
// type; Visit finds it by double dispatch: the virtual call picks the event's override, and that
// override calls the one visitor operation that takes its own type. TypeName and String are
// reached through the base in the same way, so logging needs no switch over types.
class Event {
 public:
  // Makes deletion through an Event pointer run the derived destructor, which releases the record
  // pointers and strings an event holds.
  virtual ~Event() = default;
  // Calls the visitor's operation for this event's type with this event.
  virtual void Visit(Visitor& visitor) const = 0;
  // "*events.<Type>".
  virtual std::string TypeName() const = 0;
  // The text form (see above).
  virtual std::string String() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;

// The state of one side of the network self-check: 0 online, 1 offline.
struct NetcheckState {
  // The default is the online value, so a state that was not set reads as online. Nothing
  // restricts the number to 0 and 1.
  int32_t value = 0;
  // "online", "offline", or "events.NetcheckState(<n>)" for any other value.
  std::string String() const;
  // Compares the number, and C++20 derives != from it. Two states with the same out-of-range value
  // are equal.
  bool operator==(const NetcheckState&) const = default;
};
// The named values to compare a state with or to set it to. inline constexpr lets many translation
// units include the header and share one definition.
inline constexpr NetcheckState kOnline{0};
inline constexpr NetcheckState kOffline{1};

// Visitor names these types before their definitions, and the definitions need the complete
// Visitor because their inline Visit bodies call it. The order is therefore fixed: these
// declarations, then Visitor, then the structs. A new event type needs an entry here, an operation
// in Visitor, an empty one in BaseVisitor, and its struct with a String body.
struct AccessTokenCreated;
struct AccessTokenDeleted;
struct DeviceExcludeComplete;
struct DeviceExcludeNotFound;
struct DeviceExcludeProgress;
struct DeviceExcludeStarted;
struct DeviceIncludeComplete;
struct DeviceIncludeFound;
struct DeviceIncludeProgress;
struct DeviceIncludeStarted;
struct DeviceIncludeSuccess;
struct DeviceRemoved;
struct DeviceUpdated;
struct FirmwareUpToDate;
struct FirmwareUpdateComplete;
struct FirmwareUpdateFailure;
struct FirmwareUpdateProgress;
struct FirstUserEnterSite;
struct LastUserLeftSite;
struct LocationCreated;
struct LocationDeleted;
struct LocationUpdated;
struct MacroActionCreated;
struct MacroActionDeleted;
struct MacroActivated;
struct MacroAlert;
struct MacroCreated;
struct MacroDeactivated;
struct MacroDeleted;
struct MacroExecuted;
struct MacroExecuting;
struct MacroExecutionFailure;
struct MacroExecutionSkipped;
struct MacroScheduleCreated;
struct MacroScheduleDeleted;
struct MacroTriggerCreated;
struct MacroTriggerDeleted;
struct MacroUpdated;
struct MotionAlert;
struct NetcheckStatus;
struct OpenCloseAlert;
struct SecurityAlarmBreached;
struct SecurityAlarmOff;
struct SecurityAlarmOn;
struct SiteAccessChanged;
struct SiteAccessGranted;
struct SiteAccessRevoked;
struct Status;
struct ThermostatSetting;
struct UserCreated;
struct UserEnterLocation;
struct UserEnterPlace;
struct UserEnterSite;
struct UserInSite;
struct UserLeftLocation;
struct UserLeftPlace;
struct UserLeftSite;

// One operation per event type. The event websocket implements it whole; consumers that
// want a few events derive from BaseVisitor, whose operations do nothing.
class Visitor {
 public:
  // Lets a visitor be deleted through a Visitor pointer. The operations below are pure virtual, so
  // after one is added, a class that implements Visitor directly cannot be instantiated until it
  // handles the new event.
  virtual ~Visitor() = default;
  // The reference is to the event itself, whose life is governed by its EventPtr. A visitor that
  // wants to use the event after the call has to copy it, since holding the reference does not
  // keep it alive.
  virtual void VisitAccessTokenCreated(const AccessTokenCreated& e) = 0;
  virtual void VisitAccessTokenDeleted(const AccessTokenDeleted& e) = 0;
  virtual void VisitDeviceExcludeComplete(const DeviceExcludeComplete& e) = 0;
  virtual void VisitDeviceExcludeNotFound(const DeviceExcludeNotFound& e) = 0;
  virtual void VisitDeviceExcludeProgress(const DeviceExcludeProgress& e) = 0;
  virtual void VisitDeviceExcludeStarted(const DeviceExcludeStarted& e) = 0;
  virtual void VisitDeviceIncludeComplete(const DeviceIncludeComplete& e) = 0;
  virtual void VisitDeviceIncludeFound(const DeviceIncludeFound& e) = 0;
  virtual void VisitDeviceIncludeProgress(const DeviceIncludeProgress& e) = 0;
  virtual void VisitDeviceIncludeStarted(const DeviceIncludeStarted& e) = 0;
  virtual void VisitDeviceIncludeSuccess(const DeviceIncludeSuccess& e) = 0;
  virtual void VisitDeviceRemoved(const DeviceRemoved& e) = 0;
  virtual void VisitDeviceUpdated(const DeviceUpdated& e) = 0;
  virtual void VisitFirmwareUpToDate(const FirmwareUpToDate& e) = 0;
  virtual void VisitFirmwareUpdateComplete(const FirmwareUpdateComplete& e) = 0;
  virtual void VisitFirmwareUpdateFailure(const FirmwareUpdateFailure& e) = 0;
  virtual void VisitFirmwareUpdateProgress(const FirmwareUpdateProgress& e) = 0;
  virtual void VisitFirstUserEnterSite(const FirstUserEnterSite& e) = 0;
  virtual void VisitLastUserLeftSite(const LastUserLeftSite& e) = 0;
  virtual void VisitLocationCreated(const LocationCreated& e) = 0;
  virtual void VisitLocationDeleted(const LocationDeleted& e) = 0;
  virtual void VisitLocationUpdated(const LocationUpdated& e) = 0;
  virtual void VisitMacroActionCreated(const MacroActionCreated& e) = 0;
  virtual void VisitMacroActionDeleted(const MacroActionDeleted& e) = 0;
  virtual void VisitMacroActivated(const MacroActivated& e) = 0;
  virtual void VisitMacroAlert(const MacroAlert& e) = 0;
  virtual void VisitMacroCreated(const MacroCreated& e) = 0;
  virtual void VisitMacroDeactivated(const MacroDeactivated& e) = 0;
  virtual void VisitMacroDeleted(const MacroDeleted& e) = 0;
  virtual void VisitMacroExecuted(const MacroExecuted& e) = 0;
  virtual void VisitMacroExecuting(const MacroExecuting& e) = 0;
  virtual void VisitMacroExecutionFailure(const MacroExecutionFailure& e) = 0;
  virtual void VisitMacroExecutionSkipped(const MacroExecutionSkipped& e) = 0;
  virtual void VisitMacroScheduleCreated(const MacroScheduleCreated& e) = 0;
  virtual void VisitMacroScheduleDeleted(const MacroScheduleDeleted& e) = 0;
  virtual void VisitMacroTriggerCreated(const MacroTriggerCreated& e) = 0;
  virtual void VisitMacroTriggerDeleted(const MacroTriggerDeleted& e) = 0;
  virtual void VisitMacroUpdated(const MacroUpdated& e) = 0;
  virtual void VisitMotionAlert(const MotionAlert& e) = 0;
  virtual void VisitNetcheckStatus(const NetcheckStatus& e) = 0;
  virtual void VisitOpenCloseAlert(const OpenCloseAlert& e) = 0;
  virtual void VisitSecurityAlarmBreached(const SecurityAlarmBreached& e) = 0;
  virtual void VisitSecurityAlarmOff(const SecurityAlarmOff& e) = 0;
  virtual void VisitSecurityAlarmOn(const SecurityAlarmOn& e) = 0;
  virtual void VisitSiteAccessChanged(const SiteAccessChanged& e) = 0;
  virtual void VisitSiteAccessGranted(const SiteAccessGranted& e) = 0;
  virtual void VisitSiteAccessRevoked(const SiteAccessRevoked& e) = 0;
  virtual void VisitStatus(const Status& e) = 0;
  virtual void VisitThermostatSetting(const ThermostatSetting& e) = 0;
  virtual void VisitUserCreated(const UserCreated& e) = 0;
  virtual void VisitUserEnterLocation(const UserEnterLocation& e) = 0;
  virtual void VisitUserEnterPlace(const UserEnterPlace& e) = 0;
  virtual void VisitUserEnterSite(const UserEnterSite& e) = 0;
  virtual void VisitUserInSite(const UserInSite& e) = 0;
  virtual void VisitUserLeftLocation(const UserLeftLocation& e) = 0;
  virtual void VisitUserLeftPlace(const UserLeftPlace& e) = 0;
  virtual void VisitUserLeftSite(const UserLeftSite& e) = 0;
};

// Derived visitors should mark their operations override: a misspelled name or a different
// parameter type would otherwise declare a new function, and the empty body here would run
// instead. Ignored events are silent. A type added later gets its empty body here and causes no
// compile error in derived classes, so a consumer that must handle every type should derive from
// Visitor.
class BaseVisitor : public Visitor {
 public:
  void VisitAccessTokenCreated(const AccessTokenCreated&) override {}
  void VisitAccessTokenDeleted(const AccessTokenDeleted&) override {}
  void VisitDeviceExcludeComplete(const DeviceExcludeComplete&) override {}
  void VisitDeviceExcludeNotFound(const DeviceExcludeNotFound&) override {}
  void VisitDeviceExcludeProgress(const DeviceExcludeProgress&) override {}
  void VisitDeviceExcludeStarted(const DeviceExcludeStarted&) override {}
  void VisitDeviceIncludeComplete(const DeviceIncludeComplete&) override {}
  void VisitDeviceIncludeFound(const DeviceIncludeFound&) override {}
  void VisitDeviceIncludeProgress(const DeviceIncludeProgress&) override {}
  void VisitDeviceIncludeStarted(const DeviceIncludeStarted&) override {}
  void VisitDeviceIncludeSuccess(const DeviceIncludeSuccess&) override {}
  void VisitDeviceRemoved(const DeviceRemoved&) override {}
  void VisitDeviceUpdated(const DeviceUpdated&) override {}
  void VisitFirmwareUpToDate(const FirmwareUpToDate&) override {}
  void VisitFirmwareUpdateComplete(const FirmwareUpdateComplete&) override {}
  void VisitFirmwareUpdateFailure(const FirmwareUpdateFailure&) override {}
  void VisitFirmwareUpdateProgress(const FirmwareUpdateProgress&) override {}
  void VisitFirstUserEnterSite(const FirstUserEnterSite&) override {}
  void VisitLastUserLeftSite(const LastUserLeftSite&) override {}
  void VisitLocationCreated(const LocationCreated&) override {}
  void VisitLocationDeleted(const LocationDeleted&) override {}
  void VisitLocationUpdated(const LocationUpdated&) override {}
  void VisitMacroActionCreated(const MacroActionCreated&) override {}
  void VisitMacroActionDeleted(const MacroActionDeleted&) override {}
  void VisitMacroActivated(const MacroActivated&) override {}
  void VisitMacroAlert(const MacroAlert&) override {}
  void VisitMacroCreated(const MacroCreated&) override {}
  void VisitMacroDeactivated(const MacroDeactivated&) override {}
  void VisitMacroDeleted(const MacroDeleted&) override {}
  void VisitMacroExecuted(const MacroExecuted&) override {}
  void VisitMacroExecuting(const MacroExecuting&) override {}
  void VisitMacroExecutionFailure(const MacroExecutionFailure&) override {}
  void VisitMacroExecutionSkipped(const MacroExecutionSkipped&) override {}
  void VisitMacroScheduleCreated(const MacroScheduleCreated&) override {}
  void VisitMacroScheduleDeleted(const MacroScheduleDeleted&) override {}
  void VisitMacroTriggerCreated(const MacroTriggerCreated&) override {}
  void VisitMacroTriggerDeleted(const MacroTriggerDeleted&) override {}
  void VisitMacroUpdated(const MacroUpdated&) override {}
  void VisitMotionAlert(const MotionAlert&) override {}
  void VisitNetcheckStatus(const NetcheckStatus&) override {}
  void VisitOpenCloseAlert(const OpenCloseAlert&) override {}
  void VisitSecurityAlarmBreached(const SecurityAlarmBreached&) override {}
  void VisitSecurityAlarmOff(const SecurityAlarmOff&) override {}
  void VisitSecurityAlarmOn(const SecurityAlarmOn&) override {}
  void VisitSiteAccessChanged(const SiteAccessChanged&) override {}
  void VisitSiteAccessGranted(const SiteAccessGranted&) override {}
  void VisitSiteAccessRevoked(const SiteAccessRevoked&) override {}
  void VisitStatus(const Status&) override {}
  void VisitThermostatSetting(const ThermostatSetting&) override {}
  void VisitUserCreated(const UserCreated&) override {}
  void VisitUserEnterLocation(const UserEnterLocation&) override {}
  void VisitUserEnterPlace(const UserEnterPlace&) override {}
  void VisitUserEnterSite(const UserEnterSite&) override {}
  void VisitUserInSite(const UserInSite&) override {}
  void VisitUserLeftLocation(const UserLeftLocation&) override {}
  void VisitUserLeftPlace(const UserLeftPlace&) override {}
  void VisitUserLeftSite(const UserLeftSite&) override {}
};

// The pattern of the event structs: public fields, a default constructor for filling them one by
// one, and a constructor that takes them all in order, which Make uses. final means no type
// derives from it, so a successful dynamic_cast identifies exactly this type. This event has no
// Timestamp, so the token is its whole content.
struct AccessTokenCreated final : Event {
  // Named like its type; core:: keeps the two apart inside the struct. The pointer shares
  // ownership, so the record lives at least as long as the event holds it.
  std::shared_ptr<core::AccessToken> AccessToken;
  AccessTokenCreated() = default;
  // explicit because a single argument would otherwise allow a bare token pointer to turn into an
  // event unasked. The argument is taken by value and moved in, so a caller that gives up its
  // pointer pays no reference count change.
  explicit AccessTokenCreated(std::shared_ptr<core::AccessToken> accesstoken)
      : AccessToken(std::move(accesstoken)) {}
  // Inside this body *this has the concrete type, which the matching operation requires. Calling
  // another type's operation here would not compile, because the event types do not convert to
  // each other.
  void Visit(Visitor& v) const override { v.VisitAccessTokenCreated(*this); }
  // The leading *events. is part of the name, so a consumer that compares names has to include it.
  // The same text opens the String form.
  std::string TypeName() const override { return "*events.AccessTokenCreated"; }
  std::string String() const override;
};

// Has the same single field as AccessTokenCreated, so the type is what tells creation from
// deletion. The event holds the token record through its own shared pointer, so consumers can
// still read it when other owners have let go.
struct AccessTokenDeleted final : Event {
  std::shared_ptr<core::AccessToken> AccessToken;
  AccessTokenDeleted() = default;
  explicit AccessTokenDeleted(std::shared_ptr<core::AccessToken> accesstoken)
      : AccessToken(std::move(accesstoken)) {}
  void Visit(Visitor& v) const override { v.VisitAccessTokenDeleted(*this); }
  std::string TypeName() const override { return "*events.AccessTokenDeleted"; }
  std::string String() const override;
};

// Ends with Err, which decides how to read the event: on success it holds no error and the text
// shows Err:<nil>, otherwise the failure's message. Site 3 and gateway 12 without an error give
// Site:{ID:3} Gateway:{ID:12} Err:<nil> after the time.
struct DeviceExcludeComplete final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  // A core::Device, although the firmware events further down have a field of the same name with
  // type core::Gateway. Code shared between the two groups has to allow for that.
  std::shared_ptr<core::Device> Gateway;
  hubwarden::Error Err;
  DeviceExcludeComplete() = default;
  // Members are initialised in the order they are declared, not in the order of this list, so the
  // list should follow the field order when a field is added.
  DeviceExcludeComplete(Time timestamp, std::shared_ptr<core::Site> site,
                        std::shared_ptr<core::Device> gateway, hubwarden::Error err)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Gateway(std::move(gateway)),
        Err(std::move(err)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceExcludeComplete(*this); }
  std::string TypeName() const override { return "*events.DeviceExcludeComplete"; }
  std::string String() const override;
};

// Has the same fields as DeviceExcludeProgress and DeviceExcludeStarted, so for equal values the
// text differs in the type name alone. It carries no Err; a consumer learns the outcome from the
// type itself.
struct DeviceExcludeNotFound final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceExcludeNotFound() = default;
  DeviceExcludeNotFound(Time timestamp, std::shared_ptr<core::Site> site,
                        std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceExcludeNotFound(*this); }
  std::string TypeName() const override { return "*events.DeviceExcludeNotFound"; }
  std::string String() const override;
};

struct DeviceExcludeProgress final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceExcludeProgress() = default;
  DeviceExcludeProgress(Time timestamp, std::shared_ptr<core::Site> site,
                        std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceExcludeProgress(*this); }
  std::string TypeName() const override { return "*events.DeviceExcludeProgress"; }
  std::string String() const override;
};

// Unlike DeviceIncludeStarted it has no SetDevice, so Site and Gateway are set one by one or
// through the constructor, and nothing here checks that the gateway belongs to the site.
struct DeviceExcludeStarted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceExcludeStarted() = default;
  DeviceExcludeStarted(Time timestamp, std::shared_ptr<core::Site> site,
                       std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceExcludeStarted(*this); }
  std::string TypeName() const override { return "*events.DeviceExcludeStarted"; }
  std::string String() const override;
};

// Mirrors DeviceExcludeComplete field for field, down to the meaning of Err. It lists no devices;
// those travel in DeviceIncludeSuccess, so a consumer that needs them has to handle that event
// too.
struct DeviceIncludeComplete final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  hubwarden::Error Err;
  DeviceIncludeComplete() = default;
  DeviceIncludeComplete(Time timestamp, std::shared_ptr<core::Site> site,
                        std::shared_ptr<core::Device> gateway, hubwarden::Error err)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Gateway(std::move(gateway)),
        Err(std::move(err)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceIncludeComplete(*this); }
  std::string TypeName() const override { return "*events.DeviceIncludeComplete"; }
  std::string String() const override;
};

// SetDevice puts the device it is given into Gateway, so device 12 of site 3 shows as Site:{ID:3}
// Gateway:{ID:12}. It has to be called on an event that is still non-const, which rules out the
// result of Make, a pointer to const.
struct DeviceIncludeFound final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceIncludeFound() = default;
  DeviceIncludeFound(Time timestamp, std::shared_ptr<core::Site> site,
                     std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  // Site = the device's site (also when absent), Gateway = the device.
  void SetDevice(const std::shared_ptr<core::Device>& device);
  void Visit(Visitor& v) const override { v.VisitDeviceIncludeFound(*this); }
  std::string TypeName() const override { return "*events.DeviceIncludeFound"; }
  std::string String() const override;
};

// A default-constructed event filled by SetDevice still has a default Timestamp, because SetDevice
// touches Site and Gateway alone; the time has to be assigned as well.
struct DeviceIncludeProgress final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceIncludeProgress() = default;
  DeviceIncludeProgress(Time timestamp, std::shared_ptr<core::Site> site,
                        std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  // Site = the device's site (also when absent), Gateway = the device.
  void SetDevice(const std::shared_ptr<core::Device>& device);
  void Visit(Visitor& v) const override { v.VisitDeviceIncludeProgress(*this); }
  std::string TypeName() const override { return "*events.DeviceIncludeProgress"; }
  std::string String() const override;
};

// Site and Gateway can be filled in two ways: through the constructor, where they are independent,
// or through SetDevice, where Site is read from the device. A later SetDevice replaces both,
// including values given to the constructor.
struct DeviceIncludeStarted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Gateway;
  DeviceIncludeStarted() = default;
  DeviceIncludeStarted(Time timestamp, std::shared_ptr<core::Site> site,
                       std::shared_ptr<core::Device> gateway)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Gateway(std::move(gateway)) {}
  // Site = the device's site (also when absent), Gateway = the device.
  void SetDevice(const std::shared_ptr<core::Device>& device);
  void Visit(Visitor& v) const override { v.VisitDeviceIncludeStarted(*this); }
  std::string TypeName() const override { return "*events.DeviceIncludeStarted"; }
  std::string String() const override;
};

// Reports a list where the other inclusion events name one gateway; there is no Gateway field.
// Devices 4 and 5 show as Devices:[{ID:4} {ID:5}].
struct DeviceIncludeSuccess final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  // The vector is stored unchecked: it may be empty, which shows as [], and may hold null entries,
  // which show as <nil>. Consumers that dereference the entries have to test them.
  std::vector<std::shared_ptr<core::Device>> Devices;
  DeviceIncludeSuccess() = default;
  DeviceIncludeSuccess(Time timestamp, std::shared_ptr<core::Site> site,
                       std::vector<std::shared_ptr<core::Device>> devices)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Devices(std::move(devices)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceIncludeSuccess(*this); }
  std::string TypeName() const override { return "*events.DeviceIncludeSuccess"; }
  std::string String() const override;
};

// Site is carried beside the device rather than read through it, so consumers need not follow
// device->Site. Either pointer may be null, and a null one shows as <nil>.
struct DeviceRemoved final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Device;
  DeviceRemoved() = default;
  DeviceRemoved(Time timestamp, std::shared_ptr<core::Site> site,
                std::shared_ptr<core::Device> device)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Device(std::move(device)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceRemoved(*this); }
  std::string TypeName() const override { return "*events.DeviceRemoved"; }
  std::string String() const override;
};

// Tells which device changed, not what changed: there is no old value or list of fields, so a
// consumer that needs the difference has to keep its own earlier copy.
struct DeviceUpdated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  // The event is const to its consumers, but the record behind this pointer is not. A change made
  // to the device through it would be seen by the other consumers, so treat it as read-only.
  std::shared_ptr<core::Device> Device;
  DeviceUpdated() = default;
  DeviceUpdated(Time timestamp, std::shared_ptr<core::Site> site,
                std::shared_ptr<core::Device> device)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Device(std::move(device)) {}
  void Visit(Visitor& v) const override { v.VisitDeviceUpdated(*this); }
  std::string TypeName() const override { return "*events.DeviceUpdated"; }
  std::string String() const override;
};

// The firmware events have no Timestamp, so a consumer that needs the time has to take it on
// arrival. Version 1.2 for gateway 12 shows as Gateway:{ID:12} Version:1.2.
struct FirmwareUpToDate final : Event {
  std::shared_ptr<core::Gateway> Gateway;
  std::string Version;
  FirmwareUpToDate() = default;
  FirmwareUpToDate(std::shared_ptr<core::Gateway> gateway, std::string version)
      : Gateway(std::move(gateway)), Version(std::move(version)) {}
  void Visit(Visitor& v) const override { v.VisitFirmwareUpToDate(*this); }
  std::string TypeName() const override { return "*events.FirmwareUpToDate"; }
  std::string String() const override;
};

// Success has a type of its own here, unlike DeviceIncludeComplete, where Err decides. The failing
// case is FirmwareUpdateFailure, so no Err field is needed.
struct FirmwareUpdateComplete final : Event {
  std::shared_ptr<core::Gateway> Gateway;
  std::string Version;
  FirmwareUpdateComplete() = default;
  FirmwareUpdateComplete(std::shared_ptr<core::Gateway> gateway, std::string version)
      : Gateway(std::move(gateway)), Version(std::move(version)) {}
  void Visit(Visitor& v) const override { v.VisitFirmwareUpdateComplete(*this); }
  std::string TypeName() const override { return "*events.FirmwareUpdateComplete"; }
  std::string String() const override;
};

struct FirmwareUpdateFailure final : Event {
  std::shared_ptr<core::Gateway> Gateway;
  std::string Version;
  hubwarden::Error Err;
  FirmwareUpdateFailure() = default;
  FirmwareUpdateFailure(std::shared_ptr<core::Gateway> gateway, std::string version,
                        hubwarden::Error err)
      : Gateway(std::move(gateway)), Version(std::move(version)), Err(std::move(err)) {}
  void Visit(Visitor& v) const override { v.VisitFirmwareUpdateFailure(*this); }
  std::string TypeName() const override { return "*events.FirmwareUpdateFailure"; }
  std::string String() const override;
};

struct FirmwareUpdateProgress final : Event {
  std::shared_ptr<core::Gateway> Gateway;
  std::string Version;
  // A plain number that the constructor stores unchecked; neither its range nor its unit is fixed
  // here. 40 shows as Progress:40, without a sign or unit.
  int32_t Progress = 0;
  FirmwareUpdateProgress() = default;
  FirmwareUpdateProgress(std::shared_ptr<core::Gateway> gateway, std::string version,
                         int32_t progress)
      : Gateway(std::move(gateway)), Version(std::move(version)), Progress(std::move(progress)) {}
  void Visit(Visitor& v) const override { v.VisitFirmwareUpdateProgress(*this); }
  std::string TypeName() const override { return "*events.FirmwareUpdateProgress"; }
  std::string String() const override;
};

// Timestamp is stored but missing from the text, so two such events for one site and user read the
// same in the log. Consumers that care about the order have to compare the field.
struct FirstUserEnterSite final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  FirstUserEnterSite() = default;
  FirstUserEnterSite(Time timestamp, std::shared_ptr<core::Site> site,
                     std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitFirstUserEnterSite(*this); }
  std::string TypeName() const override { return "*events.FirstUserEnterSite"; }
  std::string String() const override;
};

// Counterpart of FirstUserEnterSite with the same fields and text shape: site 3 and user 8 give
// *events.LastUserLeftSite(site=3,user=8). An absent user gives user=0.
struct LastUserLeftSite final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  LastUserLeftSite() = default;
  LastUserLeftSite(Time timestamp, std::shared_ptr<core::Site> site,
                   std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitLastUserLeftSite(*this); }
  std::string TypeName() const override { return "*events.LastUserLeftSite"; }
  std::string String() const override;
};

// Location and Site are separate pointers, and nothing here ties the location to the site.
// Location 5 of site 3 shows as Site:{ID:3} Location:{ID:5} after the time.
struct LocationCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  LocationCreated() = default;
  LocationCreated(Time timestamp, std::shared_ptr<core::Site> site,
                  std::shared_ptr<core::Location> location)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Location(std::move(location)) {}
  void Visit(Visitor& v) const override { v.VisitLocationCreated(*this); }
  std::string TypeName() const override { return "*events.LocationCreated"; }
  std::string String() const override;
};

// Carries the location record itself and not just its identifier, so consumers can clean up what
// they keep for it without looking it up again.
struct LocationDeleted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  LocationDeleted() = default;
  LocationDeleted(Time timestamp, std::shared_ptr<core::Site> site,
                  std::shared_ptr<core::Location> location)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Location(std::move(location)) {}
  void Visit(Visitor& v) const override { v.VisitLocationDeleted(*this); }
  std::string TypeName() const override { return "*events.LocationDeleted"; }
  std::string String() const override;
};

// Names the changed location without saying what changed. Handlers see the record as it is when
// they read it, because the event shares the record and does not copy it.
struct LocationUpdated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  LocationUpdated() = default;
  LocationUpdated(Time timestamp, std::shared_ptr<core::Site> site,
                  std::shared_ptr<core::Location> location)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Location(std::move(location)) {}
  void Visit(Visitor& v) const override { v.VisitLocationUpdated(*this); }
  std::string TypeName() const override { return "*events.LocationUpdated"; }
  std::string String() const override;
};

// Names both the macro and the action, so a handler need not search for the action's owner.
// Actions, schedules and triggers each have their own pair of created and deleted events, with no
// updated event for any of the three.
struct MacroActionCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::MacroAction> Action;
  MacroActionCreated() = default;
  MacroActionCreated(Time timestamp, std::shared_ptr<core::Macro> macro,
                     std::shared_ptr<core::MacroAction> action)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Action(std::move(action)) {}
  void Visit(Visitor& v) const override { v.VisitMacroActionCreated(*this); }
  std::string TypeName() const override { return "*events.MacroActionCreated"; }
  std::string String() const override;
};

// Macro and Action point to different types, so swapping them in the constructor call does not
// compile.
struct MacroActionDeleted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::MacroAction> Action;
  MacroActionDeleted() = default;
  MacroActionDeleted(Time timestamp, std::shared_ptr<core::Macro> macro,
                     std::shared_ptr<core::MacroAction> action)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Action(std::move(action)) {}
  void Visit(Visitor& v) const override { v.VisitMacroActionDeleted(*this); }
  std::string TypeName() const override { return "*events.MacroActionDeleted"; }
  std::string String() const override;
};

// Activation is an event of its own with MacroDeactivated as the other half; the new state is told
// by the type, and no flag is stored.
struct MacroActivated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  MacroActivated() = default;
  MacroActivated(Time timestamp, std::shared_ptr<core::Macro> macro)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)) {}
  void Visit(Visitor& v) const override { v.VisitMacroActivated(*this); }
  std::string TypeName() const override { return "*events.MacroActivated"; }
  std::string String() const override;
};

// Refers to the macro by number and holds no record, so a consumer that needs more has to look it
// up and allow for it being gone. The text is *events.MacroAlert(id=7) for number 7 and leaves the
// Timestamp out.
struct MacroAlert final : Event {
  Time Timestamp;
  int64_t MacroID = 0;
  MacroAlert() = default;
  MacroAlert(Time timestamp, int64_t macroid)
      : Timestamp(std::move(timestamp)), MacroID(std::move(macroid)) {}
  void Visit(Visitor& v) const override { v.VisitMacroAlert(*this); }
  std::string TypeName() const override { return "*events.MacroAlert"; }
  std::string String() const override;
};

struct MacroCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  MacroCreated() = default;
  MacroCreated(Time timestamp, std::shared_ptr<core::Macro> macro)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)) {}
  void Visit(Visitor& v) const override { v.VisitMacroCreated(*this); }
  std::string TypeName() const override { return "*events.MacroCreated"; }
  std::string String() const override;
};

struct MacroDeactivated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  MacroDeactivated() = default;
  MacroDeactivated(Time timestamp, std::shared_ptr<core::Macro> macro)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)) {}
  void Visit(Visitor& v) const override { v.VisitMacroDeactivated(*this); }
  std::string TypeName() const override { return "*events.MacroDeactivated"; }
  std::string String() const override;
};

struct MacroDeleted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  MacroDeleted() = default;
  MacroDeleted(Time timestamp, std::shared_ptr<core::Macro> macro)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)) {}
  void Visit(Visitor& v) const override { v.VisitMacroDeleted(*this); }
  std::string TypeName() const override { return "*events.MacroDeleted"; }
  std::string String() const override;
};

// Stores its number as MacroID, while MacroExecuting, MacroExecutionFailure and
// MacroExecutionSkipped call theirs ID. Generic code over these types has to allow for both names.
struct MacroExecuted final : Event {
  Time Timestamp;
  int64_t MacroID = 0;
  MacroExecuted() = default;
  MacroExecuted(Time timestamp, int64_t macroid)
      : Timestamp(std::move(timestamp)), MacroID(std::move(macroid)) {}
  void Visit(Visitor& v) const override { v.VisitMacroExecuted(*this); }
  std::string TypeName() const override { return "*events.MacroExecuted"; }
  std::string String() const override;
};

// Uses the default text with the time and ID:7, so a case-sensitive log search for id=7 finds
// MacroExecuted and not this event.
struct MacroExecuting final : Event {
  Time Timestamp;
  int64_t ID = 0;
  MacroExecuting() = default;
  MacroExecuting(Time timestamp, int64_t id) : Timestamp(std::move(timestamp)), ID(std::move(id)) {}
  void Visit(Visitor& v) const override { v.VisitMacroExecuting(*this); }
  std::string TypeName() const override { return "*events.MacroExecuting"; }
  std::string String() const override;
};

// With ID 7 and an error whose message is timeout, the text ends in ID:7 Err:timeout}). The
// message goes in unescaped and may contain spaces or braces, so the text cannot be split reliably
// into fields.
struct MacroExecutionFailure final : Event {
  Time Timestamp;
  int64_t ID = 0;
  hubwarden::Error Err;
  MacroExecutionFailure() = default;
  MacroExecutionFailure(Time timestamp, int64_t id, hubwarden::Error err)
      : Timestamp(std::move(timestamp)), ID(std::move(id)), Err(std::move(err)) {}
  void Visit(Visitor& v) const override { v.VisitMacroExecutionFailure(*this); }
  std::string TypeName() const override { return "*events.MacroExecutionFailure"; }
  std::string String() const override;
};

// Gives no reason for the skip: there is no Err or text field, so the type, the number and the
// time are what a consumer gets.
struct MacroExecutionSkipped final : Event {
  Time Timestamp;
  int64_t ID = 0;
  MacroExecutionSkipped() = default;
  MacroExecutionSkipped(Time timestamp, int64_t id)
      : Timestamp(std::move(timestamp)), ID(std::move(id)) {}
  void Visit(Visitor& v) const override { v.VisitMacroExecutionSkipped(*this); }
  std::string TypeName() const override { return "*events.MacroExecutionSkipped"; }
  std::string String() const override;
};

// Macro 7 with schedule 2 shows as Macro:{ID:7} Schedule:{ID:2}. A null schedule is accepted and
// shows as <nil>.
struct MacroScheduleCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::Schedule> Schedule;
  MacroScheduleCreated() = default;
  MacroScheduleCreated(Time timestamp, std::shared_ptr<core::Macro> macro,
                       std::shared_ptr<core::Schedule> schedule)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Schedule(std::move(schedule)) {}
  void Visit(Visitor& v) const override { v.VisitMacroScheduleCreated(*this); }
  std::string TypeName() const override { return "*events.MacroScheduleCreated"; }
  std::string String() const override;
};

struct MacroScheduleDeleted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::Schedule> Schedule;
  MacroScheduleDeleted() = default;
  MacroScheduleDeleted(Time timestamp, std::shared_ptr<core::Macro> macro,
                       std::shared_ptr<core::Schedule> schedule)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Schedule(std::move(schedule)) {}
  void Visit(Visitor& v) const override { v.VisitMacroScheduleDeleted(*this); }
  std::string TypeName() const override { return "*events.MacroScheduleDeleted"; }
  std::string String() const override;
};

// The last field is named Trigger although its type is core::MacroTrigger; the text uses the
// field's name, as in Trigger:{ID:4}.
struct MacroTriggerCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::MacroTrigger> Trigger;
  MacroTriggerCreated() = default;
  MacroTriggerCreated(Time timestamp, std::shared_ptr<core::Macro> macro,
                      std::shared_ptr<core::MacroTrigger> trigger)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Trigger(std::move(trigger)) {}
  void Visit(Visitor& v) const override { v.VisitMacroTriggerCreated(*this); }
  std::string TypeName() const override { return "*events.MacroTriggerCreated"; }
  std::string String() const override;
};

struct MacroTriggerDeleted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  std::shared_ptr<core::MacroTrigger> Trigger;
  MacroTriggerDeleted() = default;
  MacroTriggerDeleted(Time timestamp, std::shared_ptr<core::Macro> macro,
                      std::shared_ptr<core::MacroTrigger> trigger)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)), Trigger(std::move(trigger)) {}
  void Visit(Visitor& v) const override { v.VisitMacroTriggerDeleted(*this); }
  std::string TypeName() const override { return "*events.MacroTriggerDeleted"; }
  std::string String() const override;
};

// Reports a change to the macro without details. Activation and deactivation have types of their
// own, so a consumer that follows them should not rely on this event alone.
struct MacroUpdated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Macro> Macro;
  MacroUpdated() = default;
  MacroUpdated(Time timestamp, std::shared_ptr<core::Macro> macro)
      : Timestamp(std::move(timestamp)), Macro(std::move(macro)) {}
  void Visit(Visitor& v) const override { v.VisitMacroUpdated(*this); }
  std::string TypeName() const override { return "*events.MacroUpdated"; }
  std::string String() const override;
};

// Value is part of the message, so an event with Value false is possible, and a consumer must read
// the field before it reacts to the event's type.
struct MotionAlert final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Device;
  bool Value = false;
  MotionAlert() = default;
  MotionAlert(Time timestamp, std::shared_ptr<core::Site> site,
              std::shared_ptr<core::Device> device, bool value)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Device(std::move(device)),
        Value(std::move(value)) {}
  void Visit(Visitor& v) const override { v.VisitMotionAlert(*this); }
  std::string TypeName() const override { return "*events.MotionAlert"; }
  std::string String() const override;
};

// Carries the two states together, so a consumer that saw just one side change still gets the
// other. There is no Timestamp and no former state; detecting a change means keeping the last
// event.
struct NetcheckStatus final : Event {
  // Both sides start as kOnline, so a default-constructed event reports no fault until the fields
  // are set.
  NetcheckState LAN = kOnline;
  NetcheckState WAN = kOnline;
  NetcheckStatus() = default;
  // Both parameters have the same type, so swapping lan and wan would compile unnoticed; the order
  // is LAN first.
  NetcheckStatus(NetcheckState lan, NetcheckState wan) : LAN(std::move(lan)), WAN(std::move(wan)) {}
  void Visit(Visitor& v) const override { v.VisitNetcheckStatus(*this); }
  std::string TypeName() const override { return "*events.NetcheckStatus"; }
  std::string String() const override;
};

// The same layout as MotionAlert but unrelated to it by type. Device 12 of site 3 with a true
// value shows as Site:{ID:3} Device:{ID:12} Value:true.
struct OpenCloseAlert final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Device> Device;
  // Which of the two states true stands for is not fixed by this type; a consumer has to take it
  // from the emitter.
  bool Value = false;
  OpenCloseAlert() = default;
  OpenCloseAlert(Time timestamp, std::shared_ptr<core::Site> site,
                 std::shared_ptr<core::Device> device, bool value)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Device(std::move(device)),
        Value(std::move(value)) {}
  void Visit(Visitor& v) const override { v.VisitOpenCloseAlert(*this); }
  std::string TypeName() const override { return "*events.OpenCloseAlert"; }
  std::string String() const override;
};

// Names the site alone, whereas SecurityAlarmOn and SecurityAlarmOff also have a Location. A
// consumer that wants the location of the breach cannot get it from this event.
struct SecurityAlarmBreached final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  SecurityAlarmBreached() = default;
  SecurityAlarmBreached(Time timestamp, std::shared_ptr<core::Site> site)
      : Timestamp(std::move(timestamp)), Site(std::move(site)) {}
  void Visit(Visitor& v) const override { v.VisitSecurityAlarmBreached(*this); }
  std::string TypeName() const override { return "*events.SecurityAlarmBreached"; }
  std::string String() const override;
};

// A null Location is accepted and shows as Location:<nil>, so a consumer has to test it before
// reading it.
struct SecurityAlarmOff final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  SecurityAlarmOff() = default;
  SecurityAlarmOff(Time timestamp, std::shared_ptr<core::Site> site,
                   std::shared_ptr<core::Location> location)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Location(std::move(location)) {}
  void Visit(Visitor& v) const override { v.VisitSecurityAlarmOff(*this); }
  std::string TypeName() const override { return "*events.SecurityAlarmOff"; }
  std::string String() const override;
};

struct SecurityAlarmOn final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  SecurityAlarmOn() = default;
  SecurityAlarmOn(Time timestamp, std::shared_ptr<core::Site> site,
                  std::shared_ptr<core::Location> location)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), Location(std::move(location)) {}
  void Visit(Visitor& v) const override { v.VisitSecurityAlarmOn(*this); }
  std::string TypeName() const override { return "*events.SecurityAlarmOn"; }
  std::string String() const override;
};

// The new level of access is not a field here, so a consumer has to obtain it elsewhere. Granting
// and revoking have separate types.
struct SiteAccessChanged final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  SiteAccessChanged() = default;
  SiteAccessChanged(Time timestamp, std::shared_ptr<core::Site> site,
                    std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitSiteAccessChanged(*this); }
  std::string TypeName() const override { return "*events.SiteAccessChanged"; }
  std::string String() const override;
};

// User 8 on site 3 shows as Site:{ID:3} User:{ID:8}, in the long form. The presence events such as
// UserEnterSite print the same pair as site=3,user=8.
struct SiteAccessGranted final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  SiteAccessGranted() = default;
  SiteAccessGranted(Time timestamp, std::shared_ptr<core::Site> site,
                    std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitSiteAccessGranted(*this); }
  std::string TypeName() const override { return "*events.SiteAccessGranted"; }
  std::string String() const override;
};

struct SiteAccessRevoked final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  SiteAccessRevoked() = default;
  SiteAccessRevoked(Time timestamp, std::shared_ptr<core::Site> site,
                    std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitSiteAccessRevoked(*this); }
  std::string TypeName() const override { return "*events.SiteAccessRevoked"; }
  std::string String() const override;
};

// Has no Timestamp and no pointers, so a copy of it stands on its own. A default-constructed one
// shows as FirmwareVersion: FirmwareUpdate:false WiFiSignal:0, with nothing after the first colon.
struct Status final : Event {
  std::string FirmwareVersion;
  bool FirmwareUpdate = false;
  // Stored unchecked and printed without a unit. 0 is also the default, so it cannot be told from
  // a value that was not set.
  int32_t WiFiSignal = 0;
  Status() = default;
  Status(std::string firmwareversion, bool firmwareupdate, int32_t wifisignal)
      : FirmwareVersion(std::move(firmwareversion)),
        FirmwareUpdate(std::move(firmwareupdate)),
        WiFiSignal(std::move(wifisignal)) {}
  void Visit(Visitor& v) const override { v.VisitStatus(*this); }
  std::string TypeName() const override { return "*events.Status"; }
  std::string String() const override;
};

// The event shares its name with the record it carries, so the record is written
// core::ThermostatSetting throughout the struct; the bare name would mean the event itself.
struct ThermostatSetting final : Event {
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  std::shared_ptr<core::Device> Device;
  // The text shows this record's identifier alone, as in Setting:{ID:9}; the values inside it do
  // not appear there.
  std::shared_ptr<core::ThermostatSetting> Setting;
  ThermostatSetting() = default;
  ThermostatSetting(std::shared_ptr<core::Site> site, std::shared_ptr<core::Location> location,
                    std::shared_ptr<core::Device> device,
                    std::shared_ptr<core::ThermostatSetting> setting)
      : Site(std::move(site)),
        Location(std::move(location)),
        Device(std::move(device)),
        Setting(std::move(setting)) {}
  void Visit(Visitor& v) const override { v.VisitThermostatSetting(*this); }
  std::string TypeName() const override { return "*events.ThermostatSetting"; }
  std::string String() const override;
};

struct UserCreated final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  UserCreated() = default;
  UserCreated(Time timestamp, std::shared_ptr<core::Site> site, std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserCreated(*this); }
  std::string TypeName() const override { return "*events.UserCreated"; }
  std::string String() const override;
};

// Has four fields but shows two: location 5 and user 8 give
// *events.UserEnterLocation(location=5,user=8). Site and Timestamp can be read from the fields but
// not from the text.
struct UserEnterLocation final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  std::shared_ptr<core::User> User;
  UserEnterLocation() = default;
  UserEnterLocation(Time timestamp, std::shared_ptr<core::Site> site,
                    std::shared_ptr<core::Location> location, std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Location(std::move(location)),
        User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserEnterLocation(*this); }
  std::string TypeName() const override { return "*events.UserEnterLocation"; }
  std::string String() const override;
};

// Unlike UserEnterLocation there is no Site field, so a handler for both cannot assume one. The
// text uses place= as its key.
struct UserEnterPlace final : Event {
  Time Timestamp;
  std::shared_ptr<core::Place> Place;
  std::shared_ptr<core::User> User;
  UserEnterPlace() = default;
  UserEnterPlace(Time timestamp, std::shared_ptr<core::Place> place,
                 std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Place(std::move(place)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserEnterPlace(*this); }
  std::string TypeName() const override { return "*events.UserEnterPlace"; }
  std::string String() const override;
};

// FirstUserEnterSite is a separate type with the same fields. A dynamic_cast to one does not match
// the other, so a consumer interested in both has to handle both.
struct UserEnterSite final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  UserEnterSite() = default;
  UserEnterSite(Time timestamp, std::shared_ptr<core::Site> site, std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserEnterSite(*this); }
  std::string TypeName() const override { return "*events.UserEnterSite"; }
  std::string String() const override;
};

// Puts both outcomes into one type through InSite, where UserEnterSite and UserLeftSite use two
// types. User 8 outside site 3 gives *events.UserInSite(site=3,user=8,in_site=false).
struct UserInSite final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  bool InSite = false;
  UserInSite() = default;
  UserInSite(Time timestamp, std::shared_ptr<core::Site> site, std::shared_ptr<core::User> user,
             bool insite)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        User(std::move(user)),
        InSite(std::move(insite)) {}
  void Visit(Visitor& v) const override { v.VisitUserInSite(*this); }
  std::string TypeName() const override { return "*events.UserInSite"; }
  std::string String() const override;
};

struct UserLeftLocation final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Location> Location;
  std::shared_ptr<core::User> User;
  UserLeftLocation() = default;
  UserLeftLocation(Time timestamp, std::shared_ptr<core::Site> site,
                   std::shared_ptr<core::Location> location, std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)),
        Site(std::move(site)),
        Location(std::move(location)),
        User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserLeftLocation(*this); }
  std::string TypeName() const override { return "*events.UserLeftLocation"; }
  std::string String() const override;
};

// The same fields as UserEnterPlace, with the user last. Place 2 and user 8 give
// *events.UserLeftPlace(place=2,user=8).
struct UserLeftPlace final : Event {
  Time Timestamp;
  std::shared_ptr<core::Place> Place;
  std::shared_ptr<core::User> User;
  UserLeftPlace() = default;
  UserLeftPlace(Time timestamp, std::shared_ptr<core::Place> place,
                std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Place(std::move(place)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserLeftPlace(*this); }
  std::string TypeName() const override { return "*events.UserLeftPlace"; }
  std::string String() const override;
};

// Does not tell whether other users remain on the site; LastUserLeftSite is a separate type.
struct UserLeftSite final : Event {
  Time Timestamp;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::User> User;
  UserLeftSite() = default;
  UserLeftSite(Time timestamp, std::shared_ptr<core::Site> site, std::shared_ptr<core::User> user)
      : Timestamp(std::move(timestamp)), Site(std::move(site)), User(std::move(user)) {}
  void Visit(Visitor& v) const override { v.VisitUserLeftSite(*this); }
  std::string TypeName() const override { return "*events.UserLeftSite"; }
  std::string String() const override;
};

// The event's text form.
std::string ToString(const Event& event);

// The dispatcher for values that arrive from the bus: calls event->Visit(visitor); a null
// value is no event: "cannot visit event: <nil>" goes to `report`, or to the error-tracking
// client when no report is given, and no visitor operation runs.
void Visit(const EventPtr& event, Visitor& visitor,
           const std::function<void(const Error&)>& report = {});

// Builds a shared event from its fields in order: Make<MacroExecuted>(Time::Now(), 7).
template <typename T, typename... Args>
std::shared_ptr<const T> Make(Args&&... args) {
  // Constructs the event as const in one allocation with its reference count, and the result
  // converts to EventPtr. The arguments must match all fields or be left out entirely; with none,
  // the default constructor runs and the event stays at its defaults, since the result gives const
  // access. nullptr works for a record pointer, while a braced list cannot be deduced as an
  // argument.
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace hubwarden::events

// Lets fmt print an Event by its text form. fmt picks a formatter by exact type, so this one
// serves a const Event&, not a struct such as MacroExecuted or an EventPtr; dereference the
// pointer or bind to Event first. Inheriting from the string_view formatter brings in its parse,
// so width and alignment apply to the whole text: {:>40} pads a shorter one on the left to 40
// columns.
template <>
struct fmt::formatter<hubwarden::events::Event> : fmt::formatter<std::string_view> {
  auto format(const hubwarden::events::Event& e, fmt::format_context& ctx) const {
    // String returns a temporary that lives until the end of this full expression, so the view
    // made from it stays valid for the whole call.
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
