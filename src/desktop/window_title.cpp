/*
 * Picks the language of the window chrome from the saved general locale, or Korean when there is
 * no store.
 */
#include "desktop/window_title.h"

#include <nlohmann/json.hpp>

#include "settings/repo.h"

namespace brimlet::desktop::window_title {

asio::awaitable<Lang> app_lang(db::pool::PoolHandle pool) {
  if (!pool) co_return Lang::korean;
  settings::SettingsRepo repo(std::move(pool));
  auto stored = co_await repo.get("general", "locale");
  std::string locale;
  // A failed read, a missing value or a non-string leaves the locale empty, and the mapping
  // decides.
  if (stored && *stored && (*stored)->is_string()) locale = (*stored)->get<std::string>();
  co_return platform::window_chrome::lang_from_locale(locale);
}

}  // namespace brimlet::desktop::window_title
