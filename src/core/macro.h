// Automations: macros with their triggers, actions, schedules and notifications; scenes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/device.h"
#include "core/site.h"
#include "core/user.h"

namespace hubwarden::core {

// What a trigger waits for or what raised an alert ("motion", "sunrise", "userEnterSite",
// ...). Open text: a name outside the known list yields no trigger and no error. Not the
// domain event type of the events component.
using Event = std::string;

// A comparison name: "eq", "ne", "gt", "ge", "lt", "le" (exactly, lower case). Any other
// name, the empty one included, answers false for every pair. The actual value stands on
// the left ("gt" is actual > reference).
class Predicate : public std::string {
 public:
  using std::string::string;
  Predicate() = default;
  Predicate(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design

  bool Int(int32_t actual, int32_t reference) const;
  // IEEE rules: a NaN on either side makes everything but "ne" false.
  bool Float64(double actual, double reference) const;
  // Byte by byte, unsigned; a proper prefix is smaller.
  bool String(std::string_view actual, std::string_view reference) const;
  // false before true.
  bool Bool(bool actual, bool reference) const;
};

// A unit name of the domain model: "celsius", "fahrenheit", "lux", "percentage", "watt",
// "volt", "ampere"; empty when a value has none of these. Not the API's unit enumeration.
using Unit = std::string;
namespace unit {
inline constexpr const char* kCelsius = "celsius";
inline constexpr const char* kFahrenheit = "fahrenheit";
inline constexpr const char* kLux = "lux";
inline constexpr const char* kPercentage = "percentage";
inline constexpr const char* kWatt = "watt";
inline constexpr const char* kVolt = "volt";
inline constexpr const char* kAmpere = "ampere";
}  // namespace unit

// A set of weekdays: bit n for weekday n, Sunday = 0 .. Saturday = 6.
struct Days {
  uint8_t bits = 0;
  // Sets weekday d (0..6) and returns the new set; d of 8 or more changes nothing.
  Days Set(int d);
  bool Contains(int d) const;
  bool operator==(const Days&) const = default;
};

// A time window: a daily window (Days, start and end hour/minute) or, when StartTime or
// EndTime is set, an absolute one. TimezoneOffset hours are added to the time tested.
struct Schedule {
  int64_t ID = 0;
  core::Days Days;
  int32_t StartHour = 0;
  int32_t StartMinute = 0;
  int32_t EndHour = 0;
  int32_t EndMinute = 0;
  Time StartTime;
  Time EndTime;
  int32_t TimezoneOffset = 0;

  // Whether `t` lies in the window. The daily window compares hours and minutes each on
  // its own (08:30..17:15 contains no minute at all; 08:00..17:30 holds minutes 0..29 of
  // every hour from 8 to 17): stored macros rely on exactly this, so it is kept.
  bool Within(const Time& t) const;
};

struct Scene;

struct MacroTrigger {
  int64_t ID = 0;
  core::Event Event;
  core::Predicate Predicate;
  std::string Value;  // reference value as text: number, boolean or colour by event
  core::Unit Unit;
  int32_t Sequence = 0;  // 0 when unset; stored and passed on unchanged
  std::chrono::nanoseconds Duration{0};
  std::vector<std::shared_ptr<Schedule>> Schedules;  // windows of a "time" trigger
  std::shared_ptr<core::Device> Device;
  std::shared_ptr<core::Location> Location;
  std::shared_ptr<core::Site> Site;
  std::shared_ptr<core::Place> Place;
  std::shared_ptr<core::User> User;
};

// The name of one action on a device: "switchOn", "switchOff", "switchLevel",
// "thermostatOff", "thermostatHeat", "thermostatCool", "rollerShutterOpen",
// "rollerShutterClose", "rollerShutterLevel", "color", "lockLock", "lockUnlock",
// "sirenPlayTone", "sirenPlayDefaultTone", "sirenSetDefaltTone" (spelled so),
// "sirenSetVolume".
using SceneFunction = std::string;

// The stored colour of a scene step; text form "r,g,b,w,i". Not the colour value list.
struct Color {
  int32_t R = 0;
  int32_t G = 0;
  int32_t B = 0;
  int32_t W = 0;
  int32_t I = 0;  // intensity
  bool operator==(const Color&) const = default;
  // "255,0,128,0,100".
  std::string Format() const;
};
// Exactly five parts split at ","; each an int32 with its base from its prefix (0x, 0o,
// 0b, leading 0) and '_' between digits allowed; spaces are not skipped.
Result<Color> ParseColor(std::string_view text);

struct SceneComponent {
  int64_t ID = 0;
  std::shared_ptr<core::Device> Device;
  SceneFunction Function;
  double Value = 0;  // level, tone, volume or set-point
  std::string Unit;  // "celsius" or "fahrenheit" for set-points
  std::shared_ptr<core::Color> Color;
};

struct Scene {
  int64_t ID = 0;
  std::string Name;
  std::vector<std::shared_ptr<SceneComponent>> Components;
  std::string Icon;
  bool Embedded = false;  // made inside one macro action rather than as a named scene
  std::shared_ptr<core::Site> Site;
};

struct MacroAction {
  int64_t ID = 0;
  std::shared_ptr<core::Scene> Scene;
};

// Channels, a bit set.
using MacroNotificationChannel = uint8_t;
inline constexpr MacroNotificationChannel kChannelEmail = 1;
inline constexpr MacroNotificationChannel kChannelSMS = 2;
inline constexpr MacroNotificationChannel kChannelPush = 4;
inline constexpr MacroNotificationChannel kChannelAlert = 8;
inline constexpr MacroNotificationChannel kChannelVoice = 16;

struct MacroNotification {
  std::shared_ptr<core::User> User;  // recipient
  std::string Message;
  MacroNotificationChannel Channel = 0;
};

struct MacroLog {
  Time Timestamp;
  std::string Message;
};

struct Macro {
  int64_t ID = 0;
  bool Active = false;
  std::string Name;
  std::shared_ptr<core::Site> Site;
  std::vector<std::shared_ptr<MacroTrigger>> Triggers;
  std::vector<std::shared_ptr<MacroAction>> Actions;
  std::vector<std::shared_ptr<Schedule>> Schedules;
  std::vector<std::shared_ptr<MacroNotification>> Notifications;
};

}  // namespace hubwarden::core
