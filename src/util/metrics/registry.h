// Metrics in the Prometheus data model: counters, gauges and histograms with constant
// and variable labels, collected by a registry and written in the text exposition format
// (version 0.0.4) that "/metrics" serves. Default() is the process-wide registry that the
// metrics endpoint serves and the cloud link's metrics publisher gathers.
//
//   auto c = std::make_shared<metrics::Counter>(
//       metrics::Opts{"ostrel", "", "info", "help", labels});
//   metrics::Default().MustRegister(c);
//   c->Inc();
//
// Every metric type is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram, kUntyped };

// One sample set of a family (one label combination).
struct Metric {
  Labels labels;                                     // sorted by name
  double value = 0;                                  // counter, gauge, untyped
  std::vector<std::pair<double, uint64_t>> buckets;  // histogram: upper bound, cumulative
  uint64_t sample_count = 0;                         // histogram
  double sample_sum = 0;                             // histogram
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kUntyped;
  std::vector<Metric> metrics;
};

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  Labels ConstLabels;
  // "namespace_subsystem_name", empty parts left out.
  std::string FullName() const;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Family> Collect() const = 0;
};

// One value under the constant labels; Counter and Gauge say how it may change.
class Scalar : public Collector {
 public:
  double Value() const;
  std::vector<Family> Collect() const override;

 protected:
  Scalar(Opts opts, Type type) : opts_(std::move(opts)), type_(type) {}
  void Change(double v, bool add);  // adds `v`, or sets the value to it

 private:
  Opts opts_;
  Type type_;
  mutable Mutex mu_;
  double value_ ABSL_GUARDED_BY(mu_) = 0;
};

// Adds to a value that only goes up.
class Counter : public Scalar {
 public:
  explicit Counter(Opts opts) : Scalar(std::move(opts), Type::kCounter) {}
  void Inc() { Add(1); }
  // A negative amount is refused (ignored): counters never go down.
  void Add(double v) {
    if (v >= 0) Change(v, true);
  }
};

class Gauge : public Scalar {
 public:
  explicit Gauge(Opts opts) : Scalar(std::move(opts), Type::kGauge) {}
  void Set(double v) { Change(v, false); }
  void Add(double v) { Change(v, true); }
};

// Default buckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefBuckets();

class Histogram : public Collector {
 public:
  Histogram(Opts opts, std::vector<double> buckets = DefBuckets());
  void Observe(double v);
  std::vector<Family> Collect() const override;

 private:
  Opts opts_;
  std::vector<double> bounds_;
  mutable Mutex mu_;
  std::vector<uint64_t> counts_ ABSL_GUARDED_BY(mu_);  // per bucket, not cumulative
  uint64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  double sum_ ABSL_GUARDED_BY(mu_) = 0;
};

// One family with variable labels: With(values) gives the child for those values.
template <typename M>
class Vec : public Collector {
 public:
  Vec(Opts opts, std::vector<std::string> label_names)
      : opts_(std::move(opts)), names_(std::move(label_names)) {}
  std::shared_ptr<M> With(const std::vector<std::string>& values);
  std::vector<Family> Collect() const override;

 private:
  Opts opts_;
  std::vector<std::string> names_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<M>> children_ ABSL_GUARDED_BY(mu_);
};
using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

class Registry {
 public:
  // Refuses a collector whose family names clash with a registered one.
  Error Register(std::shared_ptr<Collector> c);
  void MustRegister(std::shared_ptr<Collector> c);
  void Unregister(const std::shared_ptr<Collector>& c);
  // Every family, merged by name and sorted by name.
  std::vector<Family> Gather() const;

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ ABSL_GUARDED_BY(mu_);
};

Registry& Default();

// The text exposition of the families.
std::string TextFormat(const std::vector<Family>& families);
// Content-Type of the text exposition.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace hubwarden::metrics
