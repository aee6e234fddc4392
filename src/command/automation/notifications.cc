/*
 * Each constructor function packs its message into a callback, and one shared class runs that
 * callback against the manager's Messaging driver. Building a notification therefore sends
 * nothing; errors come back from Send.
 */
#include "command/automation/notifications.h"

namespace hubwarden::automation {

const Error ErrMessagingDriverNotFound = Error::Sentinel("messaging driver not found");

namespace {

class MessagingNotification final : public Notification {
 public:
  using Send_ = std::function<Error(driver::Messaging&, const Ctx&)>;
  MessagingNotification(ManagerPtr m, Send_ send) : m_(std::move(m)), send_(std::move(send)) {}
  Error Send(const Ctx& ctx) override {
    // Looked up at each send, so a notification can be built while there is no driver and still
    // work later.
    if (!m_ || !m_->Messaging) return ErrMessagingDriverNotFound;
    return send_(*m_->Messaging, ctx);
  }

 private:
  ManagerPtr m_;
  Send_ send_;
};

}  // namespace

NotificationPtr NewEmailNotification(ManagerPtr m, std::string recipient, std::string subject,
                                     std::string message) {
  // The callback holds its own copy of the message, because it runs after this function has
  // returned.
  driver::EmailMessage msg{std::move(recipient), std::move(subject), std::move(message)};
  return std::make_shared<MessagingNotification>(
      std::move(m), [msg](driver::Messaging& d, const Ctx&) { return d.SendEmail(msg); });
}

NotificationPtr NewPushNotification(ManagerPtr m, std::string token, std::string message,
                                    int32_t badge, std::shared_ptr<core::Site> site) {
  driver::PushMessage msg{std::move(token), std::move(message), badge, std::move(site)};
  return std::make_shared<MessagingNotification>(
      std::move(m), [msg](driver::Messaging& d, const Ctx&) { return d.SendPush(msg); });
}

NotificationPtr NewAlertNotification(ManagerPtr m, int64_t macro_id) {
  return std::make_shared<MessagingNotification>(
      std::move(m), [macro_id](driver::Messaging& d, const Ctx& ctx) {
        // Only the alert passes ctx on to the driver; the e-mail and push callbacks leave it
        // unused.
        return d.SendAlert(ctx, driver::AlertMessage{Time::Now(), macro_id});
      });
}

}  // namespace hubwarden::automation
