/*
 * Pairs what the store holds for one address book with what the server reports, so that a pull can
 * fetch less than the whole book. The stored rows are loaded first and handed with the token to
 * the member reader, which works by href. Its kept hrefs are then turned back into UIDs. A failure
 * at either step becomes a reason for a whole read.
 */
#include "contacts/sync/changed_cards.h"

#include "caldav/member_read.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::contacts::sync";

// Both vectors must grow together, since a row's UID is found only by its index.
struct StoredCards {
  std::vector<caldav::member_delta::StoredRow> rows;
  std::vector<std::string> uids;  // beside rows
};

asio::awaitable<std::expected<StoredCards, std::string>> load_stored_cards(db::pool::PoolHandle pool,
                                                                          std::string book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  StoredCards out;
  // Rows without a URL have no href to match and stay out. The third column folds two flags into
  // one: dirty 0 with deleted 1 gives 1, read below as true.
  auto stmt = conn->get().prepare("SELECT url, etag, dirty OR deleted, uid FROM raw_contacts WHERE address_book_id = ? AND url IS NOT NULL");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, book_id);
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_int(2) != 0});
    out.uids.push_back(stmt->column_text(3));
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<ChangedCards, caldav::member_delta::WholeRead>> read_changed_cards(
    db::pool::PoolHandle pool, const caldav::client::DavCardDavClient& client, std::string href, std::string book_id,
    std::optional<std::string> token) {
  auto stored = co_await load_stored_cards(pool, book_id);
  if (!stored) {
    logging::warn(kLog, "[contacts/sync] book={} 저장 행 읽기 실패 — 전체 REPORT: {}", book_id, stored.error());
    co_return std::unexpected(caldav::member_delta::WholeRead::ListingFailed);
  }
  // A first pull reads everything in one request: a listing first would only add to it. A book
  // stored empty with its token lists what arrived since.
  if (stored->rows.empty() && !token) co_return std::unexpected(caldav::member_delta::WholeRead::NothingStored);
  std::string label = "[contacts/sync] book=" + book_id;
  // The rows are passed without a move because the loop below still needs their hrefs.
  auto read = co_await caldav::member_delta::read_moved_members(client, href, stored->rows, std::move(token), kLog,
                                                               std::move(label));
  if (!read) co_return std::unexpected(caldav::member_delta::WholeRead::ListingFailed);
  ChangedCards out;
  out.token = std::move(read->token);
  out.token_refused = read->token_refused;
  out.resources = std::move(read->resources);
  // If rows[2].href is among the kept, uids[2] goes in; rows sharing a UID leave one entry,
  // present when at least one was kept.
  for (std::size_t i = 0; i < stored->rows.size(); ++i)
    if (read->kept.contains(stored->rows[i].href)) out.kept_uids.insert(stored->uids[i]);
  co_return out;
}

}  // namespace brimlet::contacts::sync
