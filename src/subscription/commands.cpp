/*
 * Labels the caller's reason with "subscription/" and passes it on with the pool and the
 * orchestrator, both moved, to the settings push queue, completing when that call does.
 */
#include "subscription/commands.h"

#include "settings/orchestrator.h"

namespace brimlet::subscription::commands {

asio::awaitable<void> trigger_settings_push(db::pool::PoolHandle pool,
                                            std::shared_ptr<settings::orchestrator::SettingsSyncOrchestrator> sync,
                                            std::string reason) {
  co_await settings::orchestrator::queue_push_for_main(std::move(pool), std::move(sync), "subscription/" + reason);
}

}  // namespace brimlet::subscription::commands
