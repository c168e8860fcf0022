#pragma once
// One OS notice as a feature hands it to the facade: title, body, an optional kind and an optional click target.
#include <optional>
#include <string>
#include <string_view>

#include "notifications/target.h"

namespace brimlet::notifications {

enum class NotificationCategory { Mail, Calendar, Todo };

// "mail", "calendar", "todo": the posted notice's category identifier.
std::string_view category_text(NotificationCategory category) noexcept;

struct NotificationRequest {
  std::optional<NotificationTarget> target;
  std::string title;
  std::string body;
  std::optional<NotificationCategory> category;
};

// Replaces any target the request had.
NotificationRequest with_target(NotificationRequest request, NotificationTarget target);

}  // namespace brimlet::notifications
