#include "platform/plugins/router.h"

#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <exception>

#include "logging/excerpt.h"
#include "logging/log.h"
#include "platform/assets/asset_handler.h"

namespace brimlet::platform::plugins {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::plugins";

}  // namespace

PluginRouter::PluginRouter(const manifest::GrantTable& grants, AppHandle app, asio::any_io_executor executor)
    : grants_(grants), app_(std::move(app)), executor_(std::move(executor)) {}

void PluginRouter::add(std::string key, SyncHandler handler) { sync_.insert_or_assign(std::move(key), std::move(handler)); }

void PluginRouter::add_async(std::string key, AsyncHandler handler) {
  async_.insert_or_assign(std::move(key), std::move(handler));
}

void PluginRouter::route(PluginCall call, const PluginAnswer& answer) const {
  if (!manifest::grants(grants_, call.command, call.window, caller_shows_own_content(app_, call.window))) {
    answer(std::unexpected(not_allowed_text(call.command)));
    return;
  }
  if (auto found = sync_.find(call.command); found != sync_.end()) {
    try {
      answer(found->second(call));
    } catch (const std::exception& e) {
      logging::error(kTarget, "[ipc] {} 실패: {}", call.command, e.what());
      answer(std::unexpected(fmt::format("command {} failed: internal error", call.command)));
    }
    return;
  }
  auto found = async_.find(call.command);
  if (found == async_.end()) {
    answer(std::unexpected(unsupported_text(call.command)));
    return;
  }
  auto task = [](AsyncHandler handler, PluginCall call, PluginAnswer answer) -> asio::awaitable<void> {
    auto outcome = co_await handler(std::move(call));
    answer(std::move(outcome));
  };
  std::string name = call.command;
  asio::co_spawn(executor_, task(found->second, std::move(call), answer),
                 [answer, name](std::exception_ptr failure) {
                   if (!failure) return;
                   logging::error(kTarget, "[ipc] {} 작업 실패", name);
                   answer(std::unexpected(fmt::format("command {} failed: internal error", name)));
                 });
}

bool caller_shows_own_content(const AppHandle& app, std::string_view window) {
  auto record = app.window(window);
  return !record || assets::is_application_content(record->url);
}

std::string not_allowed_text(std::string_view command) {
  return fmt::format("command {} not allowed", logging::excerpt(command));
}

std::string unsupported_text(std::string_view key) { return fmt::format("error.platform.unsupported: {}", key); }

}  // namespace brimlet::platform::plugins
