#include "notifications/request.h"

namespace brimlet::notifications {

std::string_view category_text(NotificationCategory category) noexcept {
  switch (category) {
    case NotificationCategory::Mail: return "mail";
    case NotificationCategory::Calendar: return "calendar";
    case NotificationCategory::Todo: break;
  }
  return "todo";
}

NotificationRequest with_target(NotificationRequest request, NotificationTarget target) {
  request.target = std::move(target);
  return request;
}

}  // namespace brimlet::notifications
