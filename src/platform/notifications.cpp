#include "platform/notifications.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

#include "logging/log.h"

namespace brimlet::platform::notifications {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::notifications";

std::mutex& notification_log_mutex() {
  static std::mutex m;
  return m;
}

void append_to_notification_log(const Notice& notice) {
  const char* path = std::getenv("BRIMLET_NOTIFICATION_LOG");
  if (path == nullptr || *path == '\0') return;
  nlohmann::ordered_json line;
  line["id"] = notice.id;
  line["title"] = notice.title;
  line["body"] = notice.body;
  line["category"] = notice.category ? nlohmann::ordered_json(*notice.category) : nlohmann::ordered_json(nullptr);
  line["extra"] = nlohmann::ordered_json::object();
  for (const auto& [key, value] : notice.extra) line["extra"][key] = value;
  std::lock_guard lock(notification_log_mutex());
  std::ofstream out(path, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

std::string_view permission_name(PermissionState state) noexcept {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::prompt: return "prompt";
    case PermissionState::prompt_with_rationale: break;
  }
  return "prompt-with-rationale";
}

Notice NotificationService::new_notice() const {
  static thread_local std::mt19937 generator{std::random_device{}()};
  Notice notice;
  notice.id = static_cast<std::int32_t>(generator());
  return notice;
}

std::expected<void, std::string> NotificationService::show(Notice notice) {
  {
    std::lock_guard lock(mutex_);
    if (post_failure_) {
      ++refused_;
      return std::unexpected(*post_failure_);
    }
  }
  logging::info(kTarget, "[notifications] 알림 표시 (headless) id={} category={}", notice.id,
                notice.category.value_or("-"));
  append_to_notification_log(notice);
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(notice));
  return {};
}

std::expected<PermissionState, std::string> NotificationService::request_permission() {
  std::lock_guard lock(mutex_);
  return permission_;
}

std::vector<Notice> NotificationService::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::size_t NotificationService::posted_count() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

std::size_t NotificationService::refused_count() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

void NotificationService::fail_posts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  post_failure_ = std::move(error);
}

void NotificationService::set_permission(std::expected<PermissionState, std::string> answer) {
  std::lock_guard lock(mutex_);
  permission_ = std::move(answer);
}

}  // namespace brimlet::platform::notifications
