#pragma once
// The application's menu over the program's life: built at start in the user's language with its handler, and
// built again whenever a settings change may have changed that language.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "settings/events.h"
#include "window_title/lang.h"

namespace brimlet::window_title {

// A change of every scope ("*": all settings cleared, or a pulled document applied) or of `general`/`locale`,
// whatever the operation.
bool rebuilds_menu(const settings::SettingsChangedPayload& change) noexcept;

// Reads the language, builds the bar and installs it; a failure leaves the old bar and is only logged.
asio::awaitable<void> rebuild_app_menu(platform::AppHandle app, db::pool::PoolHandle pool);

// Start-up: the rebuild listener on "db:settings_changed", then the bar in `lang`, installed, and the menu handler.
// A bar that cannot be built or installed is the start-up's failure.
std::expected<void, std::string> install_app_menu(platform::AppHandle app, db::pool::PoolHandle pool, Lang lang);

}  // namespace brimlet::window_title
