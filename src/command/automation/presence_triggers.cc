/*
 * Triggers that answer on presence events and on the clock. A presence trigger lets a visitor
 * flatten the event into plain IDs, then compares those that matter for its kind, as given by one
 * table that also drives its description. The time and solar triggers read only the input's time;
 * the time trigger also changes its own state when it fires, so asking it twice can give two
 * answers.
 */
#include <fmt/format.h>

#include "command/automation/triggers.h"

namespace hubwarden::automation {

namespace {

// A null pointer becomes ID 0, so the comparisons further on need no null checks.
template <typename T>
int64_t IDOf(const std::shared_ptr<T>& p) {
  return p ? p->ID : 0;
}

// What a presence event carries; each event sets what its type has.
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
    // Tested at compile time, so one template serves all nine event types; a member the event type
    // lacks leaves the field at 0 or false. User has no such test, so an event type passed here
    // must have it.
    if constexpr (requires { e.Site; }) site = IDOf(e.Site);
    if constexpr (requires { e.Place; }) place = IDOf(e.Place);
    if constexpr (requires { e.Location; }) location = IDOf(e.Location);
    if constexpr (requires { e.InSite; }) in_site = e.InSite;
  }
  void VisitFirstUserEnterSite(const events::FirstUserEnterSite& e) override {
    Set(Presence::kFirstUserEnterSite, e);
  }
  void VisitLastUserLeftSite(const events::LastUserLeftSite& e) override {
    Set(Presence::kLastUserLeftSite, e);
  }
  void VisitUserEnterSite(const events::UserEnterSite& e) override {
    Set(Presence::kUserEnterSite, e);
  }
  void VisitUserLeftSite(const events::UserLeftSite& e) override {
    Set(Presence::kUserLeftSite, e);
  }
  void VisitUserInSite(const events::UserInSite& e) override { Set(Presence::kUserInSite, e); }
  void VisitUserEnterPlace(const events::UserEnterPlace& e) override {
    Set(Presence::kUserEnterPlace, e);
  }
  void VisitUserLeftPlace(const events::UserLeftPlace& e) override {
    Set(Presence::kUserLeftPlace, e);
  }
  void VisitUserEnterLocation(const events::UserEnterLocation& e) override {
    Set(Presence::kUserEnterLocation, e);
  }
  void VisitUserLeftLocation(const events::UserLeftLocation& e) override {
    Set(Presence::kUserLeftLocation, e);
  }
};

// The identifiers a kind of trigger compares, in the order its description names them.
enum Ref : unsigned { kSite = 1, kPlace = 2, kLocation = 4, kUser = 8, kInSite = 16 };

// The refs are bits joined with |: kSite | kUser | kInSite is 1 + 8 + 16 = 25.
struct KindRow {
  const char* name;
  unsigned refs;
};

// Both Answer and Describe read this table, so a new kind needs its row here and a Visit method
// above; without the row it falls to the last return and compares location and user.
KindRow RowOf(Presence k) {
  switch (k) {
    case Presence::kFirstUserEnterSite:
      return {"FirstUserEnterSiteTrigger", kSite};
    case Presence::kLastUserLeftSite:
      return {"LastUserLeftSiteTrigger", kSite};
    case Presence::kUserEnterSite:
      return {"UserEnterSiteTrigger", kSite | kUser};
    case Presence::kUserLeftSite:
      return {"UserLeftSiteTrigger", kSite | kUser};
    case Presence::kUserInSite:
      return {"UserInSiteTrigger", kSite | kUser | kInSite};
    case Presence::kUserEnterPlace:
      return {"UserEnterPlaceTrigger", kPlace | kUser};
    case Presence::kUserLeftPlace:
      return {"UserLeftPlaceTrigger", kPlace | kUser};
    case Presence::kUserEnterLocation:
      return {"UserEnterLocationTrigger", kLocation | kUser};
    case Presence::kUserLeftLocation:
      return {"UserLeftLocationTrigger", kLocation | kUser};
  }
  return {"PresenceTrigger", kLocation | kUser};
}

class PresenceTrigger final : public Trigger {
 public:
  // Keeps only the IDs; the objects in refs are let go when construction ends.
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
    // Ignore means the event is of another kind; Idle, below, means the right kind but another
    // site, place, location or user.
    if (!v.matched || v.kind != kind_) return TriggerResult::Ignore;
    const unsigned refs = RowOf(kind_).refs;
    // Each clause reads "not needed, or equal". For kUserEnterPlace the refs are 2 + 8 = 10, so
    // the site, location and in_site values have no say.
    const bool eq =
        (!(refs & kSite) || v.site == site_) && (!(refs & kPlace) || v.place == place_) &&
        (!(refs & kLocation) || v.location == location_) && (!(refs & kUser) || v.user == user_) &&
        (!(refs & kInSite) || v.in_site == in_site_);
    return eq ? TriggerResult::Fire : TriggerResult::Idle;
  }
  std::string Describe() const override {
    const KindRow row = RowOf(kind_);
    std::string out = fmt::format("{}(", row.name);
    const char* sep = "";
    // The separator is empty until the first field is written, giving for example
    // "UserEnterSiteTrigger(site=3,user=9)".
    auto add = [&](unsigned ref, const char* key, const auto& value) {
      if (!(row.refs & ref)) return;
      out += fmt::format("{}{}={}", sep, key, value);
      sep = ",";
    };
    add(kSite, "site", site_);
    add(kPlace, "place", place_);
    add(kLocation, "location", location_);
    add(kUser, "user", user_);
    add(kInSite, "in_site", in_site_);
    return out + ")";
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
  // After a firing the trigger rests for 60 seconds. Fired at 08:00:00 it is Idle at 08:00:59 and
  // may fire again at 08:01:00, so a long window gives repeated firings.
  if (t.Before(timer_)) return TriggerResult::Idle;
  if (!Schedule.Within(t)) return TriggerResult::Idle;
  // Set only on a firing; a time outside the schedule leaves the rest period as it was.
  timer_ = t.Add(std::chrono::seconds(60));
  return TriggerResult::Fire;
}

std::string TimeTrigger::Describe() const {
  // The days appear as the raw bit number, the times padded to two digits: 7 and 5 give 07:05.
  return fmt::format("TimeTrigger(days={},start={:02}:{:02},end={:02}:{:02})", Schedule.Days.bits,
                     Schedule.StartHour, Schedule.StartMinute, Schedule.EndHour,
                     Schedule.EndMinute);
}

TriggerResult SolarTrigger::Answer(const Input& input) {
  // No function, or no such moment for this time, leaves the trigger Idle.
  std::optional<Time> s = fn_ ? fn_(input.time) : std::nullopt;
  if (!s) return TriggerResult::Idle;
  // Compared in whole seconds, so it fires only when asked within the very second of the event; an
  // input one second later is Idle.
  return s->UnixSeconds() == input.time.UnixSeconds() ? TriggerResult::Fire : TriggerResult::Idle;
}

}  // namespace hubwarden::automation
