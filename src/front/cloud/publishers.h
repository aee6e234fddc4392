// What keeps the cloud informed without being asked: the presence publisher (every 10 s),
// the metrics publisher (each gathered family as one serialised MetricFamily), the events
// forwarder (status checks and firmware-update states as gateway reports), the reports
// forwarder (every device report), and the messaging service (e-mail and push requests on
// "messaging"; an alert stays on the gateway as a MacroAlert event).
//
// The publishers keep their stop state per run: a Stop ends the run in progress only, so a
// task the supervisor restarts after a failure waits for its ticks again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "front/cloud/client.h"
#include "services/bus/report_bus.h"
#include "services/driver/driver.h"
#include "services/driver/manager.h"
#include "services/events/bus.h"
#include "util/log/logger.h"
#include "util/metrics/registry.h"
#include "util/supervisor/service.h"

namespace hubwarden::cloud {

inline constexpr std::chrono::seconds kPresencePeriod{10};

// Waits for the next tick of a fixed period or the end of the run.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period) : period_(period) {}
  // False when `stop` ended the wait.
  bool Wait(std::stop_token stop);

 private:
  std::chrono::nanoseconds period_;
  Mutex mu_;
  CondVar cv_;
};

class PresencePublisher final : public supervisor::Service {
 public:
  PresencePublisher(log::LoggerPtr logger, std::shared_ptr<driver::Manager> manager,
                    std::shared_ptr<Client> publisher,
                    std::chrono::nanoseconds period = kPresencePeriod)
      : logger_(std::move(logger)),
        manager_(std::move(manager)),
        publisher_(std::move(publisher)),
        ticker_(period) {}
  Error Run() override;
  void Stop() override { run_stop_.Stop(); }
  // The build's texts; all empty without a build-information driver.
  cloud::Info Info() const;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<driver::Manager> manager_;
  std::shared_ptr<Client> publisher_;
  Ticker ticker_;
  supervisor::RunStop run_stop_;
};

class MetricsPublisher final : public supervisor::Service {
 public:
  MetricsPublisher(const metrics::Registry& gatherer, std::shared_ptr<Client> publisher,
                   std::chrono::nanoseconds period)
      : gatherer_(gatherer), publisher_(std::move(publisher)), ticker_(period) {}
  Error Run() override;
  void Stop() override { run_stop_.Stop(); }
  // Every family of the registry, serialised in the order gathered.
  static Result<std::vector<std::string>> Marshal(const metrics::Registry& gatherer);

 private:
  const metrics::Registry& gatherer_;
  std::shared_ptr<Client> publisher_;
  Ticker ticker_;
  supervisor::RunStop run_stop_;
};

class EventsForwarder final : public events::Consumer {
 public:
  EventsForwarder(log::LoggerPtr logger, std::shared_ptr<Client> publisher)
      : logger_(std::move(logger)), publisher_(std::move(publisher)) {}
  void ConsumeEvent(const events::EventPtr& event) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<Client> publisher_;
};

class ReportsForwarder final : public bus::Consumer {
 public:
  ReportsForwarder(log::LoggerPtr logger, std::shared_ptr<Client> publisher)
      : logger_(std::move(logger)), publisher_(std::move(publisher)) {}
  void Consume(const bus::ReportPtr& report) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<Client> publisher_;
};

// "push message without a site": a push names the site it concerns.
extern const Error kErrPushWithoutSite;

class MessagingService final : public driver::Messaging {
 public:
  MessagingService(log::LoggerPtr logger, std::shared_ptr<Client> client,
                   std::shared_ptr<events::Emitter> events)
      : logger_(std::move(logger)), client_(std::move(client)), events_(std::move(events)) {}
  Error SendAlert(const Ctx& ctx, const driver::AlertMessage& message) override;
  Error SendEmail(const driver::EmailMessage& message) override;
  Error SendPush(const driver::PushMessage& message) override;

 private:
  log::LoggerPtr logger_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<events::Emitter> events_;
};

}  // namespace hubwarden::cloud
