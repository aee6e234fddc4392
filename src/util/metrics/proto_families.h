#pragma once
// The metrics in the Prometheus data model's protocol-buffer form: one MetricFamily
// message per family, as the cloud link publishes gathered metrics (one serialised
// family per element). Kept apart from the registry so that its users do not link
// protobuf.

#include <vector>

#include "io/prometheus/client/metrics.pb.h"
#include "util/metrics/registry.h"

namespace hubwarden::metrics {

// Each family as a message, in the given order: name, help, type and every metric with
// its labels (in their sorted order) and its value; a histogram carries its sample count,
// sample sum and cumulative buckets (the +Inf bucket left implicit).
std::vector<io::prometheus::client::MetricFamily> ToProto(const std::vector<Family>& families);

// ToProto(registry.Gather()).
std::vector<io::prometheus::client::MetricFamily> GatherProto(const Registry& registry);

}  // namespace hubwarden::metrics
