/*
 * Feeds the cloud client from two timed loops and from events, reports and messages handed over by
 * other code. Both loops take a stop token from run_stop_, wait on their Ticker before each
 * publish, and call End() once the loop is left. The two forwarders return nothing, so they can
 * only log a failed publish, while e-mail and push requests hand the client's error back to the
 * caller.
 */
#include "front/cloud/publishers.h"

#include "base/mutex.h"
#include "core/site.h"
#include "util/metrics/proto_families.h"

namespace hubwarden::cloud {

const Error kErrPushWithoutSite = Error::Sentinel("push message without a site");

bool Ticker::Wait(std::stop_token stop) {
  MutexLock l(mu_);
  // The predicate is constantly false, so wait_for returns false both on a timeout and on a stop;
  // the second test tells them apart. With a 10 s period, a quiet wait gives true after 10 s, and
  // a stop at 3 s gives false at once.
  return !cv_.wait_for(l.Native(), stop, period_, [] { return false; }) && !stop.stop_requested();
}

cloud::Info PresencePublisher::Info() const {
  cloud::Info info;
  // A missing manager and a missing driver both end in the empty Info below.
  auto d = manager_ ? manager_->Info : nullptr;
  if (!d) return info;
  info.Version = d->Version();
  info.GitCommit = d->GitCommit();
  info.BuildTime = d->BuildTime();
  info.FirmwareVersion = d->FirmwareVersion();
  return info;
}

Error PresencePublisher::Run() {
  std::stop_token stop = run_stop_.Begin();
  while (ticker_.Wait(stop)) {
    // A failed publish is only logged and the loop goes on, so the next tick tries again;
    // MetricsPublisher::Run ends its run instead.
    if (Error err = publisher_->PublishPresence(Info())) {
      logger_->Errorf("cannot publish presence: {}", err);
    }
  }
  run_stop_.End();
  return {};
}

Result<std::vector<std::string>> MetricsPublisher::Marshal(const metrics::Registry& gatherer) {
  std::vector<std::string> out;
  for (const auto& family : metrics::GatherProto(gatherer)) {
    std::string bytes;
    if (!family.SerializeToString(&bytes)) {
      // One family that cannot be serialised fails the whole batch, so no partial list is
      // returned.
      return Fail(Errorf("proto: cannot marshal metric family {}", family.name()));
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

Error MetricsPublisher::Run() {
  std::stop_token stop = run_stop_.Begin();
  Error result;
  while (ticker_.Wait(stop)) {
    auto families = Marshal(gatherer_);
    if (!families) {
      // Leaves by break, not return, so that End() below still closes the run before the error is
      // returned.
      result = families.error();
      break;
    }
    if (Error err = publisher_->PublishMetrics(*families)) {
      result = err;
      break;
    }
  }
  run_stop_.End();
  return result;
}

namespace {

// Lives for one Visit call and carries the publish result out in `err`, because the visit methods
// return void. An event that reaches none of these overrides leaves `err` empty, and nothing is
// logged.
class ForwardVisitor final : public events::BaseVisitor {
 public:
  explicit ForwardVisitor(Client& c) : c_(c) {}
  void VisitStatus(const events::Status& e) override {
    err = c_.PublishStatus(e.FirmwareVersion, e.FirmwareUpdate, e.WiFiSignal);
  }
  void VisitFirmwareUpdateProgress(const events::FirmwareUpdateProgress& e) override {
    err = c_.PublishFirmwareUpdateProgress(e.Version, static_cast<uint32_t>(e.Progress));
  }
  void VisitFirmwareUpdateComplete(const events::FirmwareUpdateComplete& e) override {
    err = c_.PublishFirmwareUpdateComplete(e.Version);
  }
  void VisitFirmwareUpdateFailure(const events::FirmwareUpdateFailure& e) override {
    err = c_.PublishFirmwareUpdateFailure(e.Version);
  }
  void VisitFirmwareUpToDate(const events::FirmwareUpToDate& e) override {
    err = c_.PublishFirmwareUpToDate(e.Version);
  }
  Error err;

 private:
  Client& c_;
};

}  // namespace

void EventsForwarder::ConsumeEvent(const events::EventPtr& event) {
  if (!event) return;
  ForwardVisitor v(*publisher_);
  event->Visit(v);
  if (v.err) logger_->Errorf("cannot publish event: {}", v.err);
}

void ReportsForwarder::Consume(const bus::ReportPtr& report) {
  if (!report) return;
  if (Error err = publisher_->PublishReport(*report)) {
    logger_->Errorf("cannot publish report: {}", err);
  }
}

Error MessagingService::SendAlert(const Ctx& ctx, const driver::AlertMessage& message) {
  logger_->Log({{"msg", "send alert"}});
  events_->Emit(ctx, std::make_shared<events::MacroAlert>(message.Timestamp, message.MacroID));
  return {};
}

Error MessagingService::SendEmail(const driver::EmailMessage& message) {
  logger_->Log({{"msg", "send email"}, {"recipient", message.Recipient}});
  return client_->PublishEmailRequest(message.Recipient, message.Subject, message.Message);
}

Error MessagingService::SendPush(const driver::PushMessage& message) {
  logger_->Log({{"msg", "send push"}});
  // The site's ID and name are read through this pointer below, so the check must come first.
  if (!message.Site) return kErrPushWithoutSite;
  return client_->PublishPushRequest(message.Token, message.Message, message.Badge,
                                     static_cast<uint64_t>(message.Site->ID), message.Site->Name);
}

}  // namespace hubwarden::cloud
