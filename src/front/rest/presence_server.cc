#include "front/rest/presence_server.h"

#include "command/commands/handler.h"
#include "front/http/binder.h"
#include "front/http/values.h"

namespace hubwarden::rest {

using http::Bind;
using http::BindBody;
using http::Binding;
using http::Context;
using http::FormatID;
using http::Group;
using http::HTTPError;
using http::ID_;
using http::JSON;
using http::ParseID;
using http::ReadJSONBody;
using signin::CurrentUser;

namespace {

Error PresenceNotFound() { return HTTPError(404, "Not Found"); }
Error Denied() { return HTTPError(401); }

// Whether the body names any key of a beacon record.
bool HasBeaconKey(Context& c) {
  static constexpr const char* kKeys[] = {"id", "name", "uuid", "major", "minor", "active"};
  if (c.Body.empty()) return false;
  if (c.ContentType() == "application/json") {
    auto j = ReadJSONBody(c);
    if (!j || !j->is_object()) return true;  // the binder answers it
    for (auto k : kKeys) {
      if (j->contains(k)) return true;
    }
    return false;
  }
  if (!c.IsFormBody()) return true;  // the binder answers it
  auto form = c.Form();
  if (!form) return true;
  for (auto k : kKeys) {
    if ((*form)->contains(k)) return true;
  }
  return false;
}

}  // namespace

JSON JSONBeacon(const core::Beacon& b) {
  JSON j = JSON::object();
  j["id"] = FormatID(b.ID);
  j["name"] = b.Name;
  j["uuid"] = b.UUID;
  j["major"] = b.Major;
  j["minor"] = b.Minor;
  j["active"] = b.Active;
  return j;
}

void BeaconServer::Configure(Group& g) {
  const http::MemberRoutes h{this};
  g.GET("/sites/:siteId/beacons", h(&BeaconServer::GetBeacons));
  g.GET("/sites/:siteId/locations/:locationId/beacons", h(&BeaconServer::GetBeacons));
  g.GET("/sites/:siteId/beacons/:beaconId", h(&BeaconServer::GetBeacon));
  g.PUT("/sites/:siteId/locations/:locationId/beacons", h(&BeaconServer::CreateOrUpdateBeacon),
        http::Body::Record({"id", "name", "uuid", "major", "minor", "active"}));
  g.DELETE("/sites/:siteId/locations/:locationId/beacons", h(&BeaconServer::DeleteBeacons));
  g.DELETE("/sites/:siteId/locations/:locationId/beacons/:beaconId",
           h(&BeaconServer::DeleteBeacon));
}

Result<core::Ref<core::Location>> BeaconServer::SiteLocation(Context& c, const core::Site& site) {
  auto id = ParseID(c.Param("locationId"));
  if (!id) return Fail(id.error());
  auto l = locations_->FindBySiteAndID(site, *id);
  if (!l) return Fail(l.error());
  if (!*l) return Fail(PresenceNotFound());
  return *l;
}

Result<core::Ref<core::Beacon>> BeaconServer::SiteBeacon(int64_t id, const core::Site& site,
                                                         const core::Location* location) {
  auto b = beacons_->Find(id);
  if (!b) return Fail(b.error());
  if (!*b) return Fail(PresenceNotFound());
  auto l = beacons_->FindLocation(id);
  if (!l) return Fail(l.error());
  if (!*l || !(*l)->Site || (*l)->Site->ID != site.ID) return Fail(PresenceNotFound());
  if (location && (*l)->ID != location->ID) return Fail(PresenceNotFound());
  return *b;
}

Error BeaconServer::GetBeacons(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  Result<core::List<core::Beacon>> all = core::List<core::Beacon>{};
  auto loc_id = c.Param("locationId").empty() ? Result<int64_t>(0) : ParseID(c.Param("locationId"));
  if (!loc_id) return loc_id.error();
  if (*loc_id > 0) {
    auto l = SiteLocation(c, **site);
    if (!l) return l.error();
    all = beacons_->FindAllByLocation(**l);
  } else {
    all = beacons_->FindAllBySite(**site);
  }
  if (!all) return all.error();
  JSON out = JSON::array();
  for (const auto& b : *all) {
    if (b) out.push_back(JSONBeacon(*b));
  }
  return c.JSON(200, out);
}

Error BeaconServer::GetBeacon(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto id = ParseID(c.Param("beaconId"));
  if (!id) return id.error();
  auto b = SiteBeacon(*id, **site, nullptr);
  if (!b) return b.error();
  return c.JSON(200, JSONBeacon(**b));
}

Error BeaconServer::CreateOrUpdateBeacon(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  ID_ id;
  core::Beacon in;
  Binding b;
  b.Field("id", &id).Field("name", &in.Name).Field("uuid", &in.UUID).Field("major", &in.Major);
  b.Field("minor", &in.Minor).Field("active", &in.Active);
  bool any = HasBeaconKey(c);
  if (auto err = BindBody(c, b)) return err;
  if (!any) return HTTPError(400, "no beacon in the request");
  auto location = SiteLocation(c, **site);
  if (!location) return location.error();
  if (id.Value > 0) {
    auto stored = SiteBeacon(id.Value, **site, location->get());
    if (!stored) return stored.error();
    in.ID = id.Value;
    if (auto err = beacons_->Update(in)) return err;
    return c.JSON(200, JSONBeacon(in));
  }
  if (auto err = beacons_->Create(**location, in)) return err;
  if (emitter_)
    emitter_->Emit(c.Ctx, events::Make<events::LocationUpdated>(Time::Now(), *site, *location));
  return c.JSON(200, JSONBeacon(in));
}

Error BeaconServer::DeleteBeacons(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  auto location = SiteLocation(c, **site);
  if (!location) return location.error();
  if (auto err = beacons_->DeleteAll(**location)) return err;
  return c.NoContent(200);
}

Error BeaconServer::DeleteBeacon(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  auto location = SiteLocation(c, **site);
  if (!location) return location.error();
  auto id = ParseID(c.Param("beaconId"));
  if (!id) return id.error();
  auto b = SiteBeacon(*id, **site, location->get());
  if (!b) return b.error();
  if (auto err = beacons_->Delete(**b)) return err;
  return c.NoContent(200);
}

void CheckInServer::Configure(Group& g) {
  auto h = [this](Kind kind, bool in) {
    return [this, kind, in](Context& c) { return Execute(c, kind, in); };
  };
  const auto checkin = http::Body::Record({"userId", "deviceId"});
  g.POST("/sites/:siteId/checkIn", h(Kind::kSite, true), checkin);
  g.POST("/sites/:siteId/checkOut", h(Kind::kSite, false), checkin);
  g.POST("/places/:placeId/checkIn", h(Kind::kPlace, true), checkin);
  g.POST("/places/:placeId/checkOut", h(Kind::kPlace, false), checkin);
  g.POST("/beacons/:beaconId/checkIn", h(Kind::kBeacon, true), checkin);
  g.POST("/beacons/:beaconId/checkOut", h(Kind::kBeacon, false), checkin);
}

Error CheckInServer::Execute(Context& c, Kind kind, bool in) {
  ID_ site_id, place_id, beacon_id, user_id, device_id;
  Binding b;
  b.Field("siteId", &site_id).Field("placeId", &place_id).Field("beaconId", &beacon_id);
  b.Field("userId", &user_id).Field("deviceId", &device_id);
  if (auto err = Bind(c, b)) return err;
  auto user = st_.Users->FindByID(c.Ctx, user_id.Value);
  if (!user) return user.error();
  if (!*user) return PresenceNotFound();
  auto phone = st_.Phones->FindByID(c.Ctx, device_id.Value);
  if (!phone) return phone.error();
  if (!*phone) return PresenceNotFound();
  // Only the signed-in user's own phone reports its presence.
  auto me = CurrentUser(c);
  if (!me || me->ID != (*user)->ID) return Denied();
  auto phones = st_.Phones->FindAll(c.Ctx, **user);
  if (!phones) return phones.error();
  bool own = false;
  for (const auto& p : *phones) own = own || (p && p->ID == (*phone)->ID);
  if (!own) return Denied();
  auto member = [&](int64_t site) {
    for (const auto& us : (*user)->Sites) {
      if (us && us->Site && us->Site->ID == site) return true;
    }
    return false;
  };
  switch (kind) {
    case Kind::kSite: {
      auto site = st_.Sites->FindByID(site_id.Value);
      if (!site) return site.error();
      if (!*site) return PresenceNotFound();
      if (!member((*site)->ID)) {
        return HTTPError(401, fmt::format("user has no access to site, siteId: {}, userId: {}",
                                          (*site)->ID, (*user)->ID));
      }
      // The site's own state, not the request's: 409 until its coordinates are set.
      if (!(*site)->Coordinates)
        return HTTPError(409, fmt::format("site has no coordinates, siteId: {}", (*site)->ID));
      Error err = in ? handler_->SiteCheckIn(c.Ctx, *user, *phone, *site)
                     : handler_->SiteCheckOut(c.Ctx, *user, *phone, *site);
      if (err) return err;
      break;
    }
    case Kind::kPlace: {
      auto place = st_.Places->FindByID(place_id.Value);
      if (!place) return place.error();
      if (!*place) return PresenceNotFound();
      bool mine = false;
      for (const auto& us : (*user)->Sites) {
        if (!us || !us->Site || mine) continue;
        auto all = st_.Places->FindAll(*us->Site);
        if (!all) return all.error();
        for (const auto& p : *all) mine = mine || (p && p->ID == (*place)->ID);
      }
      if (!mine) return Denied();
      Error err = in ? handler_->PlaceCheckIn(c.Ctx, *user, *phone, *place)
                     : handler_->PlaceCheckOut(c.Ctx, *user, *phone, *place);
      if (err) return err;
      break;
    }
    case Kind::kBeacon: {
      auto beacon = st_.Beacons->Find(beacon_id.Value);
      if (!beacon) return beacon.error();
      if (!*beacon) return PresenceNotFound();
      auto location = st_.Beacons->FindLocation(beacon_id.Value);
      if (!location) return location.error();
      if (!*location) return PresenceNotFound();
      if (!(*location)->Site || !member((*location)->Site->ID)) return Denied();
      Error err =
          in ? handler_->BeaconCheckIn(c.Ctx, *user, *phone, (*location)->Site, *location, *beacon)
             : handler_->BeaconCheckOut(c.Ctx, *user, *phone, (*location)->Site, *location,
                                        *beacon);
      if (err) return err;
      break;
    }
  }
  return c.NoContent(200);
}

}  // namespace hubwarden::rest
