/*
 * Reads one setting through a short-lived repository and turns it into a Lang, with missing or
 * unusable values becoming empty text and so Korean.
 */
#include "window_title/app_lang.h"

#include <nlohmann/json.hpp>

#include "settings/repo.h"

namespace brimlet::window_title {

asio::awaitable<Lang> app_lang(db::pool::PoolHandle pool) {
  if (!pool) co_return Lang::ko;
  settings::SettingsRepo repo(std::move(pool));
  auto stored = co_await repo.get("general", "locale");
  std::string locale;
  if (stored && *stored && (*stored)->is_string()) locale = (*stored)->get<std::string>();
  co_return Lang::from_locale(locale);
}

}  // namespace brimlet::window_title
