/*
 * Turns an event into at most one macro-log row. A visitor picks the macro ID, time and text out
 * of the three event types that have a row, and the consumer then hands these to the store.
 */
#include "command/automation/log_consumer.h"

#include <fmt/format.h>

#include <string>

namespace hubwarden::automation {

namespace {

// Lives for one event; the other three fields mean something only once found is true.
struct RowOf final : events::BaseVisitor {
  bool found = false;
  int64_t id = 0;
  Time timestamp;
  std::string message;

  void Set(int64_t i, const Time& t, std::string m) {
    found = true;
    id = i;
    timestamp = t;
    message = std::move(m);
  }
  void VisitMacroExecuting(const events::MacroExecuting& e) override {
    Set(e.ID, e.Timestamp, "Executing");
  }
  void VisitMacroExecutionFailure(const events::MacroExecutionFailure& e) override {
    Set(e.ID, e.Timestamp, fmt::format("Execution error: {}", e.Err));
  }
  void VisitMacroExecutionSkipped(const events::MacroExecutionSkipped& e) override {
    Set(e.ID, e.Timestamp, "Dropped by schedule");
  }
};

}  // namespace

void LogConsumer::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  RowOf row;
  event->Visit(row);
  if (!row.found) return;
  // The store gets a macro with just its ID filled in, so it must not rely on other fields.
  core::Macro macro;
  macro.ID = row.id;
  if (Error err = macroLogService_->Create(macro, row.timestamp, row.message)) {
    logger_->Errorf("cannot insert macro log: {}", err);
  }
}

}  // namespace hubwarden::automation
