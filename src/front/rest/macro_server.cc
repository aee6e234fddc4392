#include "front/rest/macro_server.h"

#include "base/text.h"
#include "front/http/binder.h"
#include "front/http/values.h"

namespace hubwarden::rest {

using http::Bind;
using http::Binding;
using http::Context;
using http::Group;
using http::HTTPError;
using http::ID_;
using http::JSON;
using http::ParseID;

namespace {

Error MacroNotFound() { return HTTPError(404, "Not Found"); }

// A form or query identifier: 0 when absent; the parser's error as is.
Result<int64_t> FormID(Context& c, const char* key) {
  auto v = c.FormValue(key);
  if (v.empty()) return int64_t{0};
  return ParseID(v);
}

}  // namespace

void MacroServer::Configure(Group& g) {
  const http::MemberRoutes h{this};
  const auto macro = http::Body::Record({"the macro (JSON), or name (form)"});
  g.POST("/sites/:siteId/macros", h(&MacroServer::CreateMacro), macro);
  g.POST("/sites/:siteId/macros/create", h(&MacroServer::CreateMacro), macro);
  g.GET("/sites/:siteId/macros", h(&MacroServer::GetMacros));
  g.DELETE("/sites/:siteId/macros", h(&MacroServer::DeleteMacros));
  g.DELETE("/sites/:siteId/macros/all", h(&MacroServer::DeleteMacros));
  g.GET("/sites/:siteId/macros/:macroId", h(&MacroServer::GetMacro));
  g.PUT("/sites/:siteId/macros/:macroId", h(&MacroServer::UpdateMacro),
        http::Body::Record({"the macro"}));
  g.DELETE("/sites/:siteId/macros/:macroId", h(&MacroServer::DeleteMacro));
  g.POST("/sites/:siteId/macros/:macroId/activate", h(&MacroServer::ActivateMacro),
         http::Body::None());
  g.POST("/sites/:siteId/macros/:macroId/deactivate", h(&MacroServer::DeactivateMacro),
         http::Body::None());
  g.GET("/sites/:siteId/macros/:macroId/triggers", h(&MacroServer::GetTriggers));
  g.POST("/sites/:siteId/macros/:macroId/triggers", h(&MacroServer::CreateTrigger),
         http::Body::Form({"sequence", "duration", "deviceId", "locationId", "siteId", "placeId",
                           "userId", "event", "predicate", "value", "unit"}));
  g.DELETE("/sites/:siteId/macros/:macroId/triggers/:triggerId", h(&MacroServer::DeleteTrigger));
  g.GET("/sites/:siteId/macros/:macroId/actions", h(&MacroServer::GetActions));
  const auto action = http::Body::Record({"the scene (JSON), or sceneId (form)"});
  g.POST("/sites/:siteId/macros/:macroId/actions", h(&MacroServer::CreateAction), action);
  g.PUT("/sites/:siteId/macros/:macroId/actions", h(&MacroServer::CreateAction), action);
  g.DELETE("/sites/:siteId/macros/:macroId/actions/:actionId", h(&MacroServer::DeleteAction));
  g.POST("/sites/:siteId/macros/:macroId/schedule", h(&MacroServer::CreateSchedule),
         http::Body::Record({"type", "days", "startHour", "startMinute", "endHour", "endMinute",
                             "start", "end", "offset"}));
  g.DELETE("/sites/:siteId/macros/:macroId/schedule", h(&MacroServer::DeleteSchedule));
  g.POST("/sites/:siteId/macros/:macroId/notifications", h(&MacroServer::UpdateNotifications),
         http::Body::Record({"userId", "assistantId", "message", "channels"}));
  g.GET("/sites/:siteId/macros/:macroId/logs", h(&MacroServer::GetLogs));
}

void MacroServer::Emit(Context& c, events::EventPtr e) {
  if (emitter_) emitter_->Emit(c.Ctx, std::move(e));
}

Result<MacroServer::Found> MacroServer::FindMacro(Context& c, core::Permission permission) {
  auto site = enforcer_.Enforce(c, permission);
  if (!site) return Fail(site.error());
  auto id = ParseID(c.Param("macroId"));
  if (!id) return Fail(id.error());
  auto m = st_.Macros->Find(*id);
  if (!m) return Fail(m.error());
  if (!*m || !(*m)->Site || (*m)->Site->ID != (*site)->ID) return Fail(MacroNotFound());
  return Found{*site, *m};
}

Error MacroServer::CreateMacro(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  core::Ref<core::Macro> m;
  if (auto name = c.FormValue("name"); !name.empty()) {
    m = std::make_shared<core::Macro>();
    m->Name = name;
    m->Site = *site;
  } else {
    auto bound = binder_->Bind(c, *site);
    if (!bound) return bound.error();
    m = *bound;
  }
  if (auto err = st_.Macros->Create(*m)) return err;
  Emit(c, events::Make<events::MacroCreated>(Time::Now(), m));
  return c.JSON(201, JSONMacro(*m));
}

Error MacroServer::GetMacros(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionRead);
  if (!site) return site.error();
  auto all = st_.Macros->FindAll(**site);
  if (!all) return all.error();
  JSON out = JSON::array();
  for (const auto& m : *all) {
    if (m) out.push_back(JSONMacro(*m));
  }
  return c.JSON(200, out);
}

Error MacroServer::DeleteMacros(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  auto all = st_.Macros->FindAll(**site);
  if (!all) return all.error();
  for (const auto& m : *all) {
    if (auto err = st_.Macros->Delete(*m)) return err;
    Emit(c, events::Make<events::MacroDeleted>(Time::Now(), m));
  }
  return c.NoContent(200);
}

Error MacroServer::GetMacro(Context& c) {
  auto f = FindMacro(c, core::kPermissionRead);
  if (!f) return f.error();
  return c.JSON(200, JSONMacro(*f->macro));
}

Error MacroServer::UpdateMacro(Context& c) {
  auto site = enforcer_.Enforce(c, core::kPermissionWrite);
  if (!site) return site.error();
  auto body = http::ReadJSONBody(c);
  if (!body) return body.error();
  // The macro changed is the body's, which must be one of the site's: checked before the
  // body's embedded scenes are stored.
  ID_ id;
  if (auto it = body->find("id"); it != body->end() && !it->is_null()) {
    if (auto err = id.UnmarshalJSON(*it)) return HTTPError(400, err.Message() + ", field=id");
  }
  auto stored = st_.Macros->Find(id.Value);
  if (!stored) return stored.error();
  if (!*stored || !(*stored)->Site || (*stored)->Site->ID != (*site)->ID) return MacroNotFound();
  auto m = binder_->Convert(c, *body, *site);
  if (!m) return m.error();
  if (auto err = st_.Macros->Update(c.Ctx, **m)) return err;
  Emit(c, events::Make<events::MacroUpdated>(Time::Now(), *m));
  return c.NoContent(200);
}

Error MacroServer::DeleteMacro(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  if (auto err = st_.Macros->Delete(*f->macro)) return err;
  Emit(c, events::Make<events::MacroDeleted>(Time::Now(), f->macro));
  return c.NoContent(200);
}

Error MacroServer::ActivateMacro(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  if (auto err = st_.Macros->Activate(*f->macro)) return err;
  Emit(c, events::Make<events::MacroActivated>(Time::Now(), f->macro));
  return c.NoContent(200);
}

Error MacroServer::DeactivateMacro(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  if (auto err = st_.Macros->Deactivate(*f->macro)) return err;
  Emit(c, events::Make<events::MacroDeactivated>(Time::Now(), f->macro));
  return c.NoContent(200);
}

Error MacroServer::GetTriggers(Context& c) {
  auto f = FindMacro(c, core::kPermissionRead);
  if (!f) return f.error();
  JSON out = JSON::array();
  for (const auto& t : f->macro->Triggers) {
    if (t) out.push_back(JSONMacroTrigger(*t));
  }
  return c.JSON(200, out);
}

Error MacroServer::CreateTrigger(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  const core::Site& site = *f->site;
  auto t = std::make_shared<core::MacroTrigger>();
  if (auto v = c.FormValue("sequence"); !v.empty()) {
    auto n = ParseInt(v, 10, 32);
    if (!n) return n.error();
    t->Sequence = static_cast<int32_t>(*n);
  }
  if (auto v = c.FormValue("duration"); !v.empty()) {
    auto n = ParseInt(v, 10, 64);
    if (!n) return n.error();
    auto d = MacroBinder::TriggerDuration(*n);
    if (!d) return d.error();
    t->Duration = *d;
  }
  // Each identifier given must name a record of the path's site.
  using Ref = MacroBinder::TriggerRef;
  for (auto [key, ref] : {std::pair{"deviceId", Ref::kDevice},
                          {"locationId", Ref::kLocation},
                          {"siteId", Ref::kSite},
                          {"placeId", Ref::kPlace},
                          {"userId", Ref::kUser}}) {
    auto id = FormID(c, key);
    if (!id) return id.error();
    if (auto err = binder_->SetTriggerRef(c.Ctx, site, ref, *id, *t)) return err;
  }
  t->Event = c.FormValue("event");
  t->Predicate = c.FormValue("predicate");
  t->Value = c.FormValue("value");
  t->Unit = c.FormValue("unit");
  if (auto err = st_.Macros->CreateTrigger(*f->macro, *t)) return err;
  Emit(c, events::Make<events::MacroTriggerCreated>(Time::Now(), f->macro, t));
  return c.JSON(201, JSONMacroTrigger(*t));
}

Error MacroServer::DeleteTrigger(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  auto id = ParseID(c.Param("triggerId"));
  if (!id) return id.error();
  bool own = false;  // the store deletes by identifier alone
  for (const auto& t : f->macro->Triggers) own = own || (t && t->ID == *id);
  if (!own) return MacroNotFound();
  auto t = st_.Macros->FindTrigger(*id);
  if (!t) return t.error();
  if (!*t) return MacroNotFound();
  if (auto err = st_.Macros->DeleteTrigger(**t)) return err;
  Emit(c, events::Make<events::MacroTriggerDeleted>(Time::Now(), f->macro, *t));
  return c.NoContent(200);
}

Error MacroServer::GetActions(Context& c) {
  auto f = FindMacro(c, core::kPermissionRead);
  if (!f) return f.error();
  JSON out = JSON::array();
  for (const auto& a : f->macro->Actions) {
    if (a) out.push_back(JSONMacroAction(*a));
  }
  return c.JSON(200, out);
}

Error MacroServer::CreateAction(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  core::Ref<core::Scene> scene;
  // A JSON scene in the body; else the stored scene that "sceneId" names (also when the
  // body is a form, which would otherwise bind as an empty scene).
  bool json_body = !c.Body.empty() && c.ContentType() == "application/json";
  std::string scene_id = c.FormValue("sceneId");
  if (json_body || scene_id.empty()) {
    auto bound = scene_binder_->Bind(c, f->site);
    if (bound) {
      (*bound)->Embedded = true;
      if (auto err = st_.Scenes->Create(**bound)) return err;
      scene = *bound;
    }
  }
  if (!scene) {
    auto id = ParseID(scene_id);
    if (!id) return id.error();
    auto s = binder_->Scene(*f->site, *id);
    if (!s) return s.error();
    scene = *s;
  }
  auto a = std::make_shared<core::MacroAction>();
  a->Scene = scene;
  if (auto err = st_.Macros->CreateAction(*f->macro, *a)) return err;
  Emit(c, events::Make<events::MacroActionCreated>(Time::Now(), f->macro, a));
  return c.JSON(201, JSONMacroAction(*a));
}

Error MacroServer::DeleteAction(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  auto id = ParseID(c.Param("actionId"));
  if (!id) return id.error();
  auto a = st_.Macros->FindAction(*f->macro, *id);
  if (!a) return a.error();
  bool own = false;
  for (const auto& x : f->macro->Actions) own = own || (x && x->ID == *id);
  if (!*a || !own) return MacroNotFound();
  if (auto err = st_.Macros->DeleteAction(*f->macro, **a)) return err;
  Emit(c, events::Make<events::MacroActionDeleted>(Time::Now(), f->macro, *a));
  return c.NoContent(200);
}

Error MacroServer::CreateSchedule(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  std::string type;
  std::vector<std::string> days;
  int32_t start_hour = 0, start_minute = 0, end_hour = 0, end_minute = 0, offset = 0;
  int64_t start = 0, end = 0;
  Binding b;
  b.Field("type", &type)
      .Field("days", &days)
      .Field("startHour", &start_hour)
      .Field("startMinute", &start_minute);
  b.Field("endHour", &end_hour)
      .Field("endMinute", &end_minute)
      .Field("start", &start)
      .Field("end", &end);
  b.Field("offset", &offset);
  if (auto err = Bind(c, b)) return err;
  auto s = std::make_shared<core::Schedule>();
  s->StartHour = start_hour;
  s->StartMinute = start_minute;
  s->EndHour = end_hour;
  s->EndMinute = end_minute;
  s->TimezoneOffset = offset;
  if (type == "daily") s->Days.bits = 0x7F;
  if (type == "weekdays") s->Days.bits = 0x3E;
  if (type == "weekends") s->Days.bits = 0x41;
  if (type == "selectedDays") s->Days = DaysFromString(days);
  if (type == "custom") {
    s->StartTime = Time::Unix(start);
    s->EndTime = Time::Unix(end);
  }
  if (auto err = st_.Macros->CreateSchedule(*f->macro, *s)) return err;
  Emit(c, events::Make<events::MacroScheduleCreated>(Time::Now(), f->macro, s));
  return c.JSON(201, JSONMacroSchedule(*s));
}

Error MacroServer::DeleteSchedule(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  for (const auto& s : f->macro->Schedules) {
    if (!s) continue;
    if (auto err = st_.Macros->DeleteSchedule(*f->macro, *s)) return err;
    Emit(c, events::Make<events::MacroScheduleDeleted>(Time::Now(), f->macro, s));
  }
  return c.NoContent(200);
}

Error MacroServer::UpdateNotifications(Context& c) {
  auto f = FindMacro(c, core::kPermissionWrite);
  if (!f) return f.error();
  ID_ user_id, assistant_id;
  std::string message;
  std::vector<std::string> channels;
  Binding b;
  b.Field("userId", &user_id).Field("assistantId", &assistant_id).Field("message", &message);
  b.Field("channels", &channels);
  if (auto err = Bind(c, b)) return err;
  auto user = binder_->Member(c.Ctx, *f->site, user_id.Value);
  if (!user) return user.error();
  core::MacroNotification n;
  n.User = *user;
  n.Message = message;
  for (const auto& ch : channels) {
    if (ch == "email") n.Channel |= core::kChannelEmail;
    if (ch == "sms") n.Channel |= core::kChannelSMS;
    if (ch == "push") n.Channel |= core::kChannelPush;
    if (ch == "alert") n.Channel |= core::kChannelAlert;
    if (ch == "voice") n.Channel |= core::kChannelVoice;
  }
  if (auto err = st_.Macros->UpdateNotification(*f->macro, n)) return err;
  return c.NoContent(200);
}

Error MacroServer::GetLogs(Context& c) {
  auto f = FindMacro(c, core::kPermissionRead);
  if (!f) return f.error();
  auto entries = st_.Logs->Get(*f->macro);
  if (!entries) return entries.error();
  return c.JSON(200, JSONMacroLogArray(*entries));
}

}  // namespace hubwarden::rest
