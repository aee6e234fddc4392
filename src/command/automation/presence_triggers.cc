#include <fmt/format.h>

#include "command/automation/triggers.h"

namespace hubwarden::automation {

namespace {

template <typename T>
int64_t IDOf(const std::shared_ptr<T>& p) {
  return p ? p->ID : 0;
}

struct PresenceVisitor final : events::BaseVisitor {
  Presence kind{};
  bool matched = false;
  int64_t site = 0, place = 0, location = 0, user = 0;
  bool in_site = false;

  template <typename E>
  void Set(Presence k, const E& e) {
    kind = k;
    matched = true;
    user = IDOf(e.User);
  }
  void VisitFirstUserEnterSite(const events::FirstUserEnterSite& e) override {
    Set(Presence::kFirstUserEnterSite, e);
    site = IDOf(e.Site);
  }
  void VisitLastUserLeftSite(const events::LastUserLeftSite& e) override {
    Set(Presence::kLastUserLeftSite, e);
    site = IDOf(e.Site);
  }
  void VisitUserEnterSite(const events::UserEnterSite& e) override {
    Set(Presence::kUserEnterSite, e);
    site = IDOf(e.Site);
  }
  void VisitUserLeftSite(const events::UserLeftSite& e) override {
    Set(Presence::kUserLeftSite, e);
    site = IDOf(e.Site);
  }
  void VisitUserInSite(const events::UserInSite& e) override {
    Set(Presence::kUserInSite, e);
    site = IDOf(e.Site);
    in_site = e.InSite;
  }
  void VisitUserEnterPlace(const events::UserEnterPlace& e) override {
    Set(Presence::kUserEnterPlace, e);
    place = IDOf(e.Place);
  }
  void VisitUserLeftPlace(const events::UserLeftPlace& e) override {
    Set(Presence::kUserLeftPlace, e);
    place = IDOf(e.Place);
  }
  void VisitUserEnterLocation(const events::UserEnterLocation& e) override {
    Set(Presence::kUserEnterLocation, e);
    location = IDOf(e.Location);
  }
  void VisitUserLeftLocation(const events::UserLeftLocation& e) override {
    Set(Presence::kUserLeftLocation, e);
    location = IDOf(e.Location);
  }
};

const char* PresenceName(Presence k) {
  switch (k) {
    case Presence::kFirstUserEnterSite:
      return "FirstUserEnterSiteTrigger";
    case Presence::kLastUserLeftSite:
      return "LastUserLeftSiteTrigger";
    case Presence::kUserEnterSite:
      return "UserEnterSiteTrigger";
    case Presence::kUserLeftSite:
      return "UserLeftSiteTrigger";
    case Presence::kUserInSite:
      return "UserInSiteTrigger";
    case Presence::kUserEnterPlace:
      return "UserEnterPlaceTrigger";
    case Presence::kUserLeftPlace:
      return "UserLeftPlaceTrigger";
    case Presence::kUserEnterLocation:
      return "UserEnterLocationTrigger";
    case Presence::kUserLeftLocation:
      return "UserLeftLocationTrigger";
  }
  return "PresenceTrigger";
}

class PresenceTrigger final : public Trigger {
 public:
  PresenceTrigger(Presence kind, PresenceRefs refs)
      : kind_(kind),
        site_(IDOf(refs.Site)),
        place_(IDOf(refs.Place)),
        location_(IDOf(refs.Location)),
        user_(IDOf(refs.User)),
        in_site_(refs.InSite) {}
  unsigned Handles() const override { return Input::kEvent; }
  TriggerResult Answer(const Input& input) override {
    PresenceVisitor v;
    input.event->Visit(v);
    if (!v.matched || v.kind != kind_) return TriggerResult::Ignore;
    bool eq = false;
    switch (kind_) {
      case Presence::kFirstUserEnterSite:
      case Presence::kLastUserLeftSite:
        eq = v.site == site_;
        break;
      case Presence::kUserEnterSite:
      case Presence::kUserLeftSite:
        eq = v.site == site_ && v.user == user_;
        break;
      case Presence::kUserInSite:
        eq = v.site == site_ && v.user == user_ && v.in_site == in_site_;
        break;
      case Presence::kUserEnterPlace:
      case Presence::kUserLeftPlace:
        eq = v.place == place_ && v.user == user_;
        break;
      case Presence::kUserEnterLocation:
      case Presence::kUserLeftLocation:
        eq = v.location == location_ && v.user == user_;
        break;
    }
    return eq ? TriggerResult::Fire : TriggerResult::Idle;
  }
  std::string Describe() const override {
    const char* name = PresenceName(kind_);
    switch (kind_) {
      case Presence::kFirstUserEnterSite:
      case Presence::kLastUserLeftSite:
        return fmt::format("{}(site={})", name, site_);
      case Presence::kUserEnterSite:
      case Presence::kUserLeftSite:
        return fmt::format("{}(site={},user={})", name, site_, user_);
      case Presence::kUserInSite:
        return fmt::format("{}(site={},user={},in_site={})", name, site_, user_, in_site_);
      case Presence::kUserEnterPlace:
      case Presence::kUserLeftPlace:
        return fmt::format("{}(place={},user={})", name, place_, user_);
      default:
        return fmt::format("{}(location={},user={})", name, location_, user_);
    }
  }

 private:
  Presence kind_;
  int64_t site_, place_, location_, user_;
  bool in_site_;
};

}  // namespace

TriggerPtr NewPresenceTrigger(Presence kind, PresenceRefs refs) {
  return std::make_shared<PresenceTrigger>(kind, std::move(refs));
}

TriggerResult TimeTrigger::Answer(const Input& input) {
  const Time& t = input.time;
  if (t.Before(timer_)) return TriggerResult::Idle;
  if (!Schedule.Within(t)) return TriggerResult::Idle;
  timer_ = t.Add(std::chrono::seconds(60));
  return TriggerResult::Fire;
}

std::string TimeTrigger::Describe() const {
  return fmt::format("TimeTrigger(days={},start={:02}:{:02},end={:02}:{:02})", Schedule.Days.bits,
                     Schedule.StartHour, Schedule.StartMinute, Schedule.EndHour,
                     Schedule.EndMinute);
}

TriggerResult SolarTrigger::Answer(const Input& input) {
  std::optional<Time> s = fn_ ? fn_(input.time) : std::nullopt;
  if (!s) return TriggerResult::Idle;
  return s->UnixSeconds() == input.time.UnixSeconds() ? TriggerResult::Fire : TriggerResult::Idle;
}

}  // namespace hubwarden::automation
