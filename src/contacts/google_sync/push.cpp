// The push phase: deletions, recovery of creates whose answer was lost, the comparison of the rows it linked,
// creations (batched from seven on), then edits; one failure is confined to its contact or batch, and only
// `auth` and `cancelled` end the pass.
#include <fmt/ranges.h>

#include <algorithm>

#include "contacts/google_sync/push_steps.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/page_guard.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {

using nlohmann::json;

asio::awaitable<GResult<std::vector<PushRow>>> select_push_rows(db::pool::PoolHandle pool, std::string sql,
                                                                std::string account_id) {
  auto read = [&](db::Connection& c) -> db::DbResult<std::vector<PushRow>> {
    // The callers' texts are fixed and read on every pass: the connection keeps their statements.
    auto stmt = c.prepare(db::Cached{sql});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    std::vector<PushRow> rows;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_optional_text(1)});
    }
    return rows;
  };
  auto done = co_await people_on_connection(std::move(pool), read);
  co_return done;
}

// ---- Recovery of creates whose answer was lost ----

namespace {

constexpr std::size_t kTagListingPages = 100;

// Every server person's tag: local id -> the resource names that carry it, in listing order.
asio::awaitable<GResult<std::map<std::string, std::vector<std::string>>>> list_tags(const GooglePeopleClient& client) {
  std::map<std::string, std::vector<std::string>> tagged;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("people.connections.list(clientData)", kTagListingPages);
  while (true) {
    auto list = [&client, page_token]() { return client.list_connections_client_data(page_token); };
    auto page = co_await push_retry(client, "people.connections.list(clientData)", list);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->is_object() && page->contains("connections") && (*page)["connections"].is_array()) {
      for (const auto& person : (*page)["connections"]) {
        if (!person.is_object() || !person.contains("resourceName") || !person["resourceName"].is_string()) continue;
        const auto meta = person.find("metadata");
        if (meta != person.end() && meta->is_object() && meta->value("deleted", false) == true) continue;
        if (!person.contains("clientData") || !person["clientData"].is_array()) continue;
        for (const auto& entry : person["clientData"]) {
          if (!entry.is_object() || entry.value("key", "") != kTagKey || !entry.contains("value") ||
              !entry["value"].is_string() || entry["value"].get<std::string>().empty()) {
            continue;
          }
          tagged[entry["value"].get<std::string>()].push_back(person["resourceName"].get<std::string>());
          break;
        }
      }
    }
    if (!page->is_object() || !page->contains("nextPageToken") || !(*page)["nextPageToken"].is_string()) break;
    page_token = (*page)["nextPageToken"].get<std::string>();
    auto followed = pages.follow(*page_token);
    if (!followed) co_return std::unexpected(std::move(followed.error()));
  }
  co_return tagged;
}

// One uncertain row whose tag was found, settled in one transaction: it takes the person's identity, and a row
// the pull stored meanwhile for the same person goes; unless that row carries edits of its own, which win: then
// the uncertain row goes, its pending photo moving over when the other row has none (a copy the user deleted is no
// edit that wins: of the two, the user kept this one). A row settled meanwhile by another path is left alone; one
// deleted meanwhile is settled as a tombstone. True when a live row took the person's identity.
db::DbResult<bool> settle_found(db::Connection& c, const std::string& id, const std::string& resource) {
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto commit = [&](bool remapped) -> db::DbResult<bool> {
    auto done = c.exec("COMMIT");
    if (!done) {
      (void)c.exec("ROLLBACK");
      return std::unexpected(done.error());
    }
    return remapped;
  };
  auto fail = [&](db::DbError e) -> db::DbResult<bool> {
    (void)c.exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto still = db::query_int(
      c, db::Cached{"SELECT deleted FROM raw_contacts WHERE id = ? AND url IS NULL AND last_push_at IS NOT NULL"}, id);
  if (!still) return fail(still.error());
  if (!*still) {
    auto undone = c.exec("ROLLBACK");
    if (!undone) return std::unexpected(undone.error());
    return false;
  }
  const bool tombstone = **still != 0;
  auto twins = c.prepare(db::Cached{
      "SELECT id, dirty, deleted, photo_dirty > 0 OR picture_url IS NOT NULL OR EXISTS (SELECT 1 FROM "
      "contact_photos WHERE raw_contact_id = raw_contacts.id) FROM raw_contacts WHERE uid = ? AND id <> ? AND "
      "address_book_id = (SELECT address_book_id FROM raw_contacts WHERE id = ?)"});
  if (!twins) return fail(twins.error());
  twins->bind_all(resource, id, id);
  struct Twin {
    std::string id;
    bool live = false, edited = false, has_photo = false;
  };
  std::vector<Twin> found;
  while (true) {
    auto row = twins->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const bool live = twins->column_int(2) == 0;
    found.push_back({twins->column_text(0), live, live && twins->column_int(1) != 0, twins->column_int(3) != 0});
  }
  (void)twins->reset();
  if (tombstone && std::any_of(found.begin(), found.end(), [](const Twin& t) { return t.live; })) {
    // Deleted while it waited, the pull's copy standing for the person: only the tombstone goes. Without such a
    // copy it takes the person's identity, and the deletion phase removes the person and then the tombstone.
    auto gone = hard_delete_on(c, id);
    if (!gone) return fail(gone.error());
    return commit(false);
  }
  const auto edited = std::find_if(found.begin(), found.end(), [](const Twin& t) { return t.edited; });
  if (!tombstone && edited != found.end()) {
    if (!edited->has_photo) {
      auto moved = db::execute(c, db::Cached{"UPDATE contact_photos SET raw_contact_id = ?1 WHERE raw_contact_id = ?2 AND "
                                             "(SELECT photo_dirty FROM raw_contacts WHERE id = ?2) > 0"},
                               edited->id, id);
      if (!moved) return fail(moved.error());
      if (*moved > 0) {
        auto marked = db::execute(c, db::Cached{"UPDATE raw_contacts SET photo_dirty = 1 WHERE id = ?"}, edited->id);
        if (!marked) return fail(marked.error());
      }
    }
    auto gone = hard_delete_on(c, id);
    if (!gone) return fail(gone.error());
    return commit(false);
  }
  for (const auto& twin : found) {
    auto gone = hard_delete_on(c, twin.id);
    if (!gone) return fail(gone.error());
  }
  auto done = db::execute(c,
                          db::Cached{"UPDATE raw_contacts SET uid = ?1, url = ?1, etag = NULL, last_push_at = NULL, "
                                     "push_status = NULL WHERE id = ?2 AND url IS NULL"},
                          resource, id);
  if (!done) return fail(done.error());
  return commit(!tombstone && *done > 0);
}

}  // namespace

asio::awaitable<GResult<std::vector<RemappedRow>>> resolve_ambiguous_creates(db::pool::PoolHandle pool,
                                                                             const GooglePeopleClient& client,
                                                                             const std::string& account_id) {
  std::vector<RemappedRow> remapped;
  const std::string cutoff = people_now_minus(create_hold_seconds());
  auto read = [&](db::Connection& c) {
    return db::query_texts(c,
                           db::Cached{"SELECT id FROM raw_contacts WHERE account_id = ? AND url IS NULL AND "
                                      "last_push_at IS NOT NULL AND last_push_at < ?"},
                           account_id, cutoff);
  };
  auto due = co_await people_on_connection(pool, read);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (due->empty()) co_return remapped;
  auto tagged = co_await list_tags(client);
  if (!tagged) {
    if (stops_pass(tagged.error())) co_return std::unexpected(std::move(tagged.error()));
    // Whether these were created stays unknown: none is created again, all are looked at after another hold.
    auto renewed = co_await mark_before_create(pool, *due);
    if (!renewed) logging::warn(kPushTarget, "[GContacts] 불확정 보류 시각 재기록 실패 — 다음 tick 재조회: {}", renewed.error().display());
    logging::warn(kPushTarget, "[GContacts] 불확정 생성 확인 조회 실패 — {}건 보류 유지, {}분 뒤 재확인: {}", due->size(),
                  create_hold_minutes(), tagged.error().display());
    co_return remapped;
  }
  std::vector<std::string> unknown;
  for (const auto& id : *due) {
    const auto found = tagged->find(id);
    if (found == tagged->end()) {
      unknown.push_back(id);
      continue;
    }
    const std::string& resource = found->second.front();
    if (found->second.size() > 1) {
      logging::warn(kPushTarget, "[GContacts] 같은 태그의 서버 연락처 {}건 — 첫 번째 사용 id={} resources={}", found->second.size(),
                    id, fmt::join(found->second, ","));
    }
    auto settle = [&](db::Connection& c) { return settle_found(c, id, resource); };
    auto settled = co_await people_on_connection(pool, settle);
    if (!settled) {
      logging::warn(kPushTarget, "[GContacts] 생성 결과 복구 실패 — 다음 tick 재시도: id={} {}", id, settled.error().display());
      continue;
    }
    logging::info(kPushTarget, "[GContacts] 생성 결과 복구: 태그로 서버 연락처 연결 id={} resource={}", id, resource);
    if (!*settled) continue;
    // The generation the comparison guards its write with: an edit saved after this read is pushed.
    auto generation = co_await storage::get_contact_updated_at(pool, id);
    if (!generation) {
      logging::warn(kPushTarget, "[GContacts] 되매핑 세대 읽기 실패 — 일괄 비교 생략(종전 수정 push): id={} {}", id, generation.error());
    }
    remapped.push_back({id, resource, generation ? *generation : std::nullopt});
  }
  if (!unknown.empty()) {
    logging::info(kPushTarget, "[GContacts] 생성 결과 복구: 서버에 없음 {}건 — 다시 생성", unknown.size());
    auto cleared = co_await storage::clear_gmail_create_unknown(pool, std::move(unknown));
    if (!cleared) co_return std::unexpected(GmailError::local(cleared.error()));
  }
  co_return remapped;
}


asio::awaitable<GResult<void>> push_dirty(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                          std::string account_id, std::string) {
  auto deleted = co_await push_delete_phase(pool, client, account_id);
  if (!deleted) co_return deleted;
  auto remapped = co_await resolve_ambiguous_creates(pool, client, account_id);
  if (!remapped) co_return std::unexpected(std::move(remapped.error()));
  auto settled = co_await settle_remapped_unchanged(pool, client, *remapped);
  if (!settled) co_return settled;
  auto updates = co_await push_create_phase(pool, client, account_id);
  if (!updates) co_return std::unexpected(std::move(updates.error()));
  PendingSearchNames names;
  for (const auto& row : *updates) {
    auto stopped = check_client_cancel(client);
    if (!stopped) {
      co_await names.flush(pool);
      co_return stopped;
    }
    auto done = co_await push_upsert_one(pool, client, account_id, row.id, row.url, names);
    if (names.due()) co_await names.flush(pool);
    if (done) continue;
    if (done.error().kind() == GmailError::Kind::auth) {
      co_await names.flush(pool);
      co_return std::unexpected(std::move(done.error()));
    }
    logging::warn(kPushTarget, "[GContacts] 쓰기 push 실패 (격리, dirty 유지 → 다음 tick): id={} {}", row.id,
                  done.error().display());
  }
  co_await names.flush(pool);
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
