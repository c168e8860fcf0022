/*
 * Asks the application's notification service for permission and logs the answer by name, or a
 * warning when the request fails; neither outcome reaches the awaiting caller, which just sees the
 * coroutine finish.
 */
#include "notifications/permission.h"

#include "logging/log.h"
#include "platform/notifications.h"

namespace brimlet::notifications {
namespace {

constexpr std::string_view kPermissionTarget = "brimlet_desktop_lib::notifications";

}  // namespace

asio::awaitable<void> ask_notification_permission(platform::AppHandle app) {
  auto answer = app.notifications()->request_permission();
  if (answer) {
    logging::info(kPermissionTarget, "[notifications] 알림 권한 요청 결과: {}",
                  platform::notifications::permission_name(*answer));
  } else {
    logging::warn(kPermissionTarget, "[notifications] 알림 권한 요청 실패: {}", answer.error());
  }
  co_return;
}

}  // namespace brimlet::notifications
