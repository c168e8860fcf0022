#pragma once
// What the feed commands do after a change the user made: hand the changed array to settings synchronisation,
// so that the user's other devices follow. Never fails; the push runs in the background.
#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "db/pool.h"

namespace brimlet::settings::orchestrator {
class SettingsSyncOrchestrator;
}

namespace brimlet::subscription::commands {

asio::awaitable<void> trigger_settings_push(db::pool::PoolHandle pool,
                                            std::shared_ptr<settings::orchestrator::SettingsSyncOrchestrator> sync,
                                            std::string reason);

}  // namespace brimlet::subscription::commands
