// Creations of new Google contacts. A create is the one write whose outcome can be lost, so every body carries
// the contact's id as a tag and every row is marked uncertain before its request leaves; a definite outcome
// settles the mark, anything else leaves it for the recovery by tag. A batch answer is written row by row only
// once every position is known to answer its own request: a guess would link a contact to another's person.
#include <fmt/ranges.h>

#include <chrono>

#include "contacts/categories.h"
#include "contacts/google_sync/batch_rules.h"
#include "contacts/google_sync/push_steps.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/write_outcome.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

using nlohmann::json;
constexpr std::string_view kMyContacts = "contactGroups/myContacts";
constexpr std::uint64_t kCreateBatchMin = 7;
constexpr std::uint64_t kCreateBatchMax = 200;

struct PreparedCreate {
  std::string id;
  std::optional<std::string> updated_at;
  json base_body;
  std::optional<json> memberships;

  json body() const {
    json out = base_body;
    if (out.is_object() && memberships) out["memberships"] = *memberships;
    return out;
  }
  std::size_t label_count() const { return memberships ? memberships->size() - 1 : 0; }
};

enum class CreateFailure { Rejected400, Auth, Denied, NotAccepted, Ambiguous };

std::string_view failure_name(CreateFailure f) {
  switch (f) {
    case CreateFailure::Rejected400: return "Rejected400";
    case CreateFailure::Auth: return "Auth";
    case CreateFailure::Denied: return "Denied";
    case CreateFailure::NotAccepted: return "NotAccepted";
    case CreateFailure::Ambiguous: return "Ambiguous";
  }
  return "Ambiguous";
}

json membership(std::string_view group) {
  return json{{"contactGroupMembership", {{"contactGroupResourceName", group}}}};
}

// The labels of the row's categories that the cache resolves, the account's own contacts group first; none
// when no user label resolves.
asio::awaitable<GResult<std::optional<json>>> build_memberships(db::pool::PoolHandle pool, const std::string& account_id,
                                                                const std::string& id,
                                                                const std::optional<std::string>& categories_text) {
  const auto names = categories::split_categories(categories_text);
  if (names.empty()) co_return std::optional<json>{};
  auto labels = co_await storage::list_contact_groups_by_account(pool, account_id);
  if (!labels) co_return std::unexpected(GmailError::local(labels.error()));
  std::vector<std::string> groups, unresolved;
  for (const auto& name : names) {
    const auto found = resolve_names_to_groups({name}, *labels);
    if (found.empty()) unresolved.push_back(name);
    for (const auto& group : found) {
      if (group != kMyContacts && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
  }
  if (groups.empty()) {
    logging::warn(kPushTarget, "[GContacts] 생성 라벨 부착 생략 — 시드 이름을 캐시에서 해석 못함: id={} names={}", id,
                  fmt::join(names, ","));
    co_return std::optional<json>{};
  }
  if (!unresolved.empty()) {
    logging::warn(kPushTarget, "[GContacts] 생성 라벨 일부 부착 생략 — 시드 이름 일부를 캐시에서 해석 못함: id={} unresolved={}", id,
                  fmt::join(unresolved, ","));
  }
  json list = json::array({membership(kMyContacts)});
  for (const auto& group : groups) list.push_back(membership(group));
  co_return std::optional<json>{std::move(list)};
}

asio::awaitable<GResult<PreparedCreate>> prepare_create(db::pool::PoolHandle pool, const std::string& account_id,
                                                        const std::string& id, bool labels) {
  auto generation = co_await storage::get_contact_updated_at(pool, id);
  if (!generation) co_return std::unexpected(GmailError::local(generation.error()));
  auto detail = co_await provider::get_contact_detail(pool, id);
  if (!detail) co_return std::unexpected(GmailError::local(detail.error()));
  PreparedCreate out;
  out.id = id;
  out.updated_at = *generation;
  out.base_body = gmail::contacts::map::to_person(detail->to_field_inputs(), detail->display_name);
  if (out.base_body.is_object()) {
    out.base_body["clientData"] = json::array({json{{"key", kTagKey}, {"value", id}}});
  }
  if (labels) {
    auto memberships = co_await build_memberships(pool, account_id, id, detail->categories);
    if (!memberships) co_return std::unexpected(std::move(memberships.error()));
    out.memberships = std::move(*memberships);
  }
  co_return out;
}

asio::awaitable<GResult<void>> clear_marks(db::pool::PoolHandle pool, std::vector<std::string> ids) {
  auto done = co_await storage::clear_gmail_create_unknown(std::move(pool), std::move(ids));
  if (!done) co_return std::unexpected(GmailError::local(done.error()));
  co_return GResult<void>{};
}

CreateFailure judge_create_failure(const GmailError& error) {
  using Kind = GmailError::Kind;
  if (gmail::write_may_have_landed(error)) return CreateFailure::Ambiguous;
  switch (error.kind()) {
    case Kind::http: {
      const auto status = error.status();
      if (status == 400) return CreateFailure::Rejected400;
      if (status == 403) return CreateFailure::Denied;
      return CreateFailure::NotAccepted;
    }
    case Kind::transport: return CreateFailure::NotAccepted;
    case Kind::parse: return CreateFailure::Ambiguous;
    case Kind::gone: return CreateFailure::Rejected400;
    case Kind::auth: return CreateFailure::Auth;
    case Kind::service_disabled: return CreateFailure::Denied;
    case Kind::local:
    case Kind::rate_limited:
    case Kind::not_found:
    case Kind::cancelled: return CreateFailure::NotAccepted;
  }
  return CreateFailure::Ambiguous;
}

// A failed request: every definite verdict returns the rows to the pending creates; a lost one keeps the marks
// for the recovery.
asio::awaitable<CreateFailure> settle_create_failure(const std::vector<std::string>& ids, std::size_t count,
                                                     db::pool::PoolHandle pool, const GmailError& error) {
  const CreateFailure verdict = judge_create_failure(error);
  if (verdict == CreateFailure::Ambiguous) {
    logging::warn(kPushTarget, "[GContacts] 생성 결과 불확정 — {}건 {}분 보류 후 식별 태그로 확인: {}", count,
                  create_hold_minutes(), error.display());
    co_return verdict;
  }
  auto cleared = co_await clear_marks(pool, ids);
  if (!cleared) {
    logging::warn(kPushTarget, "[GContacts] 불확정 표시 해제 실패 — 보류 후 확인 조회로 수렴: {}", cleared.error().display());
  }
  co_return verdict;
}

// The row takes the person's identity; the etag only when no edit was saved meanwhile, so that such an edit is
// pushed as an update next. `dirty` stays until the pull brings the echo.
asio::awaitable<GResult<std::string>> apply_created(db::pool::PoolHandle pool, const std::string& id, const json& person,
                                                    const std::optional<std::string>& updated_at) {
  // An answer that names no person the server is known to hold leaves the mark: the recovery looks for the tag.
  auto checked = gmail::contacts::client::check_written_person(person, std::nullopt);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string resource = person["resourceName"].get<std::string>();
  const std::optional<std::string> etag = person["etag"].get<std::string>();
  auto write = [&](db::Connection& c) {
    return db::execute(c,
                       db::Cached{"UPDATE raw_contacts SET uid = ?, url = ?, etag = CASE WHEN updated_at IS ? THEN ? "
                                  "ELSE etag END WHERE id = ?"},
                       resource, resource, updated_at, etag, id);
  };
  auto written = co_await people_on_connection(pool, write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto reflected = co_await reflect_response(pool, id, person, updated_at);
  if (!reflected) co_return std::unexpected(std::move(reflected.error()));
  std::vector<std::string> one{id};
  auto cleared = co_await clear_marks(pool, std::move(one));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return resource;
}

asio::awaitable<GResult<json>> create_call(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                           const std::string& id, json body) {
  const std::vector<std::string> one{id};
  auto marked = co_await mark_before_create(pool, one);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  auto create = [&client, body = std::move(body)]() { return client.create_contact(body); };
  auto answer = co_await push_retry(client, "people.createContact", create);
  co_return answer;
}

// One create; a labelled one the server refuses is sent once more without its labels, and `labels_refused` says so.
asio::awaitable<GResult<void>> push_create_one_tracked(const std::string& account_id, const std::string& id,
                                                       db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                       bool labels, bool& labels_refused) {
  auto prepared = co_await prepare_create(pool, account_id, id, labels);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const bool labelled = prepared->memberships.has_value();
  json first_body = labelled ? prepared->body() : prepared->base_body;
  auto answer = co_await create_call(pool, client, id, std::move(first_body));
  bool labels_kept = labelled;
  if (!answer && labelled &&
      ((answer.error().kind() == GmailError::Kind::http && answer.error().status() == 400) ||
       answer.error().kind() == GmailError::Kind::gone)) {
    logging::warn(kPushTarget, "[GContacts] 라벨 포함 생성 거절 — 라벨 없이 재생성: id={} 원인={}", id, answer.error().display());
    labels_refused = true;
    labels_kept = false;
    json bare = prepared->base_body;
    auto again = co_await create_call(pool, client, id, std::move(bare));
    answer = std::move(again);
  }
  if (!answer) {
    const std::vector<std::string> one{id};
    const CreateFailure verdict = co_await settle_create_failure(one, 1, pool, answer.error());
    (void)verdict;
    co_return std::unexpected(std::move(answer.error()));
  }
  auto applied = co_await apply_created(pool, id, *answer, prepared->updated_at);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  logging::info(kPushTarget, "[GContacts] 연락처 생성 push 완료: id={} → {} (라벨 {}개)", id, *applied,
                labels_kept ? prepared->label_count() : 0);
  co_return GResult<void>{};
}

asio::awaitable<GResult<void>> push_create_singles(const std::string& account_id, const std::vector<std::string>& ids,
                                                   db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                   bool labels) {
  for (const auto& id : ids) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return stopped;
    bool refused = false;
    auto done = co_await push_create_one_tracked(account_id, id, pool, client, labels, refused);
    if (labels && refused) {
      labels = false;
      logging::warn(kPushTarget, "[GContacts] 단건 폴백 중 라벨 거절 — 이 청크의 남은 생성은 라벨 없이 보낸다: id={}", id);
    }
    if (done) continue;
    if (stops_pass(done.error())) co_return done;
    logging::warn(kPushTarget, "[GContacts] 단건 생성 폴백 실패 (격리, dirty 유지 → 다음 tick): id={} {}", id,
                  done.error().display());
  }
  co_return GResult<void>{};
}

struct BatchCounts {
  std::size_t created = 0, rejected = 0, held = 0;
};

// Writes each item's verdict to its row once the answer as a whole was matched to the request. The ids of
// refused items that carried labels, to be sent again without them.
asio::awaitable<std::vector<std::string>> apply_batch_items(db::pool::PoolHandle pool,
                                                            const std::vector<PreparedCreate>& items,
                                                            const json& created, const CreateAnswerCheck& check,
                                                            BatchCounts& counts) {
  std::vector<std::string> without_labels;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PreparedCreate& item = items[i];
    const json& answer = created[i];
    const BatchItemOutcome outcome = classify_batch_item(answer);
    const std::string status = answer.is_object() && answer.contains("status") ? answer["status"].dump() : "null";
    if (!check.verified[i]) {
      logging::warn(kPushTarget, "[GContacts] 일괄 생성 항목 위치 미검증(비교 키 없음·중복) — {}분 보류 후 식별 태그 확인: id={}",
                    create_hold_minutes(), item.id);
      ++counts.held;
      continue;
    }
    using Kind = BatchItemOutcome::Kind;
    if (outcome.kind == Kind::Created) {
      auto applied = co_await apply_created(pool, item.id, *outcome.person, item.updated_at);
      if (!applied) {
        logging::warn(kPushTarget, "[GContacts] 일괄 생성 반영 실패 (보류 → 태그 확인): id={} {}", item.id, applied.error().display());
        ++counts.held;
        continue;
      }
      logging::debug(kPushTarget, "[GContacts] 연락처 생성 push 완료(일괄): id={} → {} (라벨 {}개)", item.id, *applied,
                     item.label_count());
      ++counts.created;
      continue;
    }
    if (outcome.kind == Kind::Unknown || check.mixed) {
      logging::warn(kPushTarget, "[GContacts] 일괄 생성 항목 결과 불확정 — {}분 보류: id={} status={}", create_hold_minutes(), item.id,
                    status);
      ++counts.held;
      continue;
    }
    std::vector<std::string> one{item.id};
    auto cleared = co_await clear_marks(pool, std::move(one));
    if (!cleared) {
      logging::warn(kPushTarget, "[GContacts] 불확정 표시 해제 실패 — 보류 후 확인 조회로 수렴: id={} {}", item.id,
                    cleared.error().display());
    }
    logging::warn(kPushTarget, "[GContacts] 일괄 생성 항목 거절({}): id={} status={}", outcome_name(outcome.kind), item.id, status);
    ++counts.rejected;
    if (outcome.kind == Kind::Rejected && item.memberships) without_labels.push_back(item.id);
  }
  co_return without_labels;
}

// True: send no more creates in this pass.
asio::awaitable<GResult<bool>> push_create_batch(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id, const std::vector<std::string>& ids) {
  std::vector<PreparedCreate> items;
  for (const auto& id : ids) {
    auto prepared = co_await prepare_create(pool, account_id, id, true);
    if (!prepared) {
      logging::warn(kPushTarget, "[GContacts] 생성 준비 실패 (격리, 다음 tick): id={} {}", id, prepared.error().display());
      continue;
    }
    items.push_back(std::move(*prepared));
  }
  if (items.empty()) co_return false;
  std::vector<std::string> prepared_ids;
  std::vector<json> bodies;
  for (const auto& item : items) {
    prepared_ids.push_back(item.id);
    bodies.push_back(item.body());
  }
  auto marked = co_await mark_before_create(pool, prepared_ids);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  logging::info(kPushTarget, "[GContacts] people.batchCreateContacts 요청: {}건", items.size());
  const auto started = std::chrono::steady_clock::now();
  auto create = [&client, bodies]() { return client.batch_create_contacts(bodies); };
  auto answer = co_await push_retry(client, "people.batchCreateContacts", create);
  const double elapsed = seconds_since(started);
  if (!answer) {
    const GmailError& error = answer.error();
    const CreateFailure verdict = co_await settle_create_failure(prepared_ids, items.size(), pool, error);
    logging::warn(kPushTarget, "[GContacts] people.batchCreateContacts 실패({}, {}건, 지연 {:.1f}s): {}", failure_name(verdict),
                  items.size(), elapsed, error.display());
    if (verdict == CreateFailure::Rejected400) {
      auto singles = co_await push_create_singles(account_id, prepared_ids, pool, client, true);
      if (!singles) co_return std::unexpected(std::move(singles.error()));
      co_return false;
    }
    if (verdict == CreateFailure::Auth) co_return std::unexpected(error);
    if (verdict == CreateFailure::Denied) co_return true;
    if (verdict == CreateFailure::NotAccepted && error.kind() == GmailError::Kind::rate_limited) co_return true;
    if (verdict == CreateFailure::NotAccepted && error.kind() == GmailError::Kind::cancelled) co_return std::unexpected(error);
    co_return false;
  }
  const CreateAnswerCheck check = check_create_answer(bodies, *answer);
  if (check.held) {
    logging::warn(kPushTarget, "[GContacts] batchCreateContacts 응답 대조 실패(요청 {}건, 응답 {}건) — 청크 전체 {}분 보류",
                  items.size(), answer->size(), create_hold_minutes());
    co_return false;
  }
  if (check.mixed) {
    std::size_t refused = 0;
    for (const auto& item : *answer) refused += batch_item_code(item) != 0 ? 1 : 0;
    logging::warn(kPushTarget, "[GContacts] batchCreateContacts 비-OK 항목에 불확정·거절이 섞임 — 비-OK {}건 전부 {}분 보류", refused,
                  create_hold_minutes());
  }
  BatchCounts counts;
  const auto without_labels = co_await apply_batch_items(pool, items, *answer, check, counts);
  logging::info(kPushTarget,
                "[GContacts] 연락처 생성 push 완료(people.batchCreateContacts): 요청 {}건 · 생성 {} · 거절 {} · 보류 {} · 지연 {:.1f}s",
                items.size(), counts.created, counts.rejected, counts.held, elapsed);
  if (without_labels.empty()) co_return false;
  auto singles = co_await push_create_singles(account_id, without_labels, pool, client, false);
  if (!singles) co_return std::unexpected(std::move(singles.error()));
  co_return false;
}

}  // namespace

asio::awaitable<GResult<void>> mark_before_create(db::pool::PoolHandle pool, const std::vector<std::string>& ids) {
  const std::string now = people_now();
  auto mark = [&](db::Connection& c) -> db::DbResult<void> {
    if (auto begun = c.exec("BEGIN"); !begun) return std::unexpected(begun.error());
    for (const auto& id : ids) {
      auto done = db::execute(c,
                              db::Cached{"UPDATE raw_contacts SET last_push_at = ?, push_status = 'gmail_create_unknown' "
                                         "WHERE id = ? AND url IS NULL"},
                              now, id);
      if (!done) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(done.error());
      }
    }
    auto committed = c.exec("COMMIT");
    if (!committed) (void)c.exec("ROLLBACK");
    return committed;
  };
  auto done = co_await people_on_connection(std::move(pool), mark);
  co_return done;
}

asio::awaitable<GResult<void>> push_create_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id, bool labels) {
  bool refused = false;
  auto done = co_await push_create_one_tracked(account_id, id, pool, client, labels, refused);
  co_return done;
}

asio::awaitable<GResult<std::vector<PushRow>>> push_create_phase(db::pool::PoolHandle pool,
                                                                 const GooglePeopleClient& client,
                                                                 const std::string& account_id) {
  auto rows = co_await select_push_rows(pool,
                                        "SELECT id, url FROM raw_contacts WHERE account_id = ? AND dirty = 1 AND "
                                        "deleted = 0 AND etag IS NULL AND NOT (url IS NULL AND last_push_at IS NOT NULL)",
                                        account_id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<PushRow> updates;
  std::vector<std::string> creates;
  for (auto& row : *rows) {
    if (row.url && !row.url->empty()) {
      updates.push_back(std::move(row));
    } else {
      creates.push_back(std::move(row.id));
    }
  }
  const BatchPlan plan = plan_create_batches(creates.size(), kCreateBatchMin, kCreateBatchMax);
  for (const auto& [start, stop] : plan.batches) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    const std::vector<std::string> ids(creates.begin() + static_cast<std::ptrdiff_t>(start),
                                       creates.begin() + static_cast<std::ptrdiff_t>(stop));
    auto done = co_await push_create_batch(pool, client, account_id, ids);
    if (!done) {
      if (stops_pass(done.error())) co_return std::unexpected(std::move(done.error()));
      logging::warn(kPushTarget, "[GContacts] 일괄 생성 청크 실패 (격리, 다음 tick): {}", done.error().display());
      continue;
    }
    if (*done) co_return updates;
  }
  for (std::size_t i = plan.tail; i < creates.size(); ++i) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    auto done = co_await push_create_one(pool, client, account_id, creates[i], true);
    if (done) continue;
    if (done.error().kind() == GmailError::Kind::auth) co_return std::unexpected(std::move(done.error()));
    logging::warn(kPushTarget, "[GContacts] 쓰기 push 실패 (격리, dirty 유지 → 다음 tick): id={} {}", creates[i],
                  done.error().display());
  }
  co_return updates;
}

}  // namespace brimlet::contacts::google_sync
