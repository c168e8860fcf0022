#pragma once
// What the settings commands, the favourite-path rewrite and the signatures need of the settings synchronisation,
// which sits above them: it installs these hooks at start. Without them pushes are not queued, no sub account is a
// target and a pull is refused.
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "settings/repo.h"

namespace brimlet::settings::sync_hooks {

struct Hooks {
  // Queues a push of the main account's synced sections (context text for its logs).
  std::function<void(const std::string& main_account_id, const std::string& context)> queue_push_for_main;
  // Queues a push of one sub account's settings document with the fields that changed: a key of the account's
  // scope, or "accountName" / "accountColor" for the account row's name and colour.
  std::function<void(const std::string& account_id, const std::string& context, std::vector<std::string> fields)>
      queue_sub_push;
  // Whether the account takes part in the sub-account synchronisation.
  std::function<asio::awaitable<SettingsResult<bool>>(db::pool::PoolHandle pool, const std::string& account_id)>
      is_sub_target;
  // Pulls the main account's settings document now.
  std::function<asio::awaitable<SettingsResult<void>>(const std::string& main_account_id)> do_pull;
  // Pulls one account's settings when it is the main account (others are skipped), under the pull throttle.
  std::function<asio::awaitable<SettingsResult<void>>(const std::string& account_id)> run_pull;
  // Runs the sub-account settings synchronisation of one account (a pull; nothing for an account it does not serve).
  std::function<asio::awaitable<SettingsResult<void>>(db::pool::PoolHandle pool, const std::string& account_id)>
      sub_pull;
};

void install(Hooks hooks);
const Hooks& current();

}  // namespace brimlet::settings::sync_hooks
