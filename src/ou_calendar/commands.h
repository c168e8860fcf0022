#pragma once
// One sync of an account's organisation-unit list at a time: a first listing and a forced refresh wait for a
// running one, background and start-up syncs skip when one runs. Every successful sync ends with
// "db:ou_calendar_changed" for the account.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "ou_calendar/client.h"
#include "ou_calendar/storage.h"
#include "rt/mutex.h"

namespace brimlet::ou_calendar::commands {

std::shared_ptr<rt::Mutex> account_lock(const std::string& account_id);

asio::awaitable<storage::Result<void>> perform_sync_locked(client::ClientContext ctx, std::string account_id,
                                                           std::optional<std::string> etag);
asio::awaitable<storage::Result<void>> perform_sync(client::ClientContext ctx, std::string account_id,
                                                    std::optional<std::string> etag, bool force);
void emit_ou_calendar_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id);

// The command bodies: the stored rows (the first listing waits for the first fetch; later ones answer at once and
// start one conditional fetch), and a forced refresh.
asio::awaitable<storage::Result<std::vector<models::OuListItem>>> list_ous(client::ClientContext ctx,
                                                                          std::string account_id);
asio::awaitable<storage::Result<void>> refresh_ous(client::ClientContext ctx, std::string account_id);
// The start-up attempt of one account; failures are logged.
asio::awaitable<void> sync_on_boot(client::ClientContext ctx, std::string account_id);
// The background sync a listing starts (exposed so that tests can wait for it).
asio::awaitable<void> background_sync(client::ClientContext ctx, std::string account_id);

}  // namespace brimlet::ou_calendar::commands
