#!/usr/bin/env python3
# Writes src/services/events/events.h and events.cc from the table below (event types, their fields
# in order, and the events with a text form of their own). Run it after changing the table:
#   scripts/gen_events.py
# With --out DIR it writes them into DIR instead, formatted as in the tree: the CTest test
# events_generated compares such a pair with the committed files.
import argparse, os, shutil, subprocess
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EVENTS = os.path.join(ROOT, "src/services/events")
ap = argparse.ArgumentParser(description="writes events.h and events.cc from the table")
ap.add_argument("--out", default=EVENTS, help="the folder to write them into (default: the tree's)")
OUT = ap.parse_args().out

def write(name, lines):
  """Writes one file into OUT, through clang-format with the style of its place in the tree
  when clang-format is installed."""
  text = "\n".join(lines)
  if shutil.which("clang-format"):
    text = subprocess.run(["clang-format", "--assume-filename=" + os.path.join(EVENTS, name)],
                          input=text, capture_output=True, text=True, check=True).stdout
  with open(os.path.join(OUT, name), "w") as f:
    f.write(text)
T=("Timestamp","time")
S=("Site","site")
GD=("Gateway","devref")
E=("Err","err")
events = [
 ("AccessTokenCreated",[("AccessToken","token")]),
 ("AccessTokenDeleted",[("AccessToken","token")]),
 ("DeviceExcludeComplete",[T,S,GD,E]),
 ("DeviceExcludeNotFound",[T,S,GD]),
 ("DeviceExcludeProgress",[T,S,GD]),
 ("DeviceExcludeStarted",[T,S,GD]),
 ("DeviceIncludeComplete",[T,S,GD,E]),
 ("DeviceIncludeFound",[T,S,GD]),
 ("DeviceIncludeProgress",[T,S,GD]),
 ("DeviceIncludeStarted",[T,S,GD]),
 ("DeviceIncludeSuccess",[T,S,("Devices","devices")]),
 ("DeviceRemoved",[T,S,("Device","device")]),
 ("DeviceUpdated",[T,S,("Device","device")]),
 ("FirmwareUpToDate",[("Gateway","gateway"),("Version","string")]),
 ("FirmwareUpdateComplete",[("Gateway","gateway"),("Version","string")]),
 ("FirmwareUpdateFailure",[("Gateway","gateway"),("Version","string"),E]),
 ("FirmwareUpdateProgress",[("Gateway","gateway"),("Version","string"),("Progress","int")]),
 ("FirstUserEnterSite",[T,S,("User","user")]),
 ("LastUserLeftSite",[T,S,("User","user")]),
 ("LocationCreated",[T,S,("Location","location")]),
 ("LocationDeleted",[T,S,("Location","location")]),
 ("LocationUpdated",[T,S,("Location","location")]),
 ("MacroActionCreated",[T,("Macro","macro"),("Action","action")]),
 ("MacroActionDeleted",[T,("Macro","macro"),("Action","action")]),
 ("MacroActivated",[T,("Macro","macro")]),
 ("MacroAlert",[T,("MacroID","id")]),
 ("MacroCreated",[T,("Macro","macro")]),
 ("MacroDeactivated",[T,("Macro","macro")]),
 ("MacroDeleted",[T,("Macro","macro")]),
 ("MacroExecuted",[T,("MacroID","id")]),
 ("MacroExecuting",[T,("ID","id")]),
 ("MacroExecutionFailure",[T,("ID","id"),E]),
 ("MacroExecutionSkipped",[T,("ID","id")]),
 ("MacroScheduleCreated",[T,("Macro","macro"),("Schedule","schedule")]),
 ("MacroScheduleDeleted",[T,("Macro","macro"),("Schedule","schedule")]),
 ("MacroTriggerCreated",[T,("Macro","macro"),("Trigger","trigger")]),
 ("MacroTriggerDeleted",[T,("Macro","macro"),("Trigger","trigger")]),
 ("MacroUpdated",[T,("Macro","macro")]),
 ("MotionAlert",[T,S,("Device","device"),("Value","bool")]),
 ("NetcheckStatus",[("LAN","netcheck"),("WAN","netcheck")]),
 ("OpenCloseAlert",[T,S,("Device","device"),("Value","bool")]),
 ("SecurityAlarmBreached",[T,S]),
 ("SecurityAlarmOff",[T,S,("Location","location")]),
 ("SecurityAlarmOn",[T,S,("Location","location")]),
 ("SiteAccessChanged",[T,S,("User","user")]),
 ("SiteAccessGranted",[T,S,("User","user")]),
 ("SiteAccessRevoked",[T,S,("User","user")]),
 ("Status",[("FirmwareVersion","string"),("FirmwareUpdate","bool"),("WiFiSignal","int")]),
 ("ThermostatSetting",[S,("Location","location"),("Device","device"),("Setting","setting")]),
 ("UserCreated",[T,S,("User","user")]),
 ("UserEnterLocation",[T,S,("Location","location"),("User","user")]),
 ("UserEnterPlace",[T,("Place","place"),("User","user")]),
 ("UserEnterSite",[T,S,("User","user")]),
 ("UserInSite",[T,S,("User","user"),("InSite","bool")]),
 ("UserLeftLocation",[T,S,("Location","location"),("User","user")]),
 ("UserLeftPlace",[T,("Place","place"),("User","user")]),
 ("UserLeftSite",[T,S,("User","user")]),
]
assert len(events)==57, len(events)
ctype = {
 "time":"Time", "site":"std::shared_ptr<core::Site>", "devref":"std::shared_ptr<core::Device>",
 "err":"hubwarden::Error", "devices":"std::vector<std::shared_ptr<core::Device>>",
 "device":"std::shared_ptr<core::Device>", "gateway":"std::shared_ptr<core::Gateway>",
 "string":"std::string", "int":"int32_t", "user":"std::shared_ptr<core::User>",
 "location":"std::shared_ptr<core::Location>", "macro":"std::shared_ptr<core::Macro>",
 "action":"std::shared_ptr<core::MacroAction>", "id":"int64_t",
 "schedule":"std::shared_ptr<core::Schedule>", "trigger":"std::shared_ptr<core::MacroTrigger>",
 "bool":"bool", "netcheck":"NetcheckState", "setting":"std::shared_ptr<core::ThermostatSetting>",
 "place":"std::shared_ptr<core::Place>", "token":"std::shared_ptr<core::AccessToken>",
}
init = {"int":" = 0","id":" = 0","bool":" = false","netcheck":" = kOnline"}
own_text = {
 "MacroAlert": 'fmt::format("{}(id={})", TypeName(), MacroID)',
 "MacroExecuted": 'fmt::format("{}(id={})", TypeName(), MacroID)',
 "NetcheckStatus": 'fmt::format("{}(lan={},wan={})", TypeName(), LAN.String(), WAN.String())',
 "UserInSite": 'fmt::format("{}(site={},user={},in_site={})", TypeName(), IDOf(Site), IDOf(User), InSite)',
}
for n in ["UserEnterSite","UserLeftSite","FirstUserEnterSite","LastUserLeftSite"]:
  own_text[n]='fmt::format("{}(site={},user={})", TypeName(), IDOf(Site), IDOf(User))'
for n in ["UserEnterLocation","UserLeftLocation"]:
  own_text[n]='fmt::format("{}(location={},user={})", TypeName(), IDOf(Location), IDOf(User))'
for n in ["UserEnterPlace","UserLeftPlace"]:
  own_text[n]='fmt::format("{}(place={},user={})", TypeName(), IDOf(Place), IDOf(User))'
assert len(own_text)==12

h=[]
h.append('''// The catalogue of domain events: everything that happens in the home and that more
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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/records.h"
#include "base/error.h"
#include "base/time.h"

namespace hubwarden::events {

class Visitor;

class Event {
 public:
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
  int32_t value = 0;
  // "online", "offline", or "events.NetcheckState(<n>)" for any other value.
  std::string String() const;
  bool operator==(const NetcheckState&) const = default;
};
inline constexpr NetcheckState kOnline{0};
inline constexpr NetcheckState kOffline{1};
''')
for name, fields in events:
  h.append(f"struct {name};")
h.append("")
h.append("// One operation per event type. The event websocket implements it whole; consumers that")
h.append("// want a few events derive from BaseVisitor, whose operations do nothing.")
h.append("class Visitor {\n public:\n  virtual ~Visitor() = default;")
for name, fields in events:
  h.append(f"  virtual void Visit{name}(const {name}& e) = 0;")
h.append("};\n")
h.append("class BaseVisitor : public Visitor {\n public:")
for name, fields in events:
  h.append(f"  void Visit{name}(const {name}&) override {{}}")
h.append("};\n")
for name, fields in events:
  h.append(f"struct {name} final : Event {{")
  for fn, kind in fields:
    h.append(f"  {ctype[kind]} {fn}{init.get(kind,'')};")
  h.append(f"  {name}() = default;")
  params = ", ".join(f"{ctype[k]} {fn.lower()}" for fn,k in fields)
  inits = ", ".join(f"{fn}(std::move({fn.lower()}))" for fn,k in fields)
  h.append(f"  {'explicit ' if len(fields)==1 else ''}{name}({params}) : {inits} {{}}")
  if name in ("DeviceIncludeStarted","DeviceIncludeProgress","DeviceIncludeFound"):
    h.append("  // Site = the device's site (also when absent), Gateway = the device.")
    h.append("  void SetDevice(const std::shared_ptr<core::Device>& device);")
  h.append(f"  void Visit(Visitor& v) const override {{ v.Visit{name}(*this); }}")
  h.append(f'  std::string TypeName() const override {{ return "*events.{name}"; }}')
  h.append("  std::string String() const override;")
  h.append("};\n")
h.append('''// The event's text form.
std::string ToString(const Event& event);

// The dispatcher for values that arrive from the bus: calls event->Visit(visitor); a null
// value is no event: "cannot visit event: <nil>" goes to `report`, or to the error-tracking
// client when no report is given, and no visitor operation runs.
void Visit(const EventPtr& event, Visitor& visitor,
           const std::function<void(const Error&)>& report = {});

// Builds a shared event from its fields in order: Make<MacroExecuted>(Time::Now(), 7).
template <typename T, typename... Args>
std::shared_ptr<const T> Make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace hubwarden::events

template <>
struct fmt::formatter<hubwarden::events::Event> : fmt::formatter<std::string_view> {
  auto format(const hubwarden::events::Event& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
''')
write("events.h", h)

c=[]
c.append('''#include "services/events/events.h"

#include <absl/time/time.h>

#include "util/errtrack/errtrack.h"

namespace hubwarden::events {

namespace {

template <typename T>
int64_t IDOf(const std::shared_ptr<T>& p) {
  return p ? p->ID : 0;
}

// The field texts of the default text form.
std::string F(const Time& t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t.ToAbsl(), t.Zone());
}
template <typename T>
std::string F(const std::shared_ptr<T>& p) {
  return p ? fmt::format("{{ID:{}}}", p->ID) : std::string("<nil>");
}
std::string F(const std::vector<std::shared_ptr<core::Device>>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += F(list[i]);
  }
  return out + "]";
}
std::string F(const Error& e) { return e ? e.Message() : std::string("<nil>"); }
std::string F(const std::string& s) { return s; }
std::string F(int32_t v) { return std::to_string(v); }
std::string F(int64_t v) { return std::to_string(v); }
std::string F(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string NetcheckState::String() const {
  if (value == 0) return "online";
  if (value == 1) return "offline";
  return fmt::format("events.NetcheckState({})", value);
}

std::string ToString(const Event& event) { return event.String(); }

void Visit(const EventPtr& event, Visitor& visitor,
           const std::function<void(const Error&)>& report) {
  if (!event) {
    Error err("cannot visit event: <nil>");
    if (report) {
      report(err);
    } else {
      errtrack::CaptureError(err);
    }
    return;
  }
  event->Visit(visitor);
}
''')
for name, fields in events:
  if name in own_text:
    c.append(f"std::string {name}::String() const {{ return {own_text[name]}; }}\n")
  else:
    parts = " ".join(f"{fn}:{{}}" for fn,_ in fields)
    args = ", ".join(f"F({fn})" for fn,_ in fields)
    c.append(f'std::string {name}::String() const {{\n  return fmt::format("{{}}(&{{{{{parts}}}}})", TypeName(), {args});\n}}\n')
for name in ("DeviceIncludeStarted","DeviceIncludeProgress","DeviceIncludeFound"):
  c.append(f'''void {name}::SetDevice(const std::shared_ptr<core::Device>& device) {{
  Site = device ? device->Site : nullptr;
  Gateway = device;
}}
''')
c.append("}  // namespace hubwarden::events\n")
write("events.cc", c)
