// The three consumers of task events: restart policy, one log record per event, and the
// tasks' status records. Each builder registers its queue (capacity 1) at once and returns
// the loop, which the daemon runs with Supervisor::RunLoop; a loop ends when the
// supervisor shuts down and then unregisters its queue.
#pragma once

#include <functional>

#include "util/log/logger.h"
#include "util/supervisor/supervisor.h"

namespace hubwarden::supervisor {

// Restarts a task after its TaskStopped when its policy is RestartAlways.
std::function<void()> Restart(Supervisor& s);
// Plain records on `logger` + "component"="supervisor": task=..., status=... [err=...].
std::function<void()> LogEvents(const log::LoggerPtr& logger, Supervisor& s);
// Keeps the TaskInfo records current.
std::function<void()> UpdateStatus(Supervisor& s);

}  // namespace hubwarden::supervisor
