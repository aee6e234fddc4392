// The gateways of a site: registration, listing, Z-Wave inclusion and exclusion (the
// request stays open for the whole operation), reboot, remote support and firmware.
//
// The Z-Wave, reboot, support and firmware operations act on this box, whatever the path
// names: they run only when ":gatewayId" names this box's gateway (its device, or for the
// firmware its gateway row) in the path's site, so the path's site is the one that owns
// this box and the write check on it is the check on the box. Any other identifier, also
// one of another gateway of the same site, is answered 404.
#include "command/commands/handler.h"
#include "front/http/values.h"
#include "front/rest/device_json.h"
#include "front/rest/resources.h"
#include "services/driver/driver.h"
#include "services/driver/manager.h"
#include "services/gateway/context.h"

namespace hubwarden::rest {

using http::Context;
using http::FormatID;
using http::Group;
using http::Handler;
using http::HTTPError;
using http::JSON;

namespace {

// The device record followed by the gateway's own keys. None for a device whose metadata
// names no gateway.
std::optional<JSON> GatewayJSON(const core::Device& d) {
  if (!d.Metadata || !d.Metadata->Gateway) return std::nullopt;
  JSON j = JSONDevice(d, nullptr);
  j["uid"] = d.Metadata->Gateway->UID;
  j["mac"] = d.Metadata->Gateway->Mac;
  j["miniGateway"] = true;
  j["online"] = true;
  j["bluetooth"] = true;
  return j;
}

gateway::GatewayContext* BoxContext(const Resources& r) {
  return r.Handler ? r.Handler->Context.get() : nullptr;
}

// Whether the site's gateway device `d` stands for this box.
bool IsThisBox(const Resources& r, const core::Site& site, const core::Device& d) {
  auto box = ThisBox(r);
  return box && box->Site == site.ID && d.Metadata && d.Metadata->Gateway &&
         d.Metadata->Gateway->ID == box->Gateway;
}

Error CreateGateway(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  // The box is found by its MAC address, the last matching row winning: on a box whose
  // interface has none, a row registered here (without MAC) would be taken for the box.
  if (auto* context = BoxContext(r); context && context->Mac.empty()) {
    return HTTPError(409,
                     "this gateway has no MAC address: another gateway cannot be told from it");
  }
  auto gw = std::make_shared<core::Gateway>();
  gw->Brand = "Ostrel";
  gw->Kind = "HB-BASE";
  gw->UID = c.FormValue("uid");
  gw->Site = *site;
  if (auto err = r.Gateways->Create(*gw)) return err;
  core::Device d;
  d.Name = "Gateway with uid: " + gw->UID;
  d.Site = *site;
  d.Metadata = std::make_shared<core::Metadata>();
  d.Metadata->Brand = gw->Brand;
  d.Metadata->Gateway = gw;
  d.Groups = {core::group::kGateways};
  d.Capabilities = {core::capability::kGateway};
  if (auto err = r.Devices->Create(d)) return err;
  return c.JSON(201, *GatewayJSON(d));
}

Error GetGateways(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto devices = r.Devices->FindAllBySite(**site);
  if (!devices) return devices.error();
  JSON out = JSON::array();
  for (const auto& d : *devices) {
    if (!d || !d->Groups.contains(core::group::kGateways)) continue;
    if (auto j = GatewayJSON(*d)) out.push_back(std::move(*j));  // one without gateway is left out
  }
  return c.JSON(200, out);
}

Error GetGateway(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto id = PathID(c, "gatewayId");
  if (!id) return c.String(400, id.error().Message());
  auto d = r.Devices->FindBySiteAndID(**site, *id);
  if (!d) return d.error();
  std::optional<JSON> j = *d ? GatewayJSON(**d) : std::nullopt;
  if (!j) return HTTPError(404);
  return c.JSON(200, *j);
}

// Write permission on the path's site and ":gatewayId" naming this box's device in it;
// false (with the debug line) when it names none. Errors of the check, the identifier and
// the store are returned.
Result<bool> BoxDevice(const Resources& r, Context& c, const char* name) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionWrite);
  if (!site) return Fail(site.error());
  auto id = PathID(c, "gatewayId");
  if (!id) return Fail(id.error());
  auto d = r.Devices->FindBySiteAndID(**site, *id);
  if (!d) return Fail(d.error());
  if (!*d) {
    if (r.Logger) r.Logger->Debugf("{}, gateway not found", name);
    return false;
  }
  if (!IsThisBox(r, **site, **d)) {
    if (r.Logger) r.Logger->Debugf("{}, gateway {} is not this box", name, FormatID(*id));
    return false;
  }
  return true;
}

// Inclusion, exclusion and abort: this box's device must be named (else an empty 404);
// the command runs on the request's thread until the operation ends.
Handler NetworkCommand(const Resources& r, const char* name,
                       std::function<Error(const Resources&, Context&)> run) {
  return [&r, name, run](Context& c) -> Error {
    if (r.Logger)
      r.Logger->Debugf("{}, site={},gateway={}", name, c.Param("siteId"), c.Param("gatewayId"));
    auto found = BoxDevice(r, c, name);
    if (!found) return found.error();
    if (!*found) return c.NoContent(404);
    if (auto err = run(r, c)) return err;
    return c.NoContent(200);
  };
}

// Reboot and remote support: this box's device must be named (else 404).
Handler PlatformCommand(const Resources& r, const char* name,
                        Error (commands::Handler::*call)(const Ctx&) const) {
  return [&r, name, call](Context& c) -> Error {
    auto found = BoxDevice(r, c, name);
    if (!found) return found.error();
    if (!*found) return HTTPError(404);
    if (auto err = ((*r.Handler).*call)(c.Ctx)) return err;
    return c.NoContent(200);
  };
}

// The site's gateway row of ":gatewayId" when it is this box's (404 otherwise).
Result<core::Ref<core::Gateway>> GatewayRow(const Resources& r, Context& c,
                                            const core::Site& site) {
  auto id = PathID(c, "gatewayId");
  if (!id) return Fail(HTTPError(400, id.error().Message()));
  auto gw = r.Gateways->FindBySiteAndID(site, *id);
  if (!gw) return Fail(gw.error());
  auto box = ThisBox(r);
  if (!*gw || !box || (*gw)->ID != box->Gateway || box->Site != site.ID)
    return Fail(HTTPError(404));
  return *gw;
}

// The gateway row is checked before the published version is asked for.
Error UpdateFirmware(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  auto gw = GatewayRow(r, c, **site);
  if (!gw) return gw.error();
  std::string version = c.FormValue("version");
  if (version.empty() || version == "latest") {
    auto latest = r.Handler->FirmwareLatestVersion(c.Ctx);
    if (!latest) return latest.error();
    version = *latest;
  }
  if (!r.Drivers || !r.Drivers->Firmware) return driver::ErrDriverNotFound;
  if (auto err = r.Drivers->Firmware->Update(c.Ctx, version)) return err;
  return c.NoContent(200);
}

Error GetFirmwareInfo(const Resources& r, Context& c) {
  auto site = r.Enforcer->Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto gw = GatewayRow(r, c, **site);
  if (!gw) return gw.error();
  auto running = r.Handler->FirmwareVersion();
  if (!running) return running.error();
  auto latest = r.Handler->FirmwareLatestVersion(c.Ctx);
  if (!latest) return latest.error();
  auto cmp = r.Handler->FirmwareCompareVersions(*latest, *running);
  if (!cmp) return cmp.error();
  JSON j = JSON::object();
  j["version"] = *running;
  j["update"] = *cmp == 1;
  return c.JSON(200, j);
}

}  // namespace

void ConfigureGateways(Group& g, const Resources& r) {
  g.POST("/sites/:siteId/gateways", Bound(r, CreateGateway), http::Body::Form({"uid"}));
  g.GET("/sites/:siteId/gateways", Bound(r, GetGateways));
  g.GET("/sites/:siteId/gateways/:gatewayId", Bound(r, GetGateway));
  g.POST("/sites/:siteId/gateways/:gatewayId/include",
         NetworkCommand(
             r, "include",
             [](const Resources& r, Context& c) { return r.Handler->ZWaveInclude(c.Ctx, false); }),
         http::Body::None());
  g.POST(
      "/sites/:siteId/gateways/:gatewayId/exclude",
      NetworkCommand(r, "exclude",
                     [](const Resources& r, Context& c) { return r.Handler->ZWaveExclude(c.Ctx); }),
      http::Body::None());
  g.POST(
      "/sites/:siteId/gateways/:gatewayId/abort",
      NetworkCommand(r, "abort",
                     [](const Resources& r, Context& c) { return r.Handler->ZWaveAbort(c.Ctx); }),
      http::Body::None());
  g.POST("/sites/:siteId/gateways/:gatewayId/reboot",
         PlatformCommand(r, "reboot", &commands::Handler::Reboot), http::Body::None());
  g.POST("/sites/:siteId/gateways/:gatewayId/support",
         PlatformCommand(r, "support", &commands::Handler::StartSupport), http::Body::None());
  g.DELETE("/sites/:siteId/gateways/:gatewayId/support",
           PlatformCommand(r, "support", &commands::Handler::StopSupport));
  g.POST("/sites/:siteId/gateways/:gatewayId/firmware/update", Bound(r, UpdateFirmware),
         http::Body::Form({"version"}));
  g.GET("/sites/:siteId/gateways/:gatewayId/firmware/info", Bound(r, GetFirmwareInfo));
}

}  // namespace hubwarden::rest
