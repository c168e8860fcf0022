#pragma once
// Scopes: tags and extra data that the calling thread's next events carry while a temporary scope is open, and
// the process's last breadcrumbs. A scope belongs to its thread; the breadcrumbs are shared under a lock.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::crash_reporting {

inline constexpr std::size_t kMaxBreadcrumbs = 100;

// Open for its lifetime on the constructing thread; scopes nest, an inner value of the same name wins.
class TemporaryScope {
 public:
  TemporaryScope();
  ~TemporaryScope();
  TemporaryScope(const TemporaryScope&) = delete;
  TemporaryScope& operator=(const TemporaryScope&) = delete;

  void set_tag(std::string_view name, std::string_view value);
  void set_extra(std::string_view name, nlohmann::json value);
};

// Passes the before-breadcrumb hook and joins the last kMaxBreadcrumbs, the oldest dropped first.
void add_breadcrumb(nlohmann::json breadcrumb);
void clear_breadcrumbs();

// Puts the thread's open scopes and the breadcrumbs into `event` (tags and extra merged into what it has).
void apply_scopes(nlohmann::json& event);

}  // namespace brimlet::crash_reporting
