#pragma once
// The framework's route for "plugin:<group>|<command>" calls: every call is checked against the grant table before
// any handler runs, and only then reaches the handler registered under its key. A granted key without a handler
// here answers that this platform does not offer it.
#include <nlohmann/json.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "manifest/grants.h"
#include "platform/app_handle.h"

namespace brimlet::platform::plugins {

struct PluginCall {
  std::string command;
  nlohmann::json args;  // an object, or null
  std::string window;   // the caller's window label
};

using PluginOutcome = std::expected<nlohmann::json, std::string>;
using PluginAnswer = std::function<void(PluginOutcome)>;

class PluginRouter {
 public:
  using SyncHandler = std::function<PluginOutcome(const PluginCall&)>;
  using AsyncHandler = std::function<asio::awaitable<PluginOutcome>(PluginCall)>;

  PluginRouter(const manifest::GrantTable& grants, AppHandle app, asio::any_io_executor executor);

  void add(std::string key, SyncHandler handler);
  void add_async(std::string key, AsyncHandler handler);

  // Answers exactly once: the refusal, the handler's outcome, or the unsupported-command error.
  void route(PluginCall call, const PluginAnswer& answer) const;

  static bool is_plugin_command(std::string_view name) noexcept { return name.starts_with("plugin:"); }

 private:
  const manifest::GrantTable& grants_;
  AppHandle app_;
  asio::any_io_executor executor_;
  std::map<std::string, SyncHandler, std::less<>> sync_;
  std::map<std::string, AsyncHandler, std::less<>> async_;
};

// Whether the caller's window shows the application's own content; a label no window has is the headless
// caller's own and is not foreign.
bool caller_shows_own_content(const AppHandle& app, std::string_view window);

std::string not_allowed_text(std::string_view command);
std::string unsupported_text(std::string_view key);

}  // namespace brimlet::platform::plugins
