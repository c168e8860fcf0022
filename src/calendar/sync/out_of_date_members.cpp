#include "calendar/sync/out_of_date_members.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "caldav/client/urls.h"
#include "caldav/out_of_date_read.h"
#include "caldav/push_gate.h"
#include "caldav/push_machine.h"
#include "caldav/split_tails.h"
#include "caldav/unanswered_put.h"
#include "caldav/ical/resource_split.h"
#include "calendar/storage/departed_uids.h"
#include "calendar/sync/arrived_items.h"
#include "calendar/sync/server_copy.h"
#include "calendar/sync/shared_write_over.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kOutOfDateLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

struct HeldEdit {
  bool event = true;
  std::string id, uid, href, updated_at, text;
  int refused = 412;  // the refusal held until the copy reads
};

asio::awaitable<std::expected<std::vector<std::string>, std::string>> out_of_date_hrefs(db::pool::PoolHandle pool,
                                                                                       std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::vector<std::string> out;
  for (const char* table : {"events", "todos"}) {
    auto urls = db::query_texts(conn->get(),
                                std::string("SELECT DISTINCT url FROM ") + table +
                                    " WHERE calendar_id = ? AND out_of_date = 1 AND deleted = 0 AND url IS NOT NULL",
                                calendar_id);
    if (!urls) co_return std::unexpected(urls.error().text());
    out.insert(out.end(), urls->begin(), urls->end());
  }
  co_return out;
}

asio::awaitable<std::expected<std::vector<HeldEdit>, std::string>> held_edits(db::pool::PoolHandle pool,
                                                                             std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::vector<HeldEdit> out;
  // An edit the user made after the hold (not sent yet, or on its way) meets the copy with its own push, whose 412
  // judges it and tells that edit's conflict: judged here too, the copy would replace it under that push unnamed.
  for (const bool event : {true, false}) {
    auto stmt = conn->get().prepare(std::string("SELECT id, uid, url, updated_at, COALESCE(ical_data, ''), "
                                                "COALESCE(push_refused_status, 412) FROM ") +
                                    (event ? "events" : "todos") +
                                    " WHERE calendar_id = ? AND out_of_date = 1 AND dirty = 1 AND deleted = 0 AND url IS "
                                    "NOT NULL AND COALESCE(push_status, 'pending') <> 'pending'");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, calendar_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      out.push_back({event, stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4), static_cast<int>(stmt->column_optional_int(5).value_or(412))});
    }
  }
  co_return out;
}

// The copy is what the server holds after the user's own text landed (the copy is that text, its answer lost or met as
// a 412 over itself, or another client's change made after it): the row is clean under the copy's ETag and takes the
// copy's text, in one transaction; a row edited since keeps its edit.
asio::awaitable<std::expected<bool, std::string>> take_clean(db::pool::PoolHandle pool, const HeldEdit& edit,
                                                             CopyPlace place, caldav::errors::ServerCopy copy) {
  if (edit.event) {
    std::vector<storage::RowStamp> stamps{{edit.id, edit.updated_at}};
    auto taken = co_await take_copy_clean_events(std::move(pool), std::move(stamps), std::move(place), std::move(copy));
    co_return taken;
  }
  auto taken = co_await take_copy_clean_todo(std::move(pool), edit.id, edit.updated_at, std::move(place), std::move(copy));
  co_return taken;
}

// Whether the server answered a send of the edit's own text with a success that named no version: it landed.
asio::awaitable<bool> edit_answered(db::pool::PoolHandle pool, const caldav::unanswered_put::Key& key,
                                    const HeldEdit& edit) {
  const auto kind = caldav::push_machine::TextKind::calendar;
  const auto lines = caldav::push_machine::compared_lines(edit.text, kind);
  const auto texts = co_await caldav::unanswered_put::answered(std::move(pool), key);
  for (const auto& text : texts) {
    if (caldav::push_machine::compared_lines(caldav::ical::part_of_uid(text, edit.uid), kind) == lines) co_return true;
  }
  co_return false;
}

// The row held by a refusal for good stands no longer out of date (its copy read), refused as it was; told now, it
// takes a split's new series waiting on it along, in the same transaction.
asio::awaitable<bool> tell_held_refusal(db::pool::PoolHandle pool, const HeldEdit& edit) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return false;
  auto cleared = db::execute(tx->conn(), std::string("UPDATE ") + (edit.event ? "events" : "todos") +
                                             " SET out_of_date = 0 WHERE id = ? AND updated_at = ? AND out_of_date = 1",
                             edit.id, edit.updated_at);
  if (!cleared) {
    logging::warn(kOutOfDateLog, "[Sync] 보류한 영구 거절 정리 실패 id={}: {}", edit.id, cleared.error().text());
    co_return false;
  }
  if (*cleared == 0) co_return false;  // edited since: that edit's own push is judged
  if (edit.event) {
    const auto refused = caldav::push_machine::after_failure(edit.refused);
    auto tails = caldav::split_tails::settle_on(tx->conn(), {edit.id}, refused);
    if (!tails) {
      logging::warn(kOutOfDateLog, "[Sync] 보류한 영구 거절 정리 실패 id={}: {}", edit.id, tails.error());
      co_return false;
    }
  }
  auto committed = tx->commit();
  if (!committed) {
    logging::warn(kOutOfDateLog, "[Sync] 보류한 영구 거절 정리 실패 id={}: {}", edit.id, committed.error().text());
    co_return false;
  }
  logging::info(kOutOfDateLog, "[Sync] 낡은 사본이 우리 글이 아님 — 보류한 영구 거절 {} 알림 id={}", edit.refused, edit.id);
  co_return true;
}

// The rows of `table` matching `where` (the gone members' rows) that hold a refusal for good over their copy.
std::expected<std::vector<ReadConflict>, std::string> held_refusals_on(db::Connection& conn, std::string_view table,
                                                                       const std::string& where,
                                                                       const std::string& calendar_id,
                                                                       const std::string& urls,
                                                                       const std::string& read_at) {
  auto stmt = conn.prepare(std::string("SELECT id, push_refused_status FROM ") + std::string(table) + where +
                           " AND dirty = 1 AND COALESCE(push_refused_status, 412) <> 412");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind(1, calendar_id).bind(2, urls).bind(3, read_at);
  std::vector<ReadConflict> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back({stmt->column_text(0), table == "events" ? "event" : "todo",
                   static_cast<int>(stmt->column_optional_int(1).value_or(0))});
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<std::string>> stage_out_of_date_members(db::pool::PoolHandle pool,
                                                                    const caldav::client::DavCalDavClient& client,
                                                                    std::string collection_href, std::string calendar_id,
                                                                    bool events, bool todos, StagedMap& staged) {
  if (!events && !todos) co_return std::vector<std::string>{};
  auto hrefs = co_await out_of_date_hrefs(pool, calendar_id);
  if (!hrefs) {
    logging::warn(kOutOfDateLog, "[Sync] collection={} 낡은 사본 조회 실패: {}", calendar_id, hrefs.error());
    co_return std::vector<std::string>{};
  }
  std::set<std::string> held;
  for (const auto& [href, resource] : staged) held.insert(caldav::client::decoded_path(href));
  std::string label = "[Sync] collection=" + calendar_id;
  auto read = co_await caldav::out_of_date_read::read_again(client, std::move(collection_href), *hrefs, std::move(held),
                                                            kOutOfDateLog, std::move(label));
  if (events) stage_resources(read.resources, true, staged);
  if (todos) stage_resources(read.resources, false, staged);
  std::set<std::string> read_alone;
  for (const auto& r : read.resources)
    if (r.data) read_alone.insert(r.href);
  co_await leave_parts_standing_on_other_members(pool, std::move(calendar_id), staged, std::move(read_alone));
  co_return std::move(read.gone);
}

asio::awaitable<std::vector<ReadConflict>> settle_gone_members(db::pool::PoolHandle pool, std::string calendar_id,
                                                               std::vector<std::string> gone, std::string read_at) {
  std::vector<ReadConflict> refusals;
  if (gone.empty()) co_return refusals;
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) {
    logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, tx.error().text());
    co_return std::vector<ReadConflict>{};
  }
  const std::string urls = nlohmann::json(gone).dump();
  std::set<std::string> dropped_uids;
  // As a delete by another client is taken: a row without a change of the user's goes with the copy; one holding the
  // user's edit stays for its push, no longer held back by a copy that is not there. A row written after the read
  // is newer than it and stays as it is. An item a move of ours may have carried off unseen is no one's delete: the
  // pass places its rows where the server has it (settle_moves_out_of_listing), out of date as they are.
  for (const char* table : {"events", "todos"}) {
    const std::string where = std::string(" WHERE calendar_id = ?1 AND url IN (SELECT value FROM json_each(?2)) AND "
                                          "out_of_date = 1 AND deleted = 0 AND updated_at < ?3 AND uid NOT IN "
                                          "(SELECT uid FROM unsettled_moves WHERE calendar_id = ?1)");
    auto dropping = db::query_texts(tx->conn(), std::string("SELECT DISTINCT uid FROM ") + table + where + " AND dirty = 0",
                                    calendar_id, urls, read_at);
    if (!dropping) {
      logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, dropping.error().text());
      co_return std::vector<ReadConflict>{};
    }
    dropped_uids.insert(dropping->begin(), dropping->end());
    auto removed = db::execute(tx->conn(), std::string("DELETE FROM ") + table + where + " AND dirty = 0", calendar_id,
                               urls, read_at);
    // A refusal for good held while the copy was unread: with no copy there, the edit never landed, and it is told.
    auto held = removed ? held_refusals_on(tx->conn(), table, where, calendar_id, urls, read_at)
                        : std::expected<std::vector<ReadConflict>, std::string>{};
    if (!held) {
      logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, held.error());
      co_return std::vector<ReadConflict>{};
    }
    // Told, such a refusal takes a split's new series waiting on that row along.
    for (const auto& refusal : *held) {
      if (refusal.kind != "event") continue;
      auto tails = caldav::split_tails::settle_on(tx->conn(), {refusal.row_id},
                                                  caldav::push_machine::after_failure(refusal.status));
      if (!tails) {
        logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, tails.error());
        co_return std::vector<ReadConflict>{};
      }
    }
    refusals.insert(refusals.end(), held->begin(), held->end());
    auto kept = removed ? db::execute(tx->conn(), std::string("UPDATE ") + table + " SET out_of_date = 0" + where +
                                                      " AND dirty = 1",
                                      calendar_id, urls, read_at)
                        : removed;
    if (!kept) {
      logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, kept.error().text());
      co_return std::vector<ReadConflict>{};
    }
  }
  // The member may have gone by a move over a copy of its UID in another calendar whose version stands.
  auto relisted = storage::relist_holders_of_departed_uids_on(tx->conn(), calendar_id, dropped_uids);
  if (!relisted) {
    logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, relisted.error());
    co_return std::vector<ReadConflict>{};
  }
  auto committed = tx->commit();
  if (!committed) {
    logging::warn(kOutOfDateLog, "[Sync] collection={} 사라진 낡은 사본 정리 실패: {}", calendar_id, committed.error().text());
    co_return std::vector<ReadConflict>{};
  }
  logging::info(kOutOfDateLog, "[Sync] collection={} 낡은 사본 {}건이 서버에 없음 — 다른 클라이언트의 삭제로 반영", calendar_id,
                gone.size());
  co_return refusals;
}

asio::awaitable<std::vector<ReadConflict>> judge_out_of_date_edits(db::pool::PoolHandle pool, std::string calendar_id,
                                                                   std::string base_url,
                                                                   const StagedMap& staged) {
  std::vector<ReadConflict> conflicts;
  if (staged.empty()) co_return conflicts;
  auto edits = co_await held_edits(pool, calendar_id);
  if (!edits) {
    logging::warn(kOutOfDateLog, "[Sync] collection={} 낡은 사본 위 편집 조회 실패: {}", calendar_id, edits.error());
    co_return conflicts;
  }
  std::map<std::string, const std::pair<const std::string, StagedResource>*> by_key;
  for (const auto& entry : staged) by_key.emplace(caldav::client::decoded_path(entry.first), &entry);
  for (const auto& edit : *edits) {
    const auto found = by_key.find(caldav::client::decoded_path(edit.href));
    if (found == by_key.end()) continue;
    const auto& [href, resource] = *found->second;
    // Judged only on a copy the pull's reader takes whole, and only with the ETag to stand on.
    const bool readable = edit.event ? !resource.events.empty() && !resource.unreadable_events
                                     : !resource.todos.empty() && !resource.unreadable_todos;
    if (!readable || !resource.etag) continue;
    const std::string copy = caldav::ical::part_of_uid(resource.raw, edit.uid);
    const auto kind = caldav::push_machine::TextKind::calendar;
    const CopyPlace place{calendar_id, href, base_url};
    if (caldav::push_machine::compared_lines(copy, kind) == caldav::push_machine::compared_lines(edit.text, kind)) {
      caldav::errors::ServerCopy ours{*resource.etag, resource.raw};
      auto landed = co_await take_clean(pool, edit, place, std::move(ours));
      if (!landed) logging::warn(kOutOfDateLog, "[Sync] collection={} 낡은 사본 판정(우리 글) 저장 실패 id={}: {}", calendar_id, edit.id, landed.error());
      else logging::info(kOutOfDateLog, "[Sync] collection={} 낡은 사본이 우리 글 — clean id={} etag={}", calendar_id, edit.id, *resource.etag);
      continue;
    }
    if (edit.refused != 412) {
      // A refusal for good of the edit, held while the copy was unread: the copy is not the edit, so the refusal
      // stands and is told; the row keeps the user's text, never sent again until the user's next change.
      auto told = co_await tell_held_refusal(pool, edit);
      if (told) conflicts.push_back({edit.id, edit.event ? "event" : "todo", edit.refused});
      continue;
    }
    const caldav::unanswered_put::Key key =
        edit.event ? caldav::unanswered_put::Key{caldav::unanswered_put::Rows::event_series, calendar_id, edit.uid}
                   : caldav::unanswered_put::Key{caldav::unanswered_put::Rows::todo, edit.id, ""};
    auto sent = co_await caldav::unanswered_put::kept(pool, key);
    if (part_is_one_of(copy, edit.uid, sent)) {
      // An earlier text of ours whose answer never came: the edit's own push goes over it, as after any 412. Of a
      // resource several items share, the item's own part decides: another client may have changed another's since.
      logging::info(kOutOfDateLog, "[Sync] collection={} 낡은 사본이 답 없던 우리 앞선 글 — push 에 맡김 id={}", calendar_id, edit.id);
      continue;
    }
    const bool answered = co_await edit_answered(pool, key, edit);
    // A copy holding every change the edit made over the text it was made on: the edit had landed, its answer lost,
    // and another client changed the item after it; nothing of the user's was lost.
    const auto note = co_await caldav::unanswered_put::answer_note(pool, key, edit.text);
    const bool carried = std::any_of(note.bases.begin(), note.bases.end(), [&](const std::string& base) {
      return caldav::push_machine::carries_edit(copy, edit.text, caldav::ical::part_of_uid(base, edit.uid), kind);
    });
    if (answered || carried) {
      // The edit had landed (answered without its version, or carried by the copy): the copy is another client's
      // change made since.
      caldav::errors::ServerCopy theirs{*resource.etag, resource.raw};
      auto taken = co_await take_clean(pool, edit, place, std::move(theirs));
      if (!taken)
        logging::warn(kOutOfDateLog, "[Sync] collection={} 낡은 사본 판정(반영 뒤 바뀜) 저장 실패 id={}: {}", calendar_id,
                      edit.id, taken.error());
      else
        logging::info(kOutOfDateLog, "[Sync] collection={} 낡은 사본이 반영된 우리 글 뒤의 변경 — clean id={} etag={}",
                      calendar_id, edit.id, *resource.etag);
      continue;
    }
    std::optional<caldav::errors::ServerCopy> theirs = caldav::errors::ServerCopy{*resource.etag, resource.raw};
    std::expected<bool, std::string> taken = false;
    if (edit.event) {
      std::vector<storage::RowStamp> stamps{{edit.id, edit.updated_at}};
      taken = co_await take_server_copy_events(pool, std::move(stamps), place, theirs);
    } else {
      taken = co_await take_server_copy_todo(pool, edit.id, edit.updated_at, place, theirs);
    }
    if (!taken) {
      logging::warn(kOutOfDateLog, "[Sync] collection={} 낡은 사본 판정(다른 클라이언트) 저장 실패 id={}: {}", calendar_id, edit.id,
                    taken.error());
    } else if (*taken) {
      logging::info(kOutOfDateLog, "[Sync] collection={} 낡은 사본이 다른 클라이언트의 글 — 서버본 우선 id={} etag={}", calendar_id,
                    edit.id, *resource.etag);
      conflicts.push_back({edit.id, edit.event ? "event" : "todo"});
    }
  }
  co_return conflicts;
}

}  // namespace brimlet::calendar::sync::collection_pull
