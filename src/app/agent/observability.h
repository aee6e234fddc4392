// The process-wide plumbing every command of the executable shares: the root logger,
// tracing (off unless JAEGER_TRACING_URL is set) and the build-information metric.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "services/tracing/tracing.h"
#include "util/log/logger.h"
#include "util/metrics/host.h"
#include "util/metrics/registry.h"
#include "util/versioninfo/versioninfo.h"

namespace hubwarden::cmd {

// logfmt records on standard error, every level, with "caller".
log::LoggerPtr InitLogger();

// ostrel_info: a counter that reads 1, with the build's labels and the MAC in upper case.
std::shared_ptr<metrics::Counter> NewInfoCollector(const std::string& mac,
                                                   const versioninfo::BuildInfo& info);
// Registers the build-information metric and the host metrics in the default registry.
void RegisterCollectors(const log::LoggerPtr& logger, const std::string& mac);
// The host-metrics collector over that proc tree, on `registry`. A failure is logged as
// "cannot create node collector" and the daemon goes on without host metrics.
void RegisterHostCollector(const log::LoggerPtr& logger, metrics::Registry& registry,
                           metrics::HostOptions options);

// The tracer provider for a collector URL, with the resource of this program.
Result<std::shared_ptr<tracing::BatchProvider>> TracerProvider(const std::string& url,
                                                               const std::string& environment,
                                                               const std::string& instance_id);
// Reads JAEGER_TRACING_URL, TRACING_ENV and TRACING_SERVICE_ID; installs a provider when
// the URL is set. The returned function flushes and shuts it down (within 5 s).
std::function<void()> SetupTracing();

}  // namespace hubwarden::cmd
