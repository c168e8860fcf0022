#include "calendar/sync/moves_out_of_listing.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/dav_path.h"
#include "caldav/push_machine.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_state.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kMovesLog = "brimlet_desktop_lib::calendar::sync::moves_out_of_listing";

// Which table holds the item's rows in the calendar, if any does; with `at`, only rows standing at that address count.
asio::awaitable<std::expected<std::optional<storage::ItemKind>, std::string>> kind_of_rows(
    db::pool::PoolHandle pool, std::string calendar_id, std::string uid, std::optional<std::string> at = std::nullopt) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (const auto kind : {storage::ItemKind::event, storage::ItemKind::todo}) {
    auto urls = db::query_texts(conn->get(),
                                std::string("SELECT COALESCE(url, '') FROM ") +
                                    (kind == storage::ItemKind::event ? "events" : "todos") +
                                    " WHERE calendar_id = ? AND uid = ?",
                                calendar_id, uid);
    if (!urls) co_return std::unexpected(urls.error().text());
    const auto there = [&](const std::string& url) {
      return !at || caldav::dav_path::dav_key(url) == caldav::dav_path::dav_key(*at);
    };
    if (std::any_of(urls->begin(), urls->end(), there)) co_return std::optional(kind);
  }
  co_return std::optional<storage::ItemKind>();
}

// The rows go to the target, keeping the version they were made from (the copy there is not known to be ours); one
// that could not be moved is kept back for the next pull.
asio::awaitable<void> place_rows(db::pool::PoolHandle pool, storage::ItemKind kind, std::string calendar_id,
                                 std::string uid, std::string target_calendar, std::string target_url,
                                 std::optional<std::string> etag, std::set<std::string>& kept) {
  const bool rehomed = co_await rehome_onto_copy(pool, kind, calendar_id, uid, target_calendar, target_url,
                                                 std::move(etag), storage::MovedCopy::unknown);
  if (!rehomed) {
    kept.insert(uid);
    co_return;
  }
  logging::info(kMovesLog, "[Sync] collection={} 확인 못 한 이동이 서버에서 이뤄져 있음 — 행을 대상으로 uid={} target={}", calendar_id,
                uid, target_url);
  // The target's version may have been stored by a pull that ran before the rows came: its next pull lists it again.
  auto invalidated = co_await storage::invalidate_calendar_ctag(pool, target_calendar);
  if (!invalidated) logging::warn(kMovesLog, "[Sync] ctag 무효화 실패 calendar_id={} err={}", target_calendar, invalidated.error());
}

// Whether the user's delete of the item here is on its way; none on a store failure.
asio::awaitable<std::optional<bool>> delete_on_its_way(db::pool::PoolHandle pool, storage::ItemKind kind,
                                                       std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto sending = storage::delete_in_flight_on(conn->get(), kind, calendar_id, uid, now);
  if (!sending) co_return std::nullopt;
  co_return *sending;
}

// Whether rows of the UID in the calendar hold a change of the user's (dirty or deleted).
asio::awaitable<std::expected<bool, std::string>> changed_rows_at(db::pool::PoolHandle pool, std::string calendar_id,
                                                                  std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const char* sql =
      "SELECT (SELECT COUNT(*) FROM events WHERE calendar_id = ?1 AND uid = ?2 AND (dirty = 1 OR deleted = 1)) + "
      "(SELECT COUNT(*) FROM todos WHERE calendar_id = ?1 AND uid = ?2 AND (dirty = 1 OR deleted = 1))";
  auto count = db::query_int(conn->get(), sql, calendar_id, uid);
  if (!count) co_return std::unexpected(count.error().text());
  co_return count->value_or(0) > 0;
}

// Whether the listing names the item where its rows stand: a UID only unreadable members name does so only when one
// of them is the rows' own address. None on a store failure.
asio::awaitable<std::optional<bool>> listed_where_rows_stand(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::string uid, const std::set<std::string>& listed,
                                                             const UnreadHolders& unread) {
  if (!listed.contains(uid)) co_return false;
  const auto holders = unread.find(uid);
  if (holders == unread.end()) co_return true;
  for (const auto& href : holders->second) {
    auto there = co_await kind_of_rows(pool, calendar_id, uid, href);
    if (!there) co_return std::nullopt;
    if (*there) co_return true;
  }
  co_return false;
}

}  // namespace

UnreadHolders uids_named_only_unread(const StagedMap& staged, const std::set<std::string>& kept) {
  UnreadHolders out;
  for (const auto& [href, resource] : staged) {
    for (const auto* raw : {&resource.raw_event_uids, &resource.raw_todo_uids})
      for (const auto& uid : *raw)
        if (!kept.contains(uid)) out[uid].insert(href);
  }
  for (const auto& [href, resource] : staged) {
    for (const auto& event : resource.events) out.erase(event.uid);
    for (const auto& todo : resource.todos) out.erase(todo.uid);
  }
  return out;
}

asio::awaitable<std::set<std::string>> settle_moves_out_of_listing(db::pool::PoolHandle pool,
                                                                   const caldav::client::DavCalDavClient& client,
                                                                   std::string account_id, std::string calendar_id,
                                                                   std::set<std::string> listed, UnreadHolders unread) {
  std::set<std::string> kept;
  auto moves = co_await storage::unsettled_moves_of(pool, calendar_id);
  if (!moves) {
    logging::warn(kMovesLog, "[Sync] collection={} 확인 못 한 이동 읽기 실패: {}", calendar_id, moves.error());
    co_return kept;
  }
  std::vector<std::pair<std::string, std::string>> gone;
  for (auto& move : *moves) {
    auto named = co_await listed_where_rows_stand(pool, calendar_id, move.first, listed, unread);
    if (!named) {
      kept.insert(move.first);
      continue;
    }
    if (!*named) gone.push_back(std::move(move));
  }
  if (gone.empty()) co_return kept;
  auto others = co_await other_synced_calendars(pool, client.base_url(), account_id, calendar_id);
  if (!others) {
    for (const auto& [uid, target] : gone) kept.insert(uid);
    co_return kept;
  }
  const auto& synced = *others;
  const caldav::client::SimpleWebDav dav(client.username(), client.auth(), current_transport()->requests);
  for (const auto& [uid, target_url] : gone) {
    auto kind = co_await kind_of_rows(pool, calendar_id, uid);
    if (!kind) continue;
    if (!*kind) {
      // Nothing of the item is left here to place: the record has no more use.
      auto forgot = co_await storage::forget_unsettled_move(pool, calendar_id, uid);
      (void)forgot;
      continue;
    }
    // The user's delete, sent to the old address, is still on its way: its answer there decides first (meeting 404,
    // it looks where the move went), never rows moved from under it, after which its 404 at the address it was sent
    // to would count as done while the item stands at the target. An edit on its way follows the item itself, to
    // rows a pass placed there or not.
    auto sending = co_await delete_on_its_way(pool, **kind, calendar_id, uid);
    if (!sending || *sending) {
      kept.insert(uid);
      continue;
    }
    auto target_calendar = caldav::push_machine::collection_holding(target_url, synced);
    if (!target_calendar) continue;  // carried out of what the user syncs: the rows go as the server says
    // Rows the target's pull stored for the item that the user has changed since stand for it there: the rows here
    // go as the listing says, and nothing the user did at the target is replaced.
    auto changed_there = co_await changed_rows_at(pool, *target_calendar, uid);
    if (!changed_there) {
      kept.insert(uid);
      continue;
    }
    if (*changed_there) {
      logging::info(kMovesLog, "[Sync] collection={} 확인 못 한 이동의 대상에 사용자가 바꾼 행 — 여기 행은 목록대로 uid={}",
                    calendar_id, uid);
      continue;
    }
    // The target's pull already found the item at the move's address: no read is needed to know the move landed.
    // Rows of the UID standing on another member there (another client carried the item's resource over under its
    // own name) say nothing of this address: the read below does.
    auto pulled = co_await kind_of_rows(pool, *target_calendar, uid, target_url);
    if (pulled && *pulled == *kind) {
      co_await place_rows(pool, **kind, calendar_id, uid, *target_calendar, target_url, std::nullopt, kept);
      continue;
    }
    auto copy = co_await dav.get_with_etag(target_url);
    if (copy && copy->status == 404) {
      logging::info(kMovesLog, "[Sync] collection={} 확인 못 한 이동의 대상에 항목 없음 — 이동은 안 됨 uid={} target={}",
                    calendar_id, uid, target_url);
      (void)co_await storage::forget_unsettled_move(pool, calendar_id, uid);
      continue;
    }
    const bool holds = copy && copy->status >= 200 && copy->status <= 299 && copy->etag &&
                       scan_raw_uids(copy->body).contains(uid);
    if (!holds) {
      logging::warn(kMovesLog, "[Sync] collection={} 확인 못 한 이동의 대상을 읽지 못함 — 행 보존, 다음 pull 에 uid={} target={} status={}",
                    calendar_id, uid, target_url, copy ? copy->status : 0);
      kept.insert(uid);
      continue;
    }
    co_await place_rows(pool, **kind, calendar_id, uid, *target_calendar, target_url, copy->etag, kept);
  }
  co_return kept;
}

}  // namespace brimlet::calendar::sync::collection_pull
