#include "calendar/sync/shared_move.h"

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/resource_split.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync::shared_move";
const std::string kIcs = "text/calendar; charset=utf-8";

struct OwnPart {
  std::string text;
  std::optional<std::string> etag;  // the version of the source resource the rows know
};

// The moving item's own text (an event's master's; every row of a UID keeps the same part) and the source's version.
asio::awaitable<std::expected<std::optional<OwnPart>, std::string>> read_own_part(db::pool::PoolHandle pool,
                                                                                 std::string calendar_id,
                                                                                 std::string url, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT ical_data, COALESCE(etag, last_known_etag), 0 AS kind, (recurrence_id IS NOT NULL) AS exception, id "
      "FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid = ?3 AND deleted = 0 AND ical_data IS NOT NULL "
      "UNION ALL SELECT ical_data, COALESCE(etag, last_known_etag), 1, 0, id FROM todos "
      "WHERE calendar_id = ?1 AND url = ?2 AND uid = ?3 AND deleted = 0 AND ical_data IS NOT NULL "
      "ORDER BY 3, 4, 5 LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, calendar_id);
  stmt->bind(2, url);
  stmt->bind(3, uid);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<OwnPart>();
  OwnPart out{stmt->column_text(0), stmt->column_optional_text(1)};
  // A row stored before resources were cut still holds the whole resource: only its own part moves.
  auto parts = caldav::ical::split_resource_by_uid(out.text);
  if (auto own = parts.find(uid); own != parts.end()) out.text = std::move(own->second);
  co_return std::optional<OwnPart>(std::move(out));
}

}  // namespace

asio::awaitable<std::expected<SharedMove, std::string>> move_out_of_shared_resource(SharedMoveArgs args) {
  auto rest = co_await storage::resource_text_without(args.pool, args.calendar_id, args.stored_url, args.uid);
  if (!rest) co_return std::unexpected(rest.error());
  if (!*rest) co_return SharedMove{NotShared{}};
  auto own = co_await read_own_part(args.pool, args.calendar_id, args.stored_url, args.uid);
  if (!own) co_return std::unexpected(own.error());
  if (!*own) co_return SharedMove{NotShared{}};
  // Without the version the rows were read from, writing the source again could overwrite what the server took since.
  if (!(*own)->etag)
    co_return std::unexpected("error.calendar.move_source_version_unknown: 412 Precondition Failed (no ETag) url=" +
                              args.stored_url);

  caldav::client::SimpleWebDav dav(args.credentials.email, args.credentials.auth, current_transport()->requests);
  const std::string source_url = caldav::client::resolve_full_url(args.credentials.base_url, args.stored_url);
  // The copy comes first: if anything fails after it, the event exists twice for a while, never nowhere.
  auto created = co_await dav.put_create(args.target_url, (*own)->text, kIcs);
  if (!created) co_return std::unexpected(created.error());
  auto rewritten = co_await dav.put_update(source_url, std::move(**rest), kIcs, *(*own)->etag);
  if (!rewritten) {
    logging::warn(kLog, "[move] 공유 리소스 재작성 실패 — 대상 사본 되돌림: url={} err={}", source_url,
                  rewritten.error());
    caldav::client::DoneResult undone;
    if (*created)
      undone = co_await dav.delete_with_etag(args.target_url, **created);
    else
      undone = co_await dav.delete_force(args.target_url);
    if (!undone)
      logging::error(kLog, "[move] 대상 사본 삭제 실패 (다음 sync 가 중복을 보인다): url={} err={}", args.target_url,
                     undone.error());
    co_return std::unexpected(rewritten.error());
  }
  // The others stay where they were, at the resource's new version.
  auto shared = co_await storage::share_resource_etag(args.pool, args.calendar_id, args.stored_url, args.uid, *rewritten);
  if (!shared)
    logging::warn(kLog, "[move] 남은 행 etag 갱신 실패 — 다음 pull 이 수렴: {}", shared.error());
  logging::info(kLog, "[move] 공유 리소스에서 분리 이동: source={} target={}", source_url, args.target_url);
  co_return SharedMove{MovedOut{*created}};
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> move_item_on_server(SharedMoveArgs args) {
  auto credentials = args.credentials;
  auto stored_url = args.stored_url;
  auto target_url = args.target_url;
  auto split = co_await move_out_of_shared_resource(std::move(args));
  if (!split) co_return std::unexpected(std::move(split.error()));
  if (auto* moved_out = std::get_if<MovedOut>(&*split)) co_return std::move(moved_out->target_etag);
  caldav::client::SimpleWebDav dav(credentials.email, credentials.auth, current_transport()->requests);
  auto moved = co_await dav.move_resource(caldav::client::resolve_full_url(credentials.base_url, stored_url), target_url);
  co_return moved;
}

}  // namespace brimlet::calendar::sync
