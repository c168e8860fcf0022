#pragma once
// The OS notification service as the desktop framework offers it, headless: a posted notice is recorded (tests
// read it back), logged by id and category only (its title and body may hold a subject or a preview) and, when
// BRIMLET_NOTIFICATION_LOG names a file, appended there as one JSON line for scripts that watch a running
// instance. No notification server runs headless, so nothing is shown. Tests script a refused post and the
// permission answer.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::platform::notifications {

struct Notice {
  std::int32_t id = 0;
  std::string title;
  std::string body;
  std::optional<std::string> category;
  std::map<std::string, std::string> extra;
};

enum class PermissionState { granted, denied, prompt, prompt_with_rationale };
// "granted", "denied", "prompt", "prompt-with-rationale".
std::string_view permission_name(PermissionState state) noexcept;

class NotificationService {
 public:
  // A fresh notice with a random id, as the framework hands one out.
  Notice new_notice() const;
  // Posts the notice: success, or the scripted refusal's text.
  std::expected<void, std::string> show(Notice notice);
  // Asks the OS for permission to show notices.
  std::expected<PermissionState, std::string> request_permission();

  // What was posted, oldest first.
  std::vector<Notice> posted() const;
  std::size_t posted_count() const;
  // How many posts were refused.
  std::size_t refused_count() const;

  // Tests: posts fail with `error` from now on (none: they work again).
  void fail_posts(std::optional<std::string> error);
  // Tests: what a permission request answers from now on.
  void set_permission(std::expected<PermissionState, std::string> answer);

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> posted_;
  std::optional<std::string> post_failure_;
  std::size_t refused_ = 0;
  std::expected<PermissionState, std::string> permission_{PermissionState::granted};
};

}  // namespace brimlet::platform::notifications
