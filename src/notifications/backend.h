#pragma once
// Posting a notice through the OS notification service of the application handle. publish returns at once: the
// post runs in a detached task, and its failures end in a warning, never at the caller.
#include "notifications/request.h"
#include "platform/app_handle.h"

namespace brimlet::notifications {

class NotificationBackend {
 public:
  explicit NotificationBackend(platform::AppHandle app) : app_(std::move(app)) {}
  void publish(NotificationRequest request) const;

 private:
  platform::AppHandle app_;
};

}  // namespace brimlet::notifications
