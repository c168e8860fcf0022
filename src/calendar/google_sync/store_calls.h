#pragma once
// Database steps of the Google Calendar passes: a statement on a pooled connection, its failure a local error.
#include <asio/awaitable.hpp>

#include <expected>
#include <type_traits>
#include <utility>

#include "calendar/storage/folders.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "gmail/error.h"

namespace brimlet::calendar::google_sync {

template <typename T>
using GResult = std::expected<T, gmail::GmailError>;

// Runs `body(conn)` (returning a DbResult) on one pooled connection.
template <typename Body>
auto on_connection(db::pool::PoolHandle pool, Body body)
    -> asio::awaitable<GResult<typename decltype(body(std::declval<db::Connection&>()))::value_type>> {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(gmail::GmailError::local(conn.error().text()));
  auto done = body(conn->get());
  if (!done) co_return std::unexpected(gmail::GmailError::local(done.error().text()));
  using Value = typename decltype(body(std::declval<db::Connection&>()))::value_type;
  if constexpr (std::is_void_v<Value>) co_return GResult<void>{};
  else co_return std::move(*done);
}

// A store call's text failure as a local error.
template <typename T>
GResult<T> from_store(storage::StoreResult<T> result) {
  if (!result) return std::unexpected(gmail::GmailError::local(result.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

}  // namespace brimlet::calendar::google_sync
