#pragma once
// The main account's id as the settings store needs it; the account subsystem owns the same question.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "settings/repo.h"

namespace brimlet::settings {

asio::awaitable<SettingsResult<std::optional<std::string>>> current_main(db::pool::PoolHandle pool);

}  // namespace brimlet::settings
