#pragma once
// The CardDAV side of the contact synchronisation that the first discovery and the .vcf import use: whether the
// account has a CardDAV server, the client rebuilt after a refused token, the listing of the address books
// without any vCard, and the contact pass (installed at start by the CardDAV contact pass; refused until then).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/errors.h"
#include "caldav/user_sync.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::contacts::sync {

asio::awaitable<bool> has_carddav_capability(db::pool::PoolHandle pool, std::string account_id, std::string tag);

asio::awaitable<std::optional<caldav::client::DavCardDavClient>> refresh_carddav_client(
    db::pool::PoolHandle pool, std::string account_id, std::string base_url, caldav::client::DavCredentials current,
    std::shared_ptr<const caldav::client::DavTransport> transport);

// Holds the account's "contacts" lock; the number of books listed.
asio::awaitable<std::expected<std::uint64_t, std::string>> discover_address_books_only(
    db::pool::PoolHandle pool, std::string account_id,
    std::shared_ptr<const caldav::client::DavTransport> transport = caldav::client::program_transport());

struct SyncCounts {
  std::int64_t address_books = 0, contacts = 0;
};
// A failure carries the status the server refused the pass's reads with (0 when none, or when the books that
// failed were refused differently), for the failure event. `progress`: what the pass reaches, told as it goes
// for the user waiting on it (its re-push then goes on in the background after a short wait).
using SyncAll = std::function<asio::awaitable<std::expected<SyncCounts, caldav::errors::DavFailure>>(
    db::pool::PoolHandle, platform::AppHandle, std::string account_id, rt::CancellationToken,
    std::shared_ptr<caldav::PassProgress> progress)>;
asio::awaitable<std::expected<SyncCounts, caldav::errors::DavFailure>> sync_all(
    std::string account_id, platform::AppHandle app, db::pool::PoolHandle pool, rt::CancellationToken token,
    std::shared_ptr<caldav::PassProgress> progress = nullptr);
void install_sync_all(SyncAll body);

// Puts the address-book listing into the first discovery of the sync orchestration.
void install_discovery();

}  // namespace brimlet::contacts::sync
