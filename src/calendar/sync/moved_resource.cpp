#include "calendar/sync/moved_resource.h"

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/uid_query.h"
#include "caldav/client/urls.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/move_state.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kMovedLog = "brimlet_desktop_lib::calendar::sync::moved_resource";

bool is_one_of(const std::string& text, const std::vector<std::string>& texts) {
  const auto lines = caldav::client::content_lines(text);
  for (const auto& t : texts)
    if (caldav::client::content_lines(t) == lines) return true;
  return false;
}

}  // namespace

std::optional<MovedCopyChoice> moved_copy_to_follow(const std::vector<caldav::client::DavResource>& found,
                                                    const std::string& uid, const std::string& old_href,
                                                    const std::optional<std::string>& base_etag,
                                                    const std::vector<std::string>& unanswered,
                                                    const std::vector<std::pair<std::string, std::string>>& calendars,
                                                    const std::string& base_url) {
  const std::string old_url = caldav::client::resolve_full_url(base_url, old_href);
  for (const auto& resource : found) {
    if (!resource.etag || !resource.data) continue;
    const std::string url = caldav::client::resolve_full_url(base_url, resource.href);
    if (url == old_url || !collection_pull::scan_raw_uids(*resource.data).contains(uid)) continue;
    const bool ours = (base_etag && *resource.etag == *base_etag) || is_one_of(*resource.data, unanswered);
    if (!ours) continue;
    for (const auto& [id, calendar_url] : calendars) {
      std::string prefix = calendar_url;
      if (!prefix.ends_with('/')) prefix += '/';
      const std::string rest = url.starts_with(prefix) ? url.substr(prefix.size()) : std::string();
      if (!rest.empty() && rest.find('/') == std::string::npos) return MovedCopyChoice{id, resource};
    }
  }
  return std::nullopt;
}

asio::awaitable<bool> follow_moved_event(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                         std::string calendar_id, std::string old_href, std::string uid) {
  std::string account_id;
  std::optional<std::string> base_etag;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return false;
    auto account = db::query_texts(conn->get(), "SELECT account_id FROM calendars WHERE id = ?", calendar_id);
    if (!account || account->empty()) co_return false;
    account_id = account->front();
    auto base = db::query_texts(conn->get(),
                                "SELECT last_known_etag FROM events WHERE calendar_id = ? AND uid = ? AND "
                                "last_known_etag IS NOT NULL LIMIT 1",
                                calendar_id, uid);
    if (base && !base->empty()) base_etag = base->front();
  }
  const auto transport = current_transport();
  auto client = co_await caldav::client::DavCalDavClient::connect(creds.base_url, creds.email, creds.auth, transport);
  if (!client) co_return false;
  auto home = co_await client->find_home_set();
  if (!home) {
    logging::warn(kMovedLog, "[moved] 홈 조회 실패 uid={} err={}", uid, home.error());
    co_return false;
  }
  const std::string home_url = caldav::client::resolve_full_url(creds.base_url, *home);
  auto found = co_await caldav::client::send_report_and_parse(*transport->requests, creds.email, creds.auth, home_url,
                                                              caldav::client::uid_query_body(uid), "calendar-data",
                                                              "infinity");
  if (!found) {
    logging::warn(kMovedLog, "[moved] UID 조회 실패 uid={} err={}", uid, found.error());
    co_return false;
  }
  auto stored = co_await storage::list_calendars(pool, account_id);
  if (!stored) co_return false;
  std::vector<std::pair<std::string, std::string>> synced;
  for (const auto& c : *stored)
    if (c.is_sync && c.id != calendar_id) synced.emplace_back(c.id, caldav::client::resolve_full_url(creds.base_url, c.url));
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
  const auto choice = moved_copy_to_follow(*found, uid, old_href, base_etag, unanswered, synced, creds.base_url);
  if (!choice) {
    logging::warn(kMovedLog, "[moved] 옮겨진 사본 없음(또는 남의 사본) — 편집은 보내지 않은 채 남는다 uid={} found={}", uid,
                  found->size());
    co_return false;
  }
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return false;
  auto cleared = storage::delete_stale_rows_at_move_target(tx->conn(), choice->calendar_id, uid, storage::ItemKind::event);
  if (!cleared) co_return false;
  auto rehomed = storage::rehome_moved_rows(tx->conn(), storage::ItemKind::event, calendar_id, uid, choice->calendar_id,
                                            choice->resource.href, choice->resource.etag,
                                            storage::MovedCopy::known_ours);
  if (!rehomed) co_return false;
  auto committed = tx->commit();
  if (!committed) co_return false;
  // The texts kept for the old place now stand for the new one, where the server may hold one of them.
  // The key is named before the loop: GCC 12 destroys a braced temporary inside an awaited call twice.
  const caldav::unanswered_put::Key moved_key{caldav::unanswered_put::Rows::event_series, choice->calendar_id, uid};
  for (const auto& text : unanswered) {
    auto kept = co_await caldav::unanswered_put::before_put(pool, moved_key, text);
    (void)kept;
  }
  co_await caldav::unanswered_put::settle_refused(pool, key);
  logging::info(kMovedLog, "[moved] 편집이 옮겨진 사본을 따라감 uid={} calendar_id={} href={}", uid, choice->calendar_id,
                choice->resource.href);
  co_return true;
}

}  // namespace brimlet::calendar::sync
