#include "contacts/sync/held_cards.h"

#include <algorithm>

#include "caldav/push_gate.h"
#include "db/sqlite.h"

namespace brimlet::contacts::sync {

asio::awaitable<std::expected<std::set<std::string>, std::string>> uids_with_local_changes(db::pool::PoolHandle pool,
                                                                                          std::string book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // A version refused for good waits for the user's next change and has no push on its way: it holds nothing, or
  // the book would be listed in full at every pass once another client changed that card.
  auto uids = db::query_texts(conn->get(),
                              "SELECT DISTINCT uid FROM raw_contacts WHERE address_book_id = ? AND (dirty = 1 OR "
                              "deleted = 1) AND COALESCE(push_status, '') <> ?",
                              book_id, std::string(caldav::push_gate::kRefusedForGood));
  if (!uids) co_return std::unexpected(uids.error().text());
  co_return std::set<std::string>(uids->begin(), uids->end());
}

std::size_t cards_held(const std::set<std::string>& uids,
                       const std::expected<std::set<std::string>, std::string>& changed) {
  if (!changed) return uids.size();
  return static_cast<std::size_t>(
      std::count_if(uids.begin(), uids.end(), [&](const std::string& uid) { return changed->contains(uid); }));
}

asio::awaitable<std::expected<std::size_t, std::string>> cards_kept_out_of_listing(db::pool::PoolHandle pool,
                                                                                  std::string book_id,
                                                                                  const std::set<std::string>& listed,
                                                                                  std::string read_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Only the cards the stale deletion spares are read (the clean ones written before the listing it took away), not
  // every UID of the book. A card with no ETag, nor one its unsent change was made on, was never on the server (a
  // create on its way); a version refused for good has no push on its way and would keep the book listed in full
  // at every pass.
  auto uids = db::query_texts(conn->get(),
                              "SELECT DISTINCT uid FROM raw_contacts WHERE address_book_id = ? AND deleted = 0 AND "
                              "NOT COALESCE(dirty = 0 AND updated_at < ?, 0) AND "
                              "COALESCE(etag, last_known_etag, '') <> '' AND COALESCE(push_status, '') <> ?",
                              book_id, read_at, std::string(caldav::push_gate::kRefusedForGood));
  if (!uids) co_return std::unexpected(uids.error().text());
  co_return static_cast<std::size_t>(
      std::count_if(uids->begin(), uids->end(), [&](const std::string& uid) { return !listed.contains(uid); }));
}

}  // namespace brimlet::contacts::sync
