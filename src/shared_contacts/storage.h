#pragma once
// The local cache of the shared address book: four tables bound to the main account through one sync row, so
// that details, counts and categories can be shown when the service fails and other parts of the program can
// find a company contact by address.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "shared_contacts/models.h"

namespace brimlet::shared_contacts::storage {

template <typename T>
using Result = std::expected<T, error::IpcError>;

// Inserts or fully replaces each item's row (raw text from its pair, "{}" without one), then replaces the mapping
// of each contact that has a category pair; ids missing from the category dictionary are skipped.
asio::awaitable<Result<void>> upsert_contacts(db::pool::PoolHandle pool, std::vector<models::SharedContactListItem> items,
                                              std::vector<models::CategoryPair> category_pairs,
                                              std::vector<models::RawPair> raw_pairs);
asio::awaitable<Result<std::optional<models::SharedContactDetail>>> read_contact_detail(db::pool::PoolHandle pool,
                                                                                        std::string id);
// A cached contact outside the trash whose primary address equals the trimmed, lower-cased text.
asio::awaitable<Result<std::optional<models::SharedContactLite>>> find_by_email_case_insensitive(db::pool::PoolHandle pool,
                                                                                                std::string email);
// Binds the cache to the account; stored counts stay when none are given.
asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id, std::string last_full_sync,
                                         std::optional<std::string> counts_json);
asio::awaitable<Result<void>> write_counts(db::pool::PoolHandle pool, std::string account_id,
                                           models::SharedContactCounts counts, std::string now);
asio::awaitable<Result<void>> purge_all(db::pool::PoolHandle pool);
asio::awaitable<Result<std::optional<std::string>>> read_bound_account(db::pool::PoolHandle pool);
asio::awaitable<Result<std::optional<std::optional<std::string>>>> read_counts_json(db::pool::PoolHandle pool);

// Search results: new contacts only, and only while the main account is still `main_account_id` and the cache
// is not bound to another; false when skipped.
asio::awaitable<Result<bool>> insert_new_contacts_for_main(db::pool::PoolHandle pool, std::string main_account_id,
                                                           std::vector<models::SharedContactListItem> items,
                                                           std::vector<models::RawPair> raw_pairs, std::string now);

}  // namespace brimlet::shared_contacts::storage
