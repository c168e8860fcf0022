#pragma once
// Where new IMAP sessions come from: the connect-with-retry of the mail synchronisation, which reads the account's
// server settings and credential and logs in. That subsystem installs its connector here at start-up (tests
// install their own); until one is installed every connect fails with a connection error that says so.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "sync/sync_error.h"

namespace brimlet::mail::imap_pool {

using sync::provider::SyncError;

using SessionConnector = std::function<asio::awaitable<std::expected<imap_client::ImapSession, SyncError>>(
    db::pool::PoolHandle pool, std::string account_id)>;

void install_connector(SessionConnector connector);

// Opens and logs in a new session for the account through the installed connector.
asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect_imap_with_retry_cancellable(
    db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::mail::imap_pool
