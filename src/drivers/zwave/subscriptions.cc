// The waiting reads: each subscription's queue and the network's set of them.
#include "drivers/zwave/subscriptions.h"

namespace hubwarden::zwave {

// PublishedKind names PublishedValue's alternatives in their order.
static_assert(KindOf<PublishedReport>() == PublishedKind::kReport);
// KindOf casts a position in the variant to the enum, so these asserts stop the build if the two
// lists are ordered differently; otherwise filters would match the wrong kind.
static_assert(KindOf<LevelSup>() == PublishedKind::kLevelSup);
static_assert(KindOf<ColorSup>() == PublishedKind::kColorSup);
static_assert(KindOf<AlarmSup>() == PublishedKind::kAlarmSup);
static_assert(KindOf<AlarmSupEvt>() == PublishedKind::kAlarmSupEvt);
static_assert(KindOf<BinarySensorSup>() == PublishedKind::kBinarySensorSup);
static_assert(KindOf<SensorSup>() == PublishedKind::kSensorSup);
static_assert(KindOf<SensorUnitSup>() == PublishedKind::kSensorUnitSup);
static_assert(KindOf<SensorValue>() == PublishedKind::kSensorValue);
static_assert(KindOf<MeterSup>() == PublishedKind::kMeterSup);
static_assert(KindOf<ThermostatModeSup>() == PublishedKind::kThermostatModeSup);
static_assert(KindOf<ThermostatSetpointSup>() == PublishedKind::kThermostatSetpointSup);
static_assert(KindOf<ThermostatSupSetpointRange>() == PublishedKind::kThermostatSupSetpointRange);
static_assert(KindOf<ConfigParamReport>() == PublishedKind::kConfigParam);
// Catches an alternative added at the end of the variant without its enumerator.
static_assert(std::variant_size_v<PublishedValue> ==
              static_cast<size_t>(PublishedKind::kConfigParam) + 1);

void Subscription::Put(const Published& v) {
  // filter_ does not change after construction, so it is read without the lock.
  if (!filter_.Matches(v)) return;
  MutexLock l(mu_);
  // Publish works on a copy of the list, so a value can still arrive after Close; it is dropped
  // here.
  if (closed_) return;
  if (values_.size() >= kCapacity) values_.pop_front();
  values_.push_back(v);
  cv_.notify_all();
}

Result<Published> Subscription::Get(std::chrono::steady_clock::time_point deadline,
                                    const Ctx& ctx) {
  // The callback takes mu_ before notifying, so the wake-up cannot fall between the waiter's test
  // of ctx and its sleep.
  auto wake = ctx.OnDone([this] {
    MutexLock l(mu_);
    cv_.notify_all();
  });
  MutexLock l(mu_);
  if (!cv_.wait_until(l.Native(), deadline, [&] {
        mu_.AssertHeld();
        return !values_.empty() || ctx.Done();
      })) {
    return Fail(kDeadlineExceeded);
  }
  // A queued value wins over an ended ctx: the error is returned only when the queue is empty.
  if (values_.empty()) return Fail(ctx.Err());
  Published v = std::move(values_.front());
  values_.pop_front();
  return v;
}

void Subscription::Close() {
  MutexLock l(mu_);
  closed_ = true;
  values_.clear();
}

SubscriptionPtr Subscriptions::Subscribe(SubscriptionFilter filter) {
  auto sub = std::make_shared<Subscription>(std::move(filter));
  MutexLock l(mu_);
  subs_.push_back(sub);
  return sub;
}

void Subscriptions::Unsubscribe(const SubscriptionPtr& sub) {
  {
    MutexLock l(mu_);
    // Removal comes first so that later publishes no longer see the subscription; Close then stops
    // those that copied the list earlier.
    std::erase(subs_, sub);
  }
  sub->Close();
}

void Subscriptions::Publish(const Published& v) {
  std::vector<SubscriptionPtr> subs;
  {
    MutexLock l(mu_);
    // The copied shared pointers keep each subscription alive until its Put returns, even if it is
    // unsubscribed meanwhile.
    subs = subs_;
  }
  for (const SubscriptionPtr& s : subs) s->Put(v);
}

}  // namespace hubwarden::zwave
