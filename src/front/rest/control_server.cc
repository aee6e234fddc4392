// Commands to the devices of one class: lights, power outlets, locks, roller shutters and
// valves. One handler shape for all five: check the read permission, read the command's
// values (before or after the selection, as each family does), select the targets, then
// command them one after another in store order, stopping at the first failure. The
// families differ in their selection and in what an empty selection answers (lights 404,
// the others 200 with nothing done).
#include "base/text.h"
#include "command/commands/handler.h"
#include "front/http/values.h"
#include "front/rest/device_json.h"
#include "front/rest/resources.h"
#include "ostrelpb/color.pb.h"
#include "ostrelpb/lock.pb.h"

namespace hubwarden::rest {

using http::Context;
using http::Group;
using http::HTTPError;

namespace {

using DeviceOp = std::function<Error(const core::Device&)>;
using SitePtr = core::Ref<core::Site>;
// The targets of a request.
using Selector =
    std::function<Result<core::List<core::Device>>(const Resources&, Context&, const core::Site&)>;
// The command for every target, made from the request's values.
using MakeOp = std::function<Result<DeviceOp>(const Resources&, Context&)>;

// Control consults this only after a selector succeeds with no devices in its list. A selector
// that fails has its own error answered first, whichever value the family uses.
enum class OnEmpty { k404, k200 };
// The order decides which answer wins when a request has both a bad value and no targets. On a
// site without lights, "level=abc" is answered 404 because the level is parsed after the
// selection, while "r=abc" to the colour route is answered with the parse error.
enum class ReadValues { kBeforeSelection, kAfterSelection };

// Takes the store's result by value and filters it in place, so a look-up can be passed straight
// in. An error passes through untouched. Null entries are dropped together with the rejected ones,
// so callers receive devices they can dereference.
Result<core::List<core::Device>> Keep(Result<core::List<core::Device>> list,
                                      const std::function<bool(const core::Device&)>& keep) {
  if (!list) return list;
  // The null test has to stand first, since it keeps the predicate from being called on a missing
  // device.
  std::erase_if(*list, [&](const auto& d) { return !d || !keep(*d); });
  return list;
}

// Lights: tag, device and location conditions over the site's devices in group "lights".
Result<core::List<core::Device>> SelectLights(const Resources& r, Context& c,
                                              const core::Site& site) {
  std::string tag = c.FormValue("tag");
  // Optionals rather than zero as "not given": an identifier of 0 in the path is still a condition
  // here, whereas SelectPower takes it as no condition.
  std::optional<int64_t> device, location;
  if (!c.Param("deviceId").empty()) {
    auto id = PathID(c, "deviceId");
    if (!id) return Fail(id.error());
    device = *id;
  }
  if (!c.Param("locationId").empty()) {
    auto id = PathID(c, "locationId");
    if (!id) return Fail(id.error());
    location = *id;
  }
  // The lambda refers to locals of this function, which is fine because Keep runs it to the end
  // before returning and does not store it.
  return Keep(r.Devices->FindAllBySite(site), [&](const core::Device& d) {
    if (!tag.empty() && !d.Tags.contains(tag)) return false;
    if (device && d.ID != *device) return false;
    // A device without a location fails a location condition instead of passing it.
    if (location && (!d.Location || d.Location->ID != *location)) return false;
    // The group is required of a named device too. Naming a device outside the group leaves the
    // selection empty, which Control turns into 404 for this family.
    return d.Groups.contains(core::group::kLights);
  });
}

// Power outlets: group "power", the tag, and a positive ":deviceId" (zero or below: all).
Result<core::List<core::Device>> SelectPower(const Resources& r, Context& c,
                                             const core::Site& site) {
  std::string tag = c.FormValue("tag");
  // Called for the routes without ":deviceId" as well, unlike in SelectLights. What PathID yields
  // there decides the selection, since only a value of zero or below reaches the whole site.
  auto id = PathID(c, "deviceId");
  if (!id) return Fail(id.error());
  return Keep(r.Devices->FindAllBySite(site), [&](const core::Device& d) {
    if (!d.Groups.contains(core::group::kPower)) return false;
    if (!tag.empty() && !d.Tags.contains(tag)) return false;
    // With identifier 7 just device 7 is left, provided it passed the group and tag tests above.
    // With 0 every device that passed them is kept.
    return *id <= 0 || d.ID == *id;
  });
}

// Locks and roller shutters: the named device whatever it can do, else the class members
// of the location or of the site.
Selector SelectClass(std::string capability) {
  // The capability is copied into the selector, because the parameter is gone by the time a
  // request runs it.
  return [capability](const Resources& r, Context& c,
                      const core::Site& site) -> Result<core::List<core::Device>> {
    if (!c.Param("deviceId").empty()) {
      auto d = PathDevice(r, c, site);
      if (!d) return Fail(d.error());
      // This branch yields one entry or an error and never an empty list, so the family's OnEmpty
      // answer does not apply to a named device.
      return core::List<core::Device>{*d};
    }
    auto has = [&](const core::Device& d) { return d.Capabilities.contains(capability); };
    if (!c.Param("locationId").empty()) {
      // The location is resolved before the devices are read, so that a failed look-up is returned
      // as an error. Searching by the bare identifier could end as an empty selection, which these
      // families answer with 200.
      auto l = PathLocation(r, c, site);
      if (!l) return Fail(l.error());
      return Keep(r.Devices->FindAllBySiteAndLocation(site, **l), has);
    }
    return Keep(r.Devices->FindAllBySite(site), has);
  };
}

// Valves: the Finder's selection, then the class test (the single device included).
Result<core::List<core::Device>> SelectValves(const Resources& r, Context& c,
                                              const core::Site& site) {
  // The class test runs on whatever the Finder returns. A named device that is no valve therefore
  // disappears and the request ends as 200 with nothing done, whereas SelectClass would pass it on
  // to the command.
  return Keep(Finder::FindAll(*r.Devices, *r.Locations, c, site), [](const core::Device& d) {
    return d.Capabilities.contains(core::capability::kValveController);
  });
}

// Runs one command request from permission check to answer. The operation from `make` holds
// references to `r` and `c`, so it is used up within this call and must not be stored beyond it.
Error Control(const Resources& r, Context& c, const Selector& select, OnEmpty empty,
              ReadValues when, const MakeOp& make) {
  // The site used for the selection is the one the permission check returns, so neither values nor
  // devices are read for a request that fails it.
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  // Starts as an empty function, and calling an empty std::function throws. One of the two
  // branches below replaces it on each path that reaches ForEachDevice, so a new ReadValues case
  // needs its own call of `make`.
  Result<DeviceOp> op = DeviceOp();
  if (when == ReadValues::kBeforeSelection) {
    op = make(r, c);
    if (!op) return op.error();
  }
  auto targets = select(r, c, **site);
  if (!targets) return targets.error();
  // Has to come before the late reading of values, since that order is what kAfterSelection
  // promises: without targets the values are not even parsed.
  if (targets->empty()) return empty == OnEmpty::k404 ? HTTPError(404) : c.NoContent(200);
  if (when == ReadValues::kAfterSelection) {
    op = make(r, c);
    if (!op) return op.error();
  }
  // An error here can follow commands that were already carried out. With targets A, B and C and a
  // failure at B, A keeps its new state, C gets no command, and the client sees B's error.
  if (auto err = ForEachDevice(*targets, *op)) return err;
  return c.NoContent(200);
}

// The reading counterpart of Control, with the same selector. It does not consult OnEmpty: a site
// without lights lists as an empty array with 200, though a command to the same selection answers
// 404.
Error ListDevices(const Resources& r, Context& c, const Selector& select) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto targets = select(r, c, **site);
  if (!targets) return targets.error();
  return c.JSON(200, JSONDeviceArray(*targets, r.Reports.get()));
}

// --- the commands ---

using HandlerCall = Error (commands::DeviceCommands::*)(const Ctx&,
                                                        const driver::MetadataPtr&) const;

// Wraps a command that needs nothing but the device's metadata. The member pointer is bound when
// the route is configured and applied to the request's handler for each target. Making this
// operation cannot fail, so the ReadValues order makes no difference for it.
MakeOp Simple(HandlerCall call) {
  return [call](const Resources& r, Context& c) -> Result<DeviceOp> {
    return DeviceOp(
        [&r, &c, call](const core::Device& d) { return ((*r.Handler).*call)(c.Ctx, d.Metadata); });
  };
}

// Parsing with a width of 32 bits makes the cast below lossless. The sign and the size of the
// level are not examined here: a number such as -5 is handed on as it was sent.
Result<int32_t> DecimalLevel(Context& c) {
  auto v = ParseInt(c.FormValue("level"), 10, 32);
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

MakeOp SetLevel() {
  return [](const Resources& r, Context& c) -> Result<DeviceOp> {
    auto level = DecimalLevel(c);
    if (!level) return Fail(level.error());
    // The level is copied into the operation because the local result ends when the maker returns.
    // The request context and the resources outlive the operation, so references are enough for
    // them.
    return DeviceOp([&r, &c, v = *level](const core::Device& d) {
      return r.Handler->LevelSet(c.Ctx, d.Metadata, v);
    });
  };
}

MakeOp SetShutterLevel() {
  return [](const Resources& r, Context& c) -> Result<DeviceOp> {
    // Differs from DecimalLevel in three ways: the text is read as unsigned, with base 0 instead
    // of 10, and at a width of 64 bits.
    auto v = ParseUint(c.FormValue("level"), 0, 64);
    if (!v) return Fail(v.error());
    // A value beyond 32 bits is cut and not refused: 4294967346 is 2^32 + 50 and becomes 50, and
    // 4294967295 has all 32 bits set and becomes -1.
    const auto level = static_cast<int32_t>(static_cast<uint32_t>(*v));  // the low 32 bits
    return DeviceOp([&r, &c, level](const core::Device& d) {
      return r.Handler->RollerShutterSet(c.Ctx, d.Metadata, level);
    });
  };
}

// The mode is fixed when the route is configured, so opening and closing are two routes with one
// maker. It is copied into the maker and again into each operation.
MakeOp SetLock(ostrelpb::LockMode mode) {
  return [mode](const Resources& r, Context& c) -> Result<DeviceOp> {
    return DeviceOp([&r, &c, mode](const core::Device& d) {
      return r.Handler->LockSet(c.Ctx, d.Metadata, mode);
    });
  };
}

ostrelpb::ColorValue ColorOf(ostrelpb::ColorComponent component, int32_t value) {
  ostrelpb::ColorValue v;
  v.set_component(component);
  v.set_value(value);
  return v;
}

// "r", "g", "b", "w" (cold white), each when given.
Result<std::vector<ostrelpb::ColorValue>> ParseColor(Context& c) {
  // The table's order is the order of the resulting values, whatever the order in the form:
  // "b=1&r=2" gives red first, then blue.
  static constexpr std::pair<const char*, ostrelpb::ColorComponent> kKeys[] = {
      {"r", ostrelpb::COLOR_RED},
      {"g", ostrelpb::COLOR_GREEN},
      {"b", ostrelpb::COLOR_BLUE},
      {"w", ostrelpb::COLOR_COLD_WHITE}};
  std::vector<ostrelpb::ColorValue> out;
  for (auto [key, component] : kKeys) {
    auto text = c.FormValue(key);
    // An empty value counts as not given, and a component not given is left out instead of being
    // set to 0. "r=255&b=0" gives two entries, red 255 and blue 0, with green and white absent.
    if (text.empty()) continue;
    auto v = ParseInt(text, 10, 32);
    // One bad number fails the whole colour, so a device does not receive part of it.
    if (!v) return Fail(v.error());
    bool seen = false;
    for (const auto& cv : out) seen = seen || cv.component() == component;
    if (!seen) out.push_back(ColorOf(component, static_cast<int32_t>(*v)));
  }
  // With none of the keys given the result is an empty list and no error, and SetColor then still
  // calls the handler for each target.
  return out;
}

// The colour is parsed once per request and the same list goes to each target.
MakeOp SetColor() {
  return [](const Resources& r, Context& c) -> Result<DeviceOp> {
    auto colors = ParseColor(c);
    if (!colors) return Fail(colors.error());
    return DeviceOp([&r, &c, colors = *colors](const core::Device& d) {
      return r.Handler->ColorSet(c.Ctx, d.Metadata, colors, std::chrono::nanoseconds(0));
    });
  };
}

// Sends two commands to each target and finishes both before the next target has its turn. It
// reads no form values.
MakeOp FullWhite() {
  return [](const Resources& r, Context& c) -> Result<DeviceOp> {
    return DeviceOp([&r, &c](const core::Device& d) -> Error {
      // A device that fails to switch on gets no colour command, and the error ends the run over
      // the targets.
      if (auto err = r.Handler->SwitchOn(c.Ctx, d.Metadata)) return err;
      std::vector<ostrelpb::ColorValue> white = {
          ColorOf(ostrelpb::COLOR_RED, 255), ColorOf(ostrelpb::COLOR_GREEN, 255),
          ColorOf(ostrelpb::COLOR_BLUE, 255), ColorOf(ostrelpb::COLOR_COLD_WHITE, 255)};
      return r.Handler->ColorSet(c.Ctx, d.Metadata, white, std::chrono::nanoseconds(0));
    });
  };
}

// The power outlet level: one device by identifier (400 plain text for a bad one, 404
// when the site has none), its group not checked, the level parsed after the look-up.
Error PowerLevel(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto id = PathID(c, "deviceId");
  if (!id) return c.String(400, id.error().Message());
  auto d = r.Devices->FindBySiteAndID(**site, *id);
  // The look-up has two layers: the outer result carries the store's error, and a successful
  // result can still hold a null device.
  if (!d) return d.error();
  if (!*d) return HTTPError(404);
  // Read last, so an unknown device with a bad level is answered 404 and not with the parse error.
  auto level = DecimalLevel(c);
  if (!level) return level.error();
  if (auto err = r.Handler->LevelSet(c.Ctx, (*d)->Metadata, *level)) return err;
  return c.NoContent(200);
}

// One command route of a family on each of its paths.
// `fields` are the form values its command reads.
struct CommandRoute {
  std::vector<std::string> paths;
  MakeOp make;
  ReadValues when;
  // Joined with the selector's fields when the route's form body is declared. A value that `make`
  // starts to read belongs in this list too.
  std::vector<std::string> fields = {};
};

// `select_fields`: the form values the selector reads ("tag").
void AddFamily(Group& g, const Resources& r, const std::vector<std::string>& list_paths,
               const Selector& select, OnEmpty empty, const std::vector<CommandRoute>& routes,
               const std::vector<std::string>& select_fields = {}) {
  for (const auto& p : list_paths)
    g.GET(p, [&r, select](Context& c) { return ListDevices(r, c, select); });
  for (const auto& route : routes) {
    // A fresh copy for each route, since the route's own fields are appended to it. The light
    // level ends up with {"tag", "level"}. A lock command has neither kind of field and is
    // declared as having no body.
    auto fields = select_fields;
    fields.insert(fields.end(), route.fields.begin(), route.fields.end());
    for (const auto& p : route.paths) {
      // The selector and the route are captured by value because the arguments are temporaries of
      // the Configure functions. The resources are captured by reference and must outlive the
      // group's routes.
      g.POST(
          p,
          [&r, select, empty, route](Context& c) {
            return Control(r, c, select, empty, route.when, route.make);
          },
          fields.empty() ? http::Body::None() : http::Body::Form(fields));
    }
  }
}

// The site's, the location's and the device's form of a command path.
std::vector<std::string> Three(const std::string& family, const std::string& command,
                               bool location_second = false) {
  std::string s = "/sites/:siteId/" + family, l = "/sites/:siteId/locations/:locationId/" + family;
  // Both orders give the same three paths and differ only in which is registered second.
  // Three("locks", "open", true) gives "/sites/:siteId/locks/open", then
  // "/sites/:siteId/locations/:locationId/locks/open", then "/sites/:siteId/locks/:deviceId/open".
  if (location_second) return {s + "/" + command, l + "/" + command, s + "/:deviceId/" + command};
  return {s + "/" + command, s + "/:deviceId/" + command, l + "/" + command};
}

}  // namespace

// The colour commands have no location form, and the intensity command exists for a single device
// only, so those paths are spelled out instead of coming from Three.
void ConfigureLights(Group& g, const Resources& r) {
  const auto after = ReadValues::kAfterSelection, before = ReadValues::kBeforeSelection;
  AddFamily(g, r, {"/sites/:siteId/lights", "/sites/:siteId/locations/:locationId/lights"},
            SelectLights, OnEmpty::k404,
            {{Three("lights", "on"), Simple(&commands::Handler::SwitchOn), after},
             {Three("lights", "off"), Simple(&commands::Handler::SwitchOff), after},
             {Three("lights", "level"), SetLevel(), after, {"level"}},
             {{"/sites/:siteId/lights/color", "/sites/:siteId/lights/:deviceId/color"},
              SetColor(),
              before,
              {"r", "g", "b", "w"}},
             {{"/sites/:siteId/lights/:deviceId/color/intensity"}, FullWhite(), after}},
            {"tag"});
}

// Switching goes through the family, the level does not: an unknown device is 200 with nothing
// done for on and off, but 404 for the level. This family has no location paths.
void ConfigurePower(Group& g, const Resources& r) {
  const auto after = ReadValues::kAfterSelection;
  AddFamily(g, r, {"/sites/:siteId/power"}, SelectPower, OnEmpty::k200,
            {{{"/sites/:siteId/power/on", "/sites/:siteId/power/:deviceId/on"},
              Simple(&commands::Handler::SwitchOn),
              after},
             {{"/sites/:siteId/power/off", "/sites/:siteId/power/:deviceId/off"},
              Simple(&commands::Handler::SwitchOff),
              after}},
            {"tag"});
  g.POST(
      "/sites/:siteId/power/:deviceId/level", [&r](Context& c) { return PowerLevel(r, c); },
      http::Body::Form({"level"}));
}

// Opening and closing differ only in the lock mode sent. No form fields are declared, so these
// commands cannot be narrowed by tag.
void ConfigureLocks(Group& g, const Resources& r) {
  const auto after = ReadValues::kAfterSelection;
  AddFamily(g, r, {"/sites/:siteId/locks", "/sites/:siteId/locations/:locationId/locks"},
            SelectClass(core::capability::kLock), OnEmpty::k200,
            {{Three("locks", "open", true), SetLock(ostrelpb::LOCK_UNSEC), after},
             {Three("locks", "close", true), SetLock(ostrelpb::LOCK_SEC), after}});
}

// The level is read before the selection, so a bad level is an error even on a site without
// shutters, where a good one would be 200 with nothing done.
void ConfigureRollerShutters(Group& g, const Resources& r) {
  const auto after = ReadValues::kAfterSelection, before = ReadValues::kBeforeSelection;
  AddFamily(
      g, r,
      {"/sites/:siteId/rollerShutters", "/sites/:siteId/locations/:locationId/rollerShutters"},
      SelectClass(core::capability::kRollerShutter), OnEmpty::k200,
      {{Three("rollerShutters", "open", true), Simple(&commands::Handler::RollerShutterOpen),
        after},
       {Three("rollerShutters", "close", true), Simple(&commands::Handler::RollerShutterClose),
        after},
       {Three("rollerShutters", "level", true), SetShutterLevel(), before, {"level"}}});
}

// Valves have no command of their own: opening is switching on and closing is switching off.
void ConfigureValves(Group& g, const Resources& r) {
  const auto after = ReadValues::kAfterSelection;
  AddFamily(g, r, {"/sites/:siteId/valves", "/sites/:siteId/locations/:locationId/valves"},
            SelectValves, OnEmpty::k200,
            {{Three("valves", "open", true), Simple(&commands::Handler::SwitchOn), after},
             {Three("valves", "close", true), Simple(&commands::Handler::SwitchOff), after}});
}

}  // namespace hubwarden::rest
