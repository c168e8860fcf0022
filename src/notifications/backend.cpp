/*
 * Turns a NotificationRequest into a notice posted by the OS service. publish moves the request's
 * parts into a PostJob, derives the notice id from the target and spawns post_notice, which builds
 * the notice, attaches the target as JSON text and logs the outcome.
 */
#include "notifications/backend.h"

#include <fmt/core.h>

#include <optional>

#include "logging/log.h"
#include "platform/notifications.h"
#include "rt/task.h"

namespace brimlet::notifications {
namespace {

constexpr std::string_view kBackendTarget = "brimlet_desktop_lib::notifications";

// Owns everything the detached task needs, since neither the request nor the backend is certain to
// outlive the post.
struct PostJob {
  platform::AppHandle app;
  std::optional<NotificationTarget> target;
  std::string title;
  std::string body;
  std::optional<std::string> category;
  std::int32_t id = 0;
};

asio::awaitable<void> post_notice(PostJob job) {
  auto service = job.app.notifications();
  platform::notifications::Notice notice = service->new_notice();
  notice.title = std::move(job.title);
  notice.body = std::move(job.body);
  notice.id = job.id;
  notice.category = job.category;
  if (job.target) {
    std::string text = target_json_text(*job.target);
    // Empty text means the target could not be serialised; the notice is still shown, only without
    // the target entry.
    if (text.empty()) {
      logging::warn(kBackendTarget, "[notifications] target 직렬화 실패: {}", "invalid UTF-8");
    } else {
      notice.extra["target"] = std::move(text);
    }
  }
  const std::string category_shown = job.category ? fmt::format("Some(\"{}\")", *job.category) : "None";
  logging::debug(kBackendTarget, "[notifications] OS 발행 시도 (id={}, category={})", notice.id, category_shown);
  auto shown = service->show(std::move(notice));
  if (shown) {
    logging::debug(kBackendTarget, "[notifications] OS 발행 show() Ok");
  } else {
    logging::warn(kBackendTarget, "[notifications] OS 알림 발행 실패: {}", shown.error());
  }
  co_return;
}

}  // namespace

void NotificationBackend::publish(NotificationRequest request) const {
  PostJob job{app_, std::move(request.target), std::move(request.title), std::move(request.body), std::nullopt, 0};
  if (request.category) job.category = std::string(category_text(*request.category));
  // Read from job, not from request, whose target has been moved from by now.
  job.id = notification_id(job.target ? &*job.target : nullptr);
  rt::spawn_detached(post_notice(std::move(job)), "notification post");
}

}  // namespace brimlet::notifications
