// The notifications of a macro: an e-mail to its user, a push message to each of the
// user's phones that accepts notifications for the macro's site, an alert. Sent through
// the driver manager's Messaging driver; without one every send fails with
// "messaging driver not found".
#pragma once

#include <memory>
#include <string>

#include "command/automation/automation.h"
#include "services/driver/manager.h"

namespace hubwarden::automation {

extern const Error ErrMessagingDriverNotFound;  // "messaging driver not found"

using ManagerPtr = std::shared_ptr<const driver::Manager>;

NotificationPtr NewEmailNotification(ManagerPtr m, std::string recipient, std::string subject,
                                     std::string message);
NotificationPtr NewPushNotification(ManagerPtr m, std::string token, std::string message,
                                    int32_t badge, std::shared_ptr<core::Site> site);
// Stamped with the current time when sent.
NotificationPtr NewAlertNotification(ManagerPtr m, int64_t macro_id);

}  // namespace hubwarden::automation
