#pragma once
// Older rows of one Google instance keyed under another form of its recurrence id, merged into the one key the
// pull now uses: the first becomes the row of that key when there is none, clean duplicates go, dirty ones wait.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {
// The same on a connection whose transaction the caller holds.
StoreResult<std::int64_t> absorb_gmail_exception_by_url_on_conn(db::Connection& conn, const std::string& calendar_id,
                                                                 const std::string& uid, const std::string& url,
                                                                 const std::string& recurrence_id);
}  // namespace brimlet::calendar::storage

namespace brimlet::calendar::storage {
// The number of rows re-keyed or deleted; all of it in one transaction.
asio::awaitable<StoreResult<std::int64_t>> absorb_gmail_exception_by_url(db::pool::PoolHandle pool,
                                                                         std::string calendar_id, std::string uid,
                                                                         std::string url,
                                                                         std::string recurrence_id);

}  // namespace brimlet::calendar::storage
