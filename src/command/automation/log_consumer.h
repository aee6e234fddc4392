// The macro log: one row per macro run that starts, fails or is dropped by its schedules,
// written through the macro-log store when the automation worker announces it on the event
// bus. A store failure is logged and the row is lost; the emitter is not told.
#pragma once

#include <memory>

#include "core/services.h"
#include "services/events/bus.h"
#include "util/log/logger.h"

namespace hubwarden::automation {

class LogConsumer final : public events::Consumer {
 public:
  LogConsumer(log::LoggerPtr logger, std::shared_ptr<core::MacroLogService> macro_log_service)
      : logger_(std::move(logger)), macroLogService_(std::move(macro_log_service)) {}

  // MacroExecuting -> "Executing"; MacroExecutionFailure -> "Execution error: <err>";
  // MacroExecutionSkipped -> "Dropped by schedule"; every other event writes nothing.
  void ConsumeEvent(const events::EventPtr& event) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<core::MacroLogService> macroLogService_;
};

}  // namespace hubwarden::automation
