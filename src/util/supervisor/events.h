// The supervisor's events and the hub that broadcasts them to bounded consumer queues.
//
// An event is one of the task events below (a closed set: a consumer handles the kinds it
// needs and passes over the rest). Emit puts the event into every
// registered queue, waiting while a queue is full, until the hub is closed: after Close a
// full queue ends the delivery (the remaining queues are skipped). A queue's own consumer
// never waits on it: an event its handler causes (a Monitor starting a task) goes in past
// the capacity, since that thread is the only one that could make room.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/cond_var.h"
#include "base/error.h"
#include "base/mutex.h"

namespace hubwarden::supervisor {

class Task;
using TaskPtr = std::shared_ptr<Task>;

struct TaskRunning {
  TaskPtr task;
};
struct TaskStopping {
  TaskPtr task;
};
struct TaskStopped {
  TaskPtr task;
  Error err;
};
struct TaskHalted {
  TaskPtr task;
  Error err;
};
struct TaskRestart {
  TaskPtr task;
  std::chrono::nanoseconds delay{0};  // the pause before the new start
};
struct TaskMsg {
  std::string Service;
  std::string Msg;
};

using Event =
    std::variant<TaskRunning, TaskStopping, TaskStopped, TaskHalted, TaskRestart, TaskMsg>;

// A bounded blocking queue of events.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  enum class PutResult { kTaken, kQueueClosed, kHubClosed };
  // Waits for room unless the hub (`hub_closed`) or this queue is closed, or the caller is
  // this queue's consumer (the thread in its last Get), which takes the event at once.
  PutResult Put(Event event, std::stop_token hub_closed);
  // Takes no more events: a Put waiting on this queue returns (its consumer has gone).
  void Close();
  // Waits for an event or for `done`; no value once `done` is requested and nothing came.
  std::optional<Event> Get(std::stop_token done);

 private:
  size_t capacity_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Event> items_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id consumer_ ABSL_GUARDED_BY(mu_);  // the thread in the last Get
};

using QueuePtr = std::shared_ptr<EventQueue>;

class Events {
 public:
  void Register(const QueuePtr& queue);
  void Unregister(const QueuePtr& queue);
  void Emit(const Event& event);
  void Close() { done_.request_stop(); }

 private:
  Mutex mu_;
  std::vector<QueuePtr> consumers_ ABSL_GUARDED_BY(mu_);
  std::stop_source done_;
};

}  // namespace hubwarden::supervisor
