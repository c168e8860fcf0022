/*
 * Carries unanswered texts over from one run to the next and tells whether a member found on the
 * server is one of them. The start-up step copies rows of unanswered_texts into stray_texts under
 * a collection and an expiry time, of_collection reads back the unexpired ones, and Known compares
 * them with a server's copy line by line. The SQL and the readers share two conventions: the
 * collection kind's spelling and the form of the time text.
 */
#include "caldav/stray_texts.h"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "caldav/client/simple_webdav.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::caldav::stray_texts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::stray_texts";

// These spellings must stay equal to the literals kKeep writes, or of_collection finds no row of
// that kind.
const char* kind_text(Collection collection) {
  return collection == Collection::calendar ? "calendar" : "address_book";
}

// An event series' texts name their calendar; a to-do's and a card's, their row, whose collection is looked up (a
// row gone since leaves nothing to guard).
constexpr const char* kKeep =
    "INSERT INTO stray_texts (collection_kind, collection_id, text, until) "
    "SELECT 'calendar', first_key, text, ?1 FROM unanswered_texts WHERE rows_kind = 'event_series' "
    "UNION ALL SELECT 'calendar', t.calendar_id, u.text, ?1 FROM unanswered_texts u JOIN todos t ON t.id = u.first_key "
    "WHERE u.rows_kind = 'todo' "
    "UNION ALL SELECT 'address_book', c.address_book_id, u.text, ?1 FROM unanswered_texts u "
    "JOIN raw_contacts c ON c.id = u.first_key WHERE u.rows_kind = 'contact'";

// Whole seconds, rounded down, at a fixed width: 10:00:00.9 ends in 10:00:00Z. The width makes
// SQL's text comparison of `until` follow the order of time, so both the writer and the readers
// must use this form.
std::string utc_text(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(at));
}

}  // namespace

// Expiry and copying commit together, and an error returns before the commit. The source rows in
// unanswered_texts are only read here, so they stay for their own settling.
asio::awaitable<std::expected<std::size_t, std::string>> keep_texts_of_ended_run(db::pool::PoolHandle pool) {
  const auto now = std::chrono::system_clock::now();
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto expired = db::execute(tx->conn(), "DELETE FROM stray_texts WHERE until <= ?1", utc_text(now));
  if (!expired) co_return std::unexpected(expired.error().text());
  // The clock was read once above: with `now` at 10:00:00 these rows get 10:15:00. The count
  // returned comes from this insert alone, not from the expired rows.
  auto kept = db::execute(tx->conn(), kKeep, utc_text(now + kKept));
  if (!kept) co_return std::unexpected(kept.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return static_cast<std::size_t>(*kept);
}

asio::awaitable<std::vector<std::string>> of_collection(db::pool::PoolHandle pool, Collection collection,
                                                        std::string collection_id) {
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kTarget, "[CalDAV] 지난 실행의 미응답 본문 조회 실패: {}", conn.error().text());
    co_return std::vector<std::string>{};
  }
  // The time is checked here too, since expired rows are deleted only by keep_texts_of_ended_run.
  // The bounds meet: a row whose `until` equals the current second is no longer returned, and that
  // delete would take it.
  const char* sql = "SELECT text FROM stray_texts WHERE collection_kind = ?1 AND collection_id = ?2 AND until > ?3";
  auto texts = db::query_texts(conn->get(), sql, std::string(kind_text(collection)), collection_id,
                               utc_text(std::chrono::system_clock::now()));
  if (!texts) {
    logging::warn(kTarget, "[CalDAV] 지난 실행의 미응답 본문 조회 실패: {}", texts.error().text());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*texts);
}

Known::Known(const std::vector<std::string>& strays) {
  lines_.reserve(strays.size());
  for (const auto& stray : strays) lines_.push_back(client::content_lines(stray));
}

// With no strays the copy is not unfolded at all, which keeps the common pull cheap.
bool Known::holds(std::string_view copy) const {
  if (lines_.empty()) return false;
  const auto lines = client::content_lines(copy);
  // Multisets are equal when they hold the same lines equally often, in any order: A, B, B matches
  // B, A, B but not A, B.
  return std::find(lines_.begin(), lines_.end(), lines) != lines_.end();
}

// Unfolds every stray on each call, so a loop over many members should build one Known instead.
bool is_stray(const std::vector<std::string>& strays, std::string_view copy) { return Known(strays).holds(copy); }

}  // namespace brimlet::caldav::stray_texts
