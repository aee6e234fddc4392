// The intrusion check: while the site's alarm is armed, a motion or open/close report
// from a watched device is a breach. The processor records the breach time on the alarm
// and announces it on the event bus: one MotionAlert or OpenCloseAlert per device, then
// one SecurityAlarmBreached, all with the report's time.
//
// A report's state does not gate the breach (an idle motion report or a closed contact of
// a watched device while armed breaches too); it only sets the per-device alert's Value.
// The alarm's schedule is tested against the report's time, not the current time; a
// non-empty location list must hold the location of every reporting device.
//
// Consume (ConsumeLooked on the report worker's thread in the daemon, report_worker.h) may
// overlap with itself; events are delivered on its thread before it returns. Failures are logged at
// error level and end the handling of that report.
#pragma once

#include <memory>

#include "command/consumers/lookup.h"
#include "core/services.h"
#include "ostrelpb/reports.pb.h"
#include "services/bus/report_bus.h"
#include "services/events/bus.h"
#include "services/gateway/context.h"
#include "util/log/logger.h"
#include "util/metrics/registry.h"

namespace hubwarden::consumers {

class SecurityProcessor final : public bus::Consumer, public LookupConsumer {
 public:
  // `duration` receives the seconds spent on every motion or open/close report.
  SecurityProcessor(log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
                    std::shared_ptr<core::SecurityService> security_service,
                    std::shared_ptr<core::DeviceService> device_service,
                    std::shared_ptr<events::Emitter> emitter,
                    std::shared_ptr<metrics::Histogram> duration)
      : logger_(std::move(logger)),
        context_(std::move(context)),
        security_service_(std::move(security_service)),
        device_service_(std::move(device_service)),
        emitter_(std::move(emitter)),
        duration_(std::move(duration)) {}

  void Consume(const bus::ReportPtr& report) override;
  // The same through the report's shared look-up.
  void ConsumeLooked(const ostrelpb::DeviceReport& report, ReportLookup& lookup) override;

  // The site's devices with the report's address that can have sent it (capability
  // "motionDetector" for a motion report, "openClose" for an open/close one), in the
  // store's order. Errors: "convert metadata: ...", "find devices: ...".
  Result<core::List<core::Device>> FindDevices(const core::Site& site,
                                               const ostrelpb::DeviceReport& report);
  Result<core::List<core::Device>> FindDevices(const core::Site& site, ReportLookup& lookup);

 private:
  void Handle(const ostrelpb::DeviceReport& report, ReportLookup& lookup);

  log::LoggerPtr logger_;
  std::shared_ptr<gateway::GatewayContext> context_;
  std::shared_ptr<core::SecurityService> security_service_;
  std::shared_ptr<core::DeviceService> device_service_;
  std::shared_ptr<events::Emitter> emitter_;
  std::shared_ptr<metrics::Histogram> duration_;
};

// The histogram "ostrel_security_processor_consume_duration_seconds" (default buckets,
// no labels): made and registered in the process-wide registry at the first call, the
// same one after.
std::shared_ptr<metrics::Histogram> ConsumeDurationHistogram();

// A processor that observes into ConsumeDurationHistogram().
std::shared_ptr<SecurityProcessor> NewSecurityProcessor(
    log::LoggerPtr logger, std::shared_ptr<gateway::GatewayContext> context,
    std::shared_ptr<core::SecurityService> security_service,
    std::shared_ptr<core::DeviceService> device_service, std::shared_ptr<events::Emitter> emitter);

}  // namespace hubwarden::consumers
