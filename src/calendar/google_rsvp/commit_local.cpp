#include "calendar/google_rsvp/commit_local.h"

#include "calendar/storage/events.h"
#include "calendar/storage/side_columns.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::calendar::google_rsvp {
namespace {

constexpr std::string_view kCommitLog = "brimlet_desktop_lib::calendar::google_rsvp";

asio::awaitable<std::expected<std::int64_t, std::string>> apply_response_locally(db::pool::PoolHandle pool,
                                                                                std::string row_id,
                                                                                LocalAnswer answer) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto changed = db::execute(conn->get(),
                             "UPDATE events SET attendees_json = ?, self_partstat = ?, "
                             "transp = CASE WHEN dirty = 0 THEN ? ELSE transp END, "
                             "etag = CASE WHEN dirty = 0 THEN COALESCE(?, etag) ELSE etag END WHERE id = ?",
                             answer.attendees_json, answer.self_partstat, answer.transp, answer.etag, row_id);
  if (!changed) co_return std::unexpected(changed.error().text());
  co_return *changed;
}

}  // namespace

LocalAnswer local_answer_of(const gmail::calendar::models::GEvent& patched, const std::string& own_address) {
  const auto attendees = gmail::calendar::map::event_attendees(patched);
  return LocalAnswer{storage::attendees_to_json_from_event_attendees(attendees),
                     storage::compute_self_partstat(attendees, own_address),
                     gmail::calendar::map::transparency_to_transp(patched.transparency), patched.etag};
}

asio::awaitable<void> commit_local(db::pool::PoolHandle pool, std::string row_id,
                                   gmail::calendar::models::GEvent patched, std::string own_address) {
  auto changed = co_await apply_response_locally(std::move(pool), row_id, local_answer_of(patched, own_address));
  if (!changed) {
    logging::warn(kCommitLog, "[GCal RSVP] 로컬 반영 실패 — 다음 sync 에서 수렴: row={} error={}", row_id,
                  changed.error());
  } else if (*changed == 0) {
    logging::warn(kCommitLog, "[GCal RSVP] 로컬 반영 대상 행 없음(그 사이 삭제된 듯): row={}", row_id);
  }
}

}  // namespace brimlet::calendar::google_rsvp
