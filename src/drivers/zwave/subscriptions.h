// The waiting reads of one network: a read subscribes with a filter, sends its request and
// takes the values published to it; the report path and the library's support answers
// publish. Publishing filters and queues on the publisher's thread and never waits (the
// library's callback thread only hands values over); no lock is held while a value is put.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/cond_var.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/mutex.h"
#include "drivers/zwave/handler.h"
#include "drivers/zwave/visitor.h"

namespace hubwarden::zwave {

// A finished device report as waiting reads take it: the name of its case ("switch",
// "level", "power_meter", ...) and the record (ReportDraft::Value gives the API's report).
struct PublishedReport {
  std::string Case;
  std::shared_ptr<const ReportDraft> Draft;
};

// The kinds of value handed to waiting reads: a finished report or a handler's own answer
// (a support record of handler.h). One alternative per kind, in PublishedKind's order.
using PublishedValue =
    std::variant<PublishedReport, LevelSup, ColorSup, AlarmSup, AlarmSupEvt, BinarySensorSup,
                 SensorSup, SensorUnitSup, SensorValue, MeterSup, ThermostatModeSup,
                 ThermostatSetpointSup, ThermostatSupSetpointRange, ConfigParamReport>;
enum class PublishedKind : uint8_t {
  kReport,
  kLevelSup,
  kColorSup,
  kAlarmSup,
  kAlarmSupEvt,
  kBinarySensorSup,
  kSensorSup,
  kSensorUnitSup,
  kSensorValue,
  kMeterSup,
  kThermostatModeSup,
  kThermostatSetpointSup,
  kThermostatSupSetpointRange,
  kConfigParam,
};

// The position of T among the alternatives; their count when it is none of them.
template <typename T, typename... Ts>
consteval size_t AlternativeIndex(const std::variant<Ts...>*) {
  size_t i = 0;
  for (bool same : {std::is_same_v<T, Ts>...}) {
    if (same) return i;
    ++i;
  }
  return i;
}

// The kind of the values of type T; for a type that is not a published kind this does not
// compile.
template <typename T>
consteval PublishedKind KindOf() {
  constexpr size_t at = AlternativeIndex<T>(static_cast<const PublishedValue*>(nullptr));
  static_assert(at < std::variant_size_v<PublishedValue>, "not a published kind");
  return static_cast<PublishedKind>(at);
}

// A value handed to waiting reads, with the node and endpoint it is about.
struct Published {
  int Node = 0;
  int Endpoint = 0;
  PublishedValue Value;

  PublishedKind Kind() const { return static_cast<PublishedKind>(Value.index()); }
};

// What one waiting read takes: values of this kind (reports: of this case), of this node
// and endpoint (-1: any).
struct SubscriptionFilter {
  int Node = -1;
  int Endpoint = -1;
  // Of this kind (none: any); reports only of this case (empty: any).
  std::optional<PublishedKind> Kind = std::nullopt;
  std::string ReportCase{};

  bool Matches(const Published& p) const {
    if ((Node >= 0 && Node != p.Node) || (Endpoint >= 0 && Endpoint != p.Endpoint)) return false;
    if (Kind && *Kind != p.Kind()) return false;
    if (ReportCase.empty()) return true;
    const auto* r = std::get_if<PublishedReport>(&p.Value);
    return r != nullptr && r->Case == ReportCase;
  }
};

// One waiting read's queue. The publisher filters and queues on its own thread and never
// waits; a full queue drops the oldest value (a read wants the latest answer).
class Subscription {
 public:
  static constexpr size_t kCapacity = 16;
  explicit Subscription(SubscriptionFilter filter) : filter_(std::move(filter)) {}
  const SubscriptionFilter& filter() const { return filter_; }
  // Queues the value when it passes the filter and the subscription is open.
  void Put(const Published& v);
  // The next value, or kDeadlineExceeded once `deadline` has passed, or ctx's error once
  // it has ended.
  Result<Published> Get(std::chrono::steady_clock::time_point deadline, const Ctx& ctx);
  void Close();

 private:
  SubscriptionFilter filter_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Published> values_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// The open subscriptions of one network.
class Subscriptions {
 public:
  SubscriptionPtr Subscribe(SubscriptionFilter filter);
  // Takes the subscription out and closes it.
  void Unsubscribe(const SubscriptionPtr& sub);
  // Hands the value to every open subscription whose filter it passes; never waits.
  void Publish(const Published& v);

 private:
  Mutex mu_;
  std::vector<SubscriptionPtr> subs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace hubwarden::zwave
