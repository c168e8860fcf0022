#include "crash_reporting/scope.h"

#include <deque>
#include <mutex>
#include <vector>

#include "crash_reporting/scrub.h"

namespace brimlet::crash_reporting {
namespace {

struct ScopeData {
  nlohmann::json tags = nlohmann::json::object();
  nlohmann::json extra = nlohmann::json::object();
};

thread_local std::vector<ScopeData> t_scopes;

std::mutex g_breadcrumb_lock;
std::deque<nlohmann::json> g_breadcrumbs;

}  // namespace

TemporaryScope::TemporaryScope() { t_scopes.emplace_back(); }
TemporaryScope::~TemporaryScope() { t_scopes.pop_back(); }

void TemporaryScope::set_tag(std::string_view name, std::string_view value) {
  t_scopes.back().tags[std::string(name)] = std::string(value);
}

void TemporaryScope::set_extra(std::string_view name, nlohmann::json value) {
  t_scopes.back().extra[std::string(name)] = std::move(value);
}

void add_breadcrumb(nlohmann::json breadcrumb) {
  scrub_breadcrumb(breadcrumb);
  std::lock_guard lock(g_breadcrumb_lock);
  g_breadcrumbs.push_back(std::move(breadcrumb));
  while (g_breadcrumbs.size() > kMaxBreadcrumbs) g_breadcrumbs.pop_front();
}

void clear_breadcrumbs() {
  std::lock_guard lock(g_breadcrumb_lock);
  g_breadcrumbs.clear();
}

void apply_scopes(nlohmann::json& event) {
  for (const auto& scope : t_scopes) {
    for (const auto& [name, value] : scope.tags.items()) event["tags"][name] = value;
    for (const auto& [name, value] : scope.extra.items()) event["extra"][name] = value;
  }
  std::lock_guard lock(g_breadcrumb_lock);
  if (g_breadcrumbs.empty()) return;
  nlohmann::json values = nlohmann::json::array();
  for (const auto& crumb : g_breadcrumbs) values.push_back(crumb);
  event["breadcrumbs"] = {{"values", std::move(values)}};
}

}  // namespace brimlet::crash_reporting
