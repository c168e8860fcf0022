// The push phase: deletions, recovery of creates whose answer was lost, creations (batched from seven on),
// then edits; one failure is confined to its contact or batch, and only `auth` and `cancelled` end the pass.
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "contacts/categories.h"
#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

using nlohmann::json;
constexpr const char* kPushTarget = "brimlet_desktop_lib::contacts::google_sync";
constexpr std::size_t kCreateBatchMax = 200;
constexpr std::size_t kCreateBatchMin = 7;
constexpr std::size_t kDeleteBatchMax = 500;
constexpr std::size_t kDeleteBatchMin = 11;
constexpr std::int64_t kCreateHoldSeconds = 300;
constexpr std::string_view kTagKey = "brimlet.localId";

bool stops_pass(const GmailError& e) {
  return e.kind() == GmailError::Kind::auth || e.kind() == GmailError::Kind::cancelled;
}

template <typename Call>
auto push_retry(const GooglePeopleClient& client, const char* operation, Call call) -> decltype(call()) {
  gmail::retry::RateRetry how{"GContacts", operation, client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

struct PushRow {
  std::string id;
  std::optional<std::string> url;
};

asio::awaitable<GResult<std::vector<PushRow>>> select_rows(db::pool::PoolHandle pool, std::string sql,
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

// ---- Deletions ----

asio::awaitable<GResult<void>> delete_singles(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                              const std::vector<PushRow>& rows) {
  for (const auto& row : rows) {
    auto stopped = client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
    if (!stopped) co_return stopped;
    const std::string url = *row.url;
    auto remove = [&client, url]() { return client.delete_contact(url); };
    auto done = co_await push_retry(client, "people.deleteContact", remove);
    if (!done) {
      if (stops_pass(done.error())) co_return std::unexpected(std::move(done.error()));
      logging::warn(kPushTarget, "[GContacts] 연락처 삭제 push 실패 (격리, 다음 tick): id={} {}", row.id, done.error().display());
      continue;
    }
    auto gone = co_await provider::hard_delete_contact(pool, row.id);
    if (!gone) {
      logging::warn(kPushTarget, "[GContacts] 삭제 후 로컬 정리 실패 id={} {}", row.id, gone.error());
      continue;
    }
    logging::info(kPushTarget, "[GContacts] 연락처 삭제 push 완료: id={}", row.id);
  }
  co_return GResult<void>{};
}

asio::awaitable<GResult<void>> push_delete_phase(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id) {
  auto rows = co_await select_rows(pool,
                                   "SELECT id, url FROM raw_contacts WHERE account_id = ? AND deleted = 1 AND "
                                   "NOT (url IS NULL AND last_push_at IS NOT NULL)",
                                   account_id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<PushRow> remote;
  for (const auto& row : *rows) {
    if (row.url && !row.url->empty()) {
      remote.push_back(row);
      continue;
    }
    auto gone = co_await provider::hard_delete_contact(pool, row.id);  // never reached the server
    if (!gone) logging::warn(kPushTarget, "[GContacts] 미생성 tombstone 정리 실패 id={} {}", row.id, gone.error());
  }
  if (remote.size() < kDeleteBatchMin) {
    auto singles = co_await delete_singles(pool, client, remote);
    co_return singles;
  }
  for (std::size_t start = 0; start < remote.size(); start += kDeleteBatchMax) {
    auto stopped = client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
    if (!stopped) co_return stopped;
    const std::vector<PushRow> chunk(remote.begin() + static_cast<std::ptrdiff_t>(start),
                                     remote.begin() + static_cast<std::ptrdiff_t>(std::min(remote.size(), start + kDeleteBatchMax)));
    std::vector<std::string> names;
    for (const auto& r : chunk) names.push_back(*r.url);
    auto remove = [&client, names]() { return client.batch_delete_contacts(names); };
    auto done = co_await push_retry(client, "people.batchDeleteContacts", remove);
    if (!done) {
      if (stops_pass(done.error())) co_return std::unexpected(std::move(done.error()));
      logging::warn(kPushTarget, "[GContacts] people.batchDeleteContacts 실패 ({}건) — 단건 삭제로 폴백: {}", chunk.size(),
                    done.error().display());
    } else if (done->all_deleted) {
      for (const auto& r : chunk) {
        auto gone = co_await provider::hard_delete_contact(pool, r.id);
        if (!gone) logging::warn(kPushTarget, "[GContacts] 삭제 후 로컬 정리 실패 id={} {}", r.id, gone.error());
      }
      logging::info(kPushTarget, "[GContacts] people.batchDeleteContacts 완료: {}건", chunk.size());
      continue;
    } else {
      logging::warn(kPushTarget, "[GContacts] people.batchDeleteContacts 404 전체 거절({}건) — 단건 삭제로 폴백: {}",
                    chunk.size(), done->not_found_body);
    }
    auto singles = co_await delete_singles(pool, client, chunk);
    if (!singles) co_return singles;
  }
  co_return GResult<void>{};
}

// ---- Creations ----

struct PreparedCreate {
  std::string id;
  std::optional<std::string> token;  // updated_at when prepared
  json body;
};

asio::awaitable<GResult<PreparedCreate>> prepare_create(db::pool::PoolHandle pool, const std::string& account_id,
                                                        const std::string& id) {
  auto detail = co_await provider::get_contact_detail(pool, id);
  if (!detail) co_return std::unexpected(GmailError::local(detail.error()));
  PreparedCreate out;
  out.id = id;
  out.token = detail->updated_at;
  out.body = gmail::contacts::map::to_person(detail->to_field_inputs());
  out.body["clientData"] = json::array({json{{"key", kTagKey}, {"value", id}}});
  const auto names = categories::split_categories(detail->categories);
  if (!names.empty()) {
    auto labels = co_await storage::list_contact_groups_by_account(pool, account_id);
    if (!labels) co_return std::unexpected(GmailError::local(labels.error()));
    json memberships = json::array();
    for (const auto& g : resolve_names_to_groups(names, *labels)) {
      memberships.push_back(json{{"contactGroupMembership", {{"contactGroupResourceName", g}}}});
    }
    if (!memberships.empty()) out.body["memberships"] = std::move(memberships);
  }
  co_return out;
}

// The uncertain-create mark on each row still without a server identity, in one transaction.
asio::awaitable<GResult<void>> mark_uncertain(db::pool::PoolHandle pool, const std::vector<std::string>& ids) {
  const std::string now = people_now();
  auto mark = [&](db::Connection& c) -> db::DbResult<void> {
    if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    for (const auto& id : ids) {
      auto done = db::execute(c, db::Cached{"UPDATE raw_contacts SET last_push_at = ?, push_status = 'gmail_create_unknown' "
                                            "WHERE id = ? AND url IS NULL"},
                              now, id);
      if (!done) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(done.error());
      }
    }
    return c.exec("COMMIT");
  };
  auto done = co_await people_on_connection(std::move(pool), mark);
  co_return done;
}

// The uncertain-create mark goes on before anything is sent: a stop after the server applied the create leaves
// the row for the recovery by its tag, never for a second create.
asio::awaitable<GResult<void>> mark_before_create(db::pool::PoolHandle pool, const std::vector<PreparedCreate>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  auto done = co_await mark_uncertain(std::move(pool), ids);
  co_return done;
}

asio::awaitable<GResult<void>> clear_marks(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto done = co_await storage::clear_gmail_create_unknown(std::move(pool), std::move(ids));
  if (!done) co_return std::unexpected(GmailError::local(done.error()));
  co_return GResult<void>{};
}

// The row takes its resource name; the etag only when no edit was saved meanwhile, so such an edit is pushed as
// an update next. `dirty` stays until the pull brings the echo.
asio::awaitable<GResult<void>> apply_created(db::pool::PoolHandle pool, const std::string& id,
                                             const std::optional<std::string>& token, const json& person) {
  if (!person.is_object() || !person.contains("resourceName") || !person["resourceName"].is_string()) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "created person without resourceName"));
  }
  const std::string resource = person["resourceName"].get<std::string>();
  std::optional<std::string> etag;
  if (person.contains("etag") && person["etag"].is_string()) etag = person["etag"].get<std::string>();
  auto write = [&](db::Connection& c) {
    return db::execute(c,
                       db::Cached{"UPDATE raw_contacts SET uid = ?1, url = ?1, etag = CASE WHEN updated_at IS ?2 THEN ?3 "
                                  "ELSE NULL END, last_push_at = NULL, push_status = NULL WHERE id = ?4"},
                       resource, token, etag, id);
  };
  auto done = co_await people_on_connection(pool, write);
  if (!done) co_return std::unexpected(std::move(done.error()));
  logging::info(kPushTarget, "[GContacts] 연락처 생성 push 완료: id={} resource={}", id, resource);
  co_return GResult<void>{};
}

// A failed create request: definite refusals clear the marks (created again next pass); a lost answer keeps them
// for the recovery. True when creates should stop for this pass.
asio::awaitable<GResult<bool>> settle_create_failure(db::pool::PoolHandle pool, const std::vector<PreparedCreate>& items,
                                                     const GmailError& error) {
  const bool ambiguous = error.kind() == GmailError::Kind::transport ||
                         (error.kind() == GmailError::Kind::http && (error.status() == 0 || error.status() >= 500));
  if (ambiguous) {
    logging::warn(kPushTarget, "[GContacts] 생성 결과 불명({}건) — 보류, 5분 뒤 태그로 복구: {}", items.size(), error.display());
    co_return false;
  }
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  auto cleared = co_await clear_marks(pool, std::move(ids));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  const bool refused = error.kind() == GmailError::Kind::service_disabled ||
                       (error.kind() == GmailError::Kind::http && error.status() == 403) ||
                       error.kind() == GmailError::Kind::rate_limited;
  co_return refused;
}

asio::awaitable<GResult<bool>> push_create_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id) {
  auto prepared = co_await prepare_create(pool, account_id, id);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::vector<PreparedCreate> items{std::move(*prepared)};
  auto marked = co_await mark_before_create(pool, items);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  const json body = items.front().body;
  auto create = [&client, body]() { return client.create_contact(body); };
  auto answer = co_await push_retry(client, "people.createContact", create);
  if (!answer) {
    if (stops_pass(answer.error())) co_return std::unexpected(std::move(answer.error()));
    auto settled = co_await settle_create_failure(pool, items, answer.error());
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    logging::warn(kPushTarget, "[GContacts] 쓰기 push 실패 (격리, dirty 유지 → 다음 tick): id={} {}", id,
                  answer.error().display());
    co_return *settled;
  }
  auto applied = co_await apply_created(pool, id, items.front().token, *answer);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return false;
}

std::int64_t batch_item_code(const json& item) {
  if (!item.is_object()) return -1;
  const auto status = item.find("status");
  if (status == item.end() || !status->is_object()) return 0;
  const auto code = status->find("code");
  if (code == status->end()) return 0;
  if (!code->is_number_integer()) return -1;
  return code->get<std::int64_t>();
}

asio::awaitable<GResult<bool>> push_create_batch(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id, const std::vector<std::string>& ids) {
  std::vector<PreparedCreate> items;
  for (const auto& id : ids) {
    auto prepared = co_await prepare_create(pool, account_id, id);
    if (!prepared) {
      logging::warn(kPushTarget, "[GContacts] 생성 준비 실패 (격리, 다음 tick): id={} {}", id, prepared.error().display());
      continue;
    }
    items.push_back(std::move(*prepared));
  }
  if (items.empty()) co_return false;
  auto marked = co_await mark_before_create(pool, items);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  std::vector<json> bodies;
  for (const auto& item : items) bodies.push_back(item.body);
  logging::info(kPushTarget, "[GContacts] people.batchCreateContacts 요청: {}건", items.size());
  auto create = [&client, bodies]() { return client.batch_create_contacts(bodies); };
  auto answer = co_await push_retry(client, "people.batchCreateContacts", create);
  if (!answer) {
    if (stops_pass(answer.error())) co_return std::unexpected(std::move(answer.error()));
    auto settled = co_await settle_create_failure(pool, items, answer.error());
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    logging::warn(kPushTarget, "[GContacts] people.batchCreateContacts 실패({}건): {}", items.size(), answer.error().display());
    co_return *settled;
  }
  const json* created = nullptr;
  if (answer->is_object() && answer->contains("createdPeople") && (*answer)["createdPeople"].is_array()) {
    created = &(*answer)["createdPeople"];
  }
  if (created == nullptr || created->size() != items.size()) {
    // The answer does not say which item became which person: the marks stay for the recovery by tag.
    logging::warn(kPushTarget, "[GContacts] batchCreateContacts 응답에 createdPeople 배열 없음/불일치 — {}건 보류", items.size());
    co_return false;
  }
  std::size_t made = 0, rejected = 0;
  bool exhausted = false;
  std::vector<std::string> cleared;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& item = (*created)[i];
    const std::int64_t code = batch_item_code(item);
    const json* person = item.is_object() && item.contains("person") && item["person"].is_object() ? &item["person"] : nullptr;
    if (code == 0 && person != nullptr) {
      auto applied = co_await apply_created(pool, items[i].id, items[i].token, *person);
      if (applied) {
        ++made;
        continue;
      }
      logging::warn(kPushTarget, "[GContacts] 생성 응답 반영 실패 id={} {} — 보류", items[i].id, applied.error().display());
      continue;
    }
    exhausted = exhausted || code == 8;
    ++rejected;
    cleared.push_back(items[i].id);
  }
  if (!cleared.empty()) {
    auto done = co_await clear_marks(pool, std::move(cleared));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  logging::info(kPushTarget, "[GContacts] 연락처 생성 push 완료(people.batchCreateContacts): 요청 {}건 · 생성 {} · 거절 {}",
                items.size(), made, rejected);
  co_return exhausted;
}

asio::awaitable<GResult<void>> push_create_phase(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id, std::vector<std::string> creates) {
  std::size_t batched = 0;
  if (creates.size() >= kCreateBatchMin) {
    while (creates.size() - batched >= kCreateBatchMin) {
      const std::size_t n = std::min(kCreateBatchMax, creates.size() - batched);
      const std::vector<std::string> ids(creates.begin() + static_cast<std::ptrdiff_t>(batched),
                                         creates.begin() + static_cast<std::ptrdiff_t>(batched + n));
      batched += n;
      auto stopped = client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
      if (!stopped) co_return stopped;
      auto done = co_await push_create_batch(pool, client, account_id, ids);
      if (!done) {
        if (stops_pass(done.error())) co_return std::unexpected(std::move(done.error()));
        logging::warn(kPushTarget, "[GContacts] 일괄 생성 청크 실패 (격리, 다음 tick): {}", done.error().display());
        continue;
      }
      if (*done) co_return GResult<void>{};
    }
  }
  for (std::size_t i = batched; i < creates.size(); ++i) {
    auto stopped = client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
    if (!stopped) co_return stopped;
    auto done = co_await push_create_one(pool, client, account_id, creates[i]);
    if (!done) {
      if (done.error().kind() == GmailError::Kind::auth) co_return std::unexpected(std::move(done.error()));
      logging::warn(kPushTarget, "[GContacts] 쓰기 push 실패 (격리, dirty 유지 → 다음 tick): id={} {}", creates[i],
                    done.error().display());
      continue;
    }
    if (*done) break;
  }
  co_return GResult<void>{};
}

// ---- Recovery of creates whose answer was lost ----

namespace {

constexpr std::size_t kTagListingPages = 100;

// Every server person's tag: local id -> the resource names that carry it, in listing order.
asio::awaitable<GResult<std::map<std::string, std::vector<std::string>>>> list_tags(const GooglePeopleClient& client) {
  std::map<std::string, std::vector<std::string>> tagged;
  std::optional<std::string> page_token;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kTagListingPages) {
      co_return std::unexpected(GmailError::of(
          GmailError::Kind::parse, fmt::format("connections.list(clientData) 페이지 상한({}) 도달 — 확인 보류", kTagListingPages)));
    }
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
  }
  co_return tagged;
}

// One uncertain row whose tag was found, settled in one transaction: it takes the person's identity, and a row
// the pull stored meanwhile for the same person goes; unless that row carries edits of its own, which win: then
// the uncertain row goes, its pending photo moving over when the other row has none (a copy the user deleted is no
// edit that wins: of the two, the user kept this one). A row settled meanwhile by another path is left alone; one
// deleted meanwhile is settled as a tombstone.
db::DbResult<void> settle_found(db::Connection& c, const std::string& id, const std::string& resource) {
  if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) return begun;
  auto fail = [&](db::DbError e) -> db::DbResult<void> {
    (void)c.exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto still = db::query_int(
      c, db::Cached{"SELECT deleted FROM raw_contacts WHERE id = ? AND url IS NULL AND last_push_at IS NOT NULL"}, id);
  if (!still) return fail(still.error());
  if (!*still) return c.exec("ROLLBACK");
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
    return c.exec("COMMIT");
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
    return c.exec("COMMIT");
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
  return c.exec("COMMIT");
}

}  // namespace

asio::awaitable<GResult<void>> resolve_ambiguous_creates(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                         const std::string& account_id) {
  const std::string cutoff = people_now_minus(kCreateHoldSeconds);
  auto read = [&](db::Connection& c) {
    return db::query_texts(c,
                           db::Cached{"SELECT id FROM raw_contacts WHERE account_id = ? AND url IS NULL AND "
                                      "last_push_at IS NOT NULL AND last_push_at < ?"},
                           account_id, cutoff);
  };
  auto due = co_await people_on_connection(pool, read);
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (due->empty()) co_return GResult<void>{};
  auto tagged = co_await list_tags(client);
  if (!tagged) {
    if (stops_pass(tagged.error())) co_return std::unexpected(std::move(tagged.error()));
    // Whether these were created stays unknown: none is created again, all are looked at after another hold.
    auto renewed = co_await mark_uncertain(pool, *due);
    if (!renewed) logging::warn(kPushTarget, "[GContacts] 불확정 보류 시각 재기록 실패 — 다음 tick 재조회: {}", renewed.error().display());
    logging::warn(kPushTarget, "[GContacts] 불확정 생성 확인 조회 실패 — {}건 보류 유지, {}분 뒤 재확인: {}", due->size(),
                  kCreateHoldSeconds / 60, tagged.error().display());
    co_return GResult<void>{};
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
  }
  if (!unknown.empty()) {
    logging::info(kPushTarget, "[GContacts] 생성 결과 복구: 서버에 없음 {}건 — 다시 생성", unknown.size());
    auto cleared = co_await clear_marks(pool, std::move(unknown));
    if (!cleared) co_return cleared;
  }
  co_return GResult<void>{};
}

// ---- Updates ----

asio::awaitable<GResult<void>> push_upsert_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id,
                                               const std::string& url) {
  auto detail = co_await provider::get_contact_detail(pool, id);
  if (!detail) co_return std::unexpected(GmailError::local(detail.error()));
  const std::optional<std::string> token = detail->updated_at;
  auto get = [&client, url]() { return client.get_contact(url); };
  auto server = co_await push_retry(client, "people.get", get);
  if (!server) co_return std::unexpected(std::move(server.error()));
  json body = gmail::contacts::map::to_person(detail->to_field_inputs());
  gmail::contacts::map::merge_preserved_person_subfields(*server, body);
  if (server->is_object() && server->contains("etag")) body["etag"] = (*server)["etag"];
  auto update = [&client, url, body]() { return client.update_contact(url, body); };
  auto answer = co_await push_retry(client, "people.updateContact", update);
  if (!answer && answer.error().kind() == GmailError::Kind::gone) {
    // Changed on the server between the read and the write: the server copy wins.
    logging::warn(kPushTarget, "[GContacts] etag 충돌 — 서버-wins: id={}", id);
    auto again = co_await push_retry(client, "people.get", get);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto won = co_await force_server_wins(pool, account_id, id, std::move(*again), token);
    co_return won;
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto reflected = co_await reflect_response(pool, id, std::move(*answer), token);
  co_return reflected;
}

}  // namespace

asio::awaitable<GResult<void>> push_dirty(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                          std::string account_id, std::string) {
  auto deleted = co_await push_delete_phase(pool, client, account_id);
  if (!deleted) co_return deleted;
  auto recovered = co_await resolve_ambiguous_creates(pool, client, account_id);
  if (!recovered) co_return recovered;
  auto rows = co_await select_rows(pool,
                                   "SELECT id, url FROM raw_contacts WHERE account_id = ? AND dirty = 1 AND deleted = 0 AND "
                                   "etag IS NULL AND NOT (url IS NULL AND last_push_at IS NOT NULL)",
                                   account_id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::string> creates;
  std::vector<PushRow> updates;
  for (auto& row : *rows) {
    if (row.url && !row.url->empty()) {
      updates.push_back(std::move(row));
    } else {
      creates.push_back(std::move(row.id));
    }
  }
  auto created = co_await push_create_phase(pool, client, account_id, std::move(creates));
  if (!created) co_return created;
  for (const auto& row : updates) {
    auto stopped = client.cancel_token() ? check_cancel(*client.cancel_token()) : GResult<void>{};
    if (!stopped) co_return stopped;
    auto done = co_await push_upsert_one(pool, client, account_id, row.id, *row.url);
    if (done) continue;
    if (done.error().kind() == GmailError::Kind::auth) co_return std::unexpected(std::move(done.error()));
    logging::warn(kPushTarget, "[GContacts] 쓰기 push 실패 (격리, dirty 유지 → 다음 tick): id={} {}", row.id,
                  done.error().display());
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
