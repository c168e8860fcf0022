#pragma once
// Trash, restore and favourites: the service changes first, one request per contact, and the cache follows: for a
// restore in one step once all succeeded, for a delete step by step for every contact the service deleted (its
// requests go a few at a time, an id named twice is asked for once, and they stop at the first refusal).
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "shared_contacts/commands.h"
#include "shared_contacts/storage.h"

namespace brimlet::shared_contacts::client {

// A 404 is the contact already gone from the service, which is what a delete asks for.
enum class DeleteOutcome { deleted, already_gone };
asio::awaitable<Result<DeleteOutcome>> delete_contact(ClientContext ctx, models::MainContext context, std::string id,
                                                      bool permanent);
asio::awaitable<Result<void>> restore_contact(ClientContext ctx, models::MainContext context, std::string id);
asio::awaitable<Result<void>> empty_trash(ClientContext ctx, models::MainContext context);
asio::awaitable<Result<void>> set_favorite(ClientContext ctx, models::MainContext context, std::string id, bool on);

}  // namespace brimlet::shared_contacts::client

namespace brimlet::shared_contacts::storage {

asio::awaitable<Result<void>> mark_deleted(db::pool::PoolHandle pool, std::vector<std::string> ids);
asio::awaitable<Result<void>> remove(db::pool::PoolHandle pool, std::vector<std::string> ids);
asio::awaitable<Result<void>> mark_restored(db::pool::PoolHandle pool, std::vector<std::string> ids);
asio::awaitable<Result<void>> purge_trash(db::pool::PoolHandle pool);
asio::awaitable<Result<void>> update_favorite(db::pool::PoolHandle pool, std::string id, bool on);

}  // namespace brimlet::shared_contacts::storage

namespace brimlet::shared_contacts::commands {

asio::awaitable<Result<void>> delete_shared_contact(SharedContactsDeps deps, std::vector<std::string> ids, bool permanent);
asio::awaitable<Result<void>> restore_shared_contact(SharedContactsDeps deps, std::vector<std::string> ids);
asio::awaitable<Result<void>> empty_shared_contact_trash(SharedContactsDeps deps);
asio::awaitable<Result<void>> toggle_shared_contact_favorite(SharedContactsDeps deps, std::string id, bool on);

}  // namespace brimlet::shared_contacts::commands
