#pragma once
// One CardDAV contact pass of an account under its "contacts" lock: re-push of unsent edits and deletions
// (ETag preconditions, back-off, quarantine), discovery, the pull of every address book under its CTag, and the
// removal of books the server no longer lists (unless they hold unsent changes).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "contacts/sync.h"
#include "contacts/vcard/vcard.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::contacts::sync {

using caldav::push_gate::PushScanMode;
template <typename T>
using Text = std::expected<T, std::string>;
// A remote step's outcome: a failure carries the status the server refused it with (0 for any other failure).
template <typename T>
using DavResult = std::expected<T, caldav::errors::DavFailure>;

// "zv-uid:" and the href's path; none for a blank href or an absolute one without a path.
std::optional<std::string> fallback_uid(std::string_view href);
// The UID line of an unreadable card (group prefix dropped), if it has one.
std::optional<std::string> uid_from_lines(std::string_view card);
// The card a server's text holds, read as a pull stores it (`fallback` the UID of a card without one); none for a text
// that is not one whole card, which the program cannot read whatever lines it holds.
std::optional<vcard::ParsedVCard> read_server_card(std::string_view text, const std::optional<std::string>& fallback);
// Whether a card found where a push of ours was refused (412) is one the program can read as the card of `uid`.
std::function<bool(std::string_view)> readable_card(std::optional<std::string> uid);

// `app`: where a conflict the pull judges is told.
asio::awaitable<DavResult<std::uint64_t>> sync_one_book(db::pool::PoolHandle pool,
                                                        const caldav::client::DavCardDavClient& client,
                                                        std::string account_id, caldav::client::DavCollection collection,
                                                        rt::CancellationToken token,
                                                        std::optional<platform::AppHandle> app = std::nullopt);
// The server's copy of one card of the book, stored as a pull stores it: whether it was written (a row with an edit
// not yet sent is kept as it is). A copy that holds no card is an error.
asio::awaitable<Text<bool>> store_server_card(db::pool::PoolHandle pool, std::string account_id, std::string book_id,
                                              caldav::client::DavResource resource);
// After a 412 over another client's card, read whole (`copy`): the row gives up its edit (unless edited since
// `expected_updated_at`) and takes that card, text and ETag, in one transaction, so that no kill leaves the dropped
// edit listed as the server's and the next edit goes over the card read. Without a copy the row only gives way and
// the next pull brings the card. Whether the row gave way.
asio::awaitable<Text<bool>> take_server_card(db::pool::PoolHandle pool, std::string contact_id,
                                             std::string expected_updated_at, std::string href,
                                             std::optional<caldav::errors::ServerCopy> copy);
// A copy found holding the user's own text where the row's change was not known to have landed (its answer lost, or
// met as a 412 over itself): the row, unless edited since `expected_updated_at`, is clean under the copy's ETag and
// holds the copy, in one transaction. Whether the row took it.
asio::awaitable<Text<bool>> take_own_card(db::pool::PoolHandle pool, std::string contact_id,
                                          std::string expected_updated_at, caldav::client::DavResource copy);
// After a 412 over another client's card written after our own text of it had landed (`after_own`: the send the
// server answered without naming a version, sent again to learn it): nothing of the user's was lost to that card, and
// the row takes it as a pull takes a newer card, clean under its ETag, unless edited since `expected_updated_at`;
// nothing is told. Whether the row took it.
asio::awaitable<Text<bool>> take_card_after_own(db::pool::PoolHandle pool, std::string contact_id,
                                                std::string expected_updated_at, std::string href,
                                                caldav::errors::ServerCopy copy);
// "db:contact_sync_failed" for a card's failed push or lost change (`op`: "create", "update", "delete"), when there is
// a window to tell.
void tell_card_failure(const std::optional<platform::AppHandle>& app, const std::string& id, std::string_view op,
                       const caldav::errors::DavFailure& failure);
// `only_id`: that card's edit alone (a command's push that has just followed its card sends it at once), no deletes.
asio::awaitable<Text<void>> repush_dirty(db::pool::PoolHandle pool, std::string account_id,
                                         caldav::client::DavCredentials creds, std::optional<platform::AppHandle> app,
                                         PushScanMode mode, std::optional<std::string> only_id = std::nullopt);
asio::awaitable<Text<void>> reconcile_absent_address_books(db::pool::PoolHandle pool, std::string account_id,
                                                           std::vector<std::string> discovered,
                                                           rt::CancellationToken token);
asio::awaitable<DavResult<SyncCounts>> run_carddav_pass(db::pool::PoolHandle pool, std::string account_id,
                                                        std::optional<platform::AppHandle> app,
                                                        rt::CancellationToken token, PushScanMode mode,
                                                        std::shared_ptr<caldav::PassProgress> progress = nullptr);

// The pass behind `sync_all` (mode Manual) and the sync round's CardDAV domain (mode Scheduled).
void install_carddav_sync();

}  // namespace brimlet::contacts::sync
