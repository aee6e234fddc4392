/*
 * Keeps a bounded list of jobs, each a thread and a flag that it sets as its last step. Start
 * sweeps out flagged jobs before it checks the bound; Join empties the list. Both join threads
 * only with mu_ free.
 */
#include "base/background.h"

#include <system_error>
#include <utility>

namespace hubwarden {

const Error kErrTooManyThreads = Error::Sentinel("too many background threads");

Error BackgroundThreads::Start(std::function<void(std::stop_token)> fn) {
  // Outlives the lock, so an early return too joins the swept threads (by ~jthread) after mu_ is
  // free.
  std::list<Job> ended;
  {
    MutexLock lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), jobs_, it);
      it = next;
    }
    if (jobs_.size() >= max_) return kErrTooManyThreads;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
      jobs_.push_back(Job{std::jthread([fn = std::move(fn), flag](std::stop_token stop) {
                            fn(std::move(stop));
                            flag->store(true);
                          }),
                          flag});
    } catch (const std::system_error& e) {
      return Errorf("start thread: {}", e.what());
    }
  }
  // Each has ended (its flag is its last step): these joins return at once.
  for (Job& j : ended) j.thread.join();
  return {};
}

void BackgroundThreads::Join() {
  std::list<Job> jobs;
  {
    MutexLock lock(mu_);
    jobs.swap(jobs_);
  }
  // Every stop goes out before the first join, so the threads wind down together.
  for (Job& j : jobs) j.thread.request_stop();
  for (Job& j : jobs) {
    if (j.thread.get_id() == std::this_thread::get_id()) {
      j.thread.detach();
    } else {
      j.thread.join();
    }
  }
}

size_t BackgroundThreads::Running() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const Job& j : jobs_) n += j.ended->load() ? 0 : 1;
  return n;
}

}  // namespace hubwarden
