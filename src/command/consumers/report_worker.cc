#include "command/consumers/report_worker.h"

#include <algorithm>
#include <iterator>

namespace hubwarden::consumers {

ReportWorker::ReportWorker(log::LoggerPtr logger, std::shared_ptr<core::DeviceService> devices,
                           std::vector<std::shared_ptr<LookupConsumer>> consumers, size_t capacity)
    : logger_(std::move(logger)),
      devices_(std::move(devices)),
      consumers_(std::move(consumers)),
      capacity_(std::max<size_t>(capacity, 1)),
      worker_([this] { Loop(); }) {}

ReportWorker::~ReportWorker() { Stop(); }

void ReportWorker::Consume(const bus::ReportPtr& report) {
  if (!report) return;
  {
    MutexLock lock(mu_);
    if (!done_) {
      if (queue_.size() >= capacity_) {
        queue_.pop_front();
        ++dropped_;
        ++run_dropped_;
        if (!dropping_) {
          dropping_ = true;
          logger_->Errorf("consumer queue full ({} reports): dropping the oldest reports",
                          capacity_);
        }
      }
      queue_.push_back(report);
      work_cv_.notify_one();
      return;
    }
  }
  Hand(*report);
}

void ReportWorker::Hand(const ostrelpb::DeviceReport& report) {
  ReportLookup lookup(*devices_, report);
  for (const auto& c : consumers_) c->ConsumeLooked(report, lookup);
}

void ReportWorker::Loop() {
  MutexLock lock(mu_);
  worker_id_ = std::this_thread::get_id();
  std::vector<bus::ReportPtr> run;
  for (;;) {
    work_cv_.wait(lock.Native(), [&] {
      mu_.AssertHeld();
      return done_ || !queue_.empty();
    });
    if (queue_.empty()) break;  // done_
    const size_t n = std::min(queue_.size(), kRun);
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(n);
    run.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    busy_ = true;
    lock.Unlock();
    for (const auto& c : consumers_) c->RunStarted();
    for (const auto& report : run) Hand(*report);
    for (const auto& c : consumers_) c->RunEnded();
    run.clear();
    lock.Lock();
    busy_ = false;
    if (queue_.empty() && dropping_) {
      logger_->Log(
          {{"msg", "consumer queue caught up"}, {"dropped", std::to_string(run_dropped_)}});
      dropping_ = false;
      run_dropped_ = 0;
    }
    if (queue_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

void ReportWorker::Stop() {
  {
    MutexLock lock(mu_);
    done_ = true;
    work_cv_.notify_all();
    if (worker_id_ == std::this_thread::get_id()) return;  // from a consumer: no self-join
  }
  std::call_once(joined_, [&] {
    worker_.join();
    for (const auto& c : consumers_) {
      if (auto* s = dynamic_cast<bus::Stoppable*>(c.get())) s->Stop();
    }
  });
}

void ReportWorker::Flush() {
  MutexLock lock(mu_);
  if (worker_id_ == std::this_thread::get_id()) return;
  idle_cv_.wait(lock.Native(), [&] {
    mu_.AssertHeld();
    return queue_.empty() && !busy_;
  });
}

uint64_t ReportWorker::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

}  // namespace hubwarden::consumers
