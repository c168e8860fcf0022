// Deletions of tombstoned Google contacts: batches of up to 500 names, single deletes for fewer than eleven and as
// the fallback of a refused batch; a row goes locally only once the server confirmed its deletion. A batch
// refused for permission, quota or a disabled service stops the deletions of this pass: the next batches would be
// refused the same way, and single deletes would multiply the requests by 500.
#include <chrono>

#include "contacts/google_sync/batch_rules.h"
#include "contacts/google_sync/push_steps.h"
#include "contacts/provider.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

// Takes the tombstoned rows of one account from selection to removal. A row with no resource name
// is removed locally at once; the others go to the server in batches, and the tail of the batch
// plan one by one. A row that fails keeps its tombstone, so the next pass selects it again. Two
// signals end the phase early: an error, passed up through the helpers, and a true from the batch
// step, which ends it as a success.
struct DeleteItem {
  std::string id, resource_name;
};

// The server goes first and the local row second: if the server call fails, the function returns
// before the local delete and the tombstone survives. With no resource name, or an empty one, only
// the local delete runs.
asio::awaitable<GResult<void>> push_delete_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& id, const std::optional<std::string>& resource_name) {
  if (resource_name && !resource_name->empty()) {
    const std::string name = *resource_name;
    auto remove = [&client, name]() { return client.delete_contact(name); };
    auto done = co_await push_retry(client, "people.deleteContact", remove);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  auto gone = co_await provider::hard_delete_contact(pool, id);
  if (!gone) co_return std::unexpected(GmailError::local(gone.error()));
  logging::info(kPushTarget, "[GContacts] 연락처 삭제 push 완료: id={}", id);
  co_return GResult<void>{};
}

// Runs for rows the server no longer holds, so a failed local delete is logged and skipped, not
// returned. The row's tombstone then sends its name again in a later pass; a batch refused for
// naming it brings the row back here.
asio::awaitable<std::size_t> hard_delete_rows(db::pool::PoolHandle pool, const std::vector<DeleteItem>& rows) {
  std::size_t deleted = 0;
  for (const auto& row : rows) {
    auto gone = co_await provider::hard_delete_contact(pool, row.id);
    if (!gone) {
      logging::warn(kPushTarget, "[GContacts] 삭제 push 후 로컬 삭제 실패 (다음 tick 재시도): id={} {}", row.id, gone.error());
      continue;
    }
    ++deleted;
  }
  co_return deleted;
}

// One row's failure does not hold up the rest: only an expired authorization or a cancellation
// leaves the loop, and rows already handled stay deleted.
asio::awaitable<GResult<void>> push_delete_singles(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                   const std::vector<DeleteItem>& rows) {
  for (const auto& row : rows) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return stopped;
    // The resource name becomes a temporary optional, which lives until this co_await has
    // finished, so the reference parameter stays valid.
    auto done = co_await push_delete_one(pool, client, row.id, row.resource_name);
    if (done) continue;
    if (stops_pass(done.error())) co_return std::unexpected(std::move(done.error()));
    logging::warn(kPushTarget, "[GContacts] 삭제 push 실패 (격리, deleted 유지 → 다음 tick): id={} {}", row.id,
                  done.error().display());
  }
  co_return GResult<void>{};
}

// True: send no more deletions in this pass.
asio::awaitable<GResult<bool>> push_delete_batch(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 std::vector<DeleteItem> items) {
  // Bounds the loop to two rounds: a first refusal that names its culprits leads to one resend,
  // and a refusal of that resend goes to single deletes.
  bool resend = false;
  while (true) {
    std::vector<std::string> names;
    // Keeps the order of `items`, because the refusal names its culprits by their position in this
    // list. Rebuilt each round, as the resend carries fewer items.
    for (const auto& item : items) names.push_back(item.resource_name);
    logging::info(kPushTarget, "[GContacts] people.batchDeleteContacts 요청: {}건{}", items.size(), resend ? " (재전송)" : "");
    const auto started = std::chrono::steady_clock::now();
    auto remove = [&client, names]() { return client.batch_delete_contacts(names); };
    auto done = co_await push_retry(client, "people.batchDeleteContacts", remove);
    const double elapsed = seconds_since(started);
    // Only a confirmation of the whole batch allows the local deletes. Local failures do not
    // change the result, since the server side is done.
    if (done && done->all_deleted) {
      const std::size_t deleted = co_await hard_delete_rows(pool, items);
      logging::info(kPushTarget, "[GContacts] 연락처 삭제 push 완료(people.batchDeleteContacts): 요청 {}건 · 로컬 삭제 {} · 지연 {:.1f}s",
                    items.size(), deleted, elapsed);
      co_return false;
    }
    if (done) {
      // Not read on a resend: nullopt there forces the fallback to single deletes, and so does a
      // body whose indexes cannot be read.
      const auto culprits = resend ? std::nullopt : read_delete_culprits(done->not_found_body, items.size());
      if (!culprits) {
        logging::warn(kPushTarget, "[GContacts] people.batchDeleteContacts 404 전체 거절({}건{}) — 단건 삭제로 폴백: {}",
                      items.size(), resend ? ", 재전송" : ", 원인 index 판독 불가", done->not_found_body);
        auto singles = co_await push_delete_singles(pool, client, items);
        if (!singles) co_return std::unexpected(std::move(singles.error()));
        co_return false;
      }
      // The named items are gone on the server already; the others were refused only for their company.
      std::vector<DeleteItem> missing, remaining;
      std::size_t next = 0;
      // Walks items and culprits side by side, which relies on the culprit indexes being in
      // ascending order. With five items and culprits 1 and 3, items 1 and 3 go to `missing` and
      // 0, 2 and 4 to `remaining`. The items are moved out, so `items` must not be read again
      // before it is reassigned below.
      for (std::size_t i = 0; i < items.size(); ++i) {
        const bool named = next < culprits->size() && (*culprits)[next] == i;
        if (named) ++next;
        (named ? missing : remaining).push_back(std::move(items[i]));
      }
      const std::size_t deleted = co_await hard_delete_rows(pool, missing);
      logging::warn(kPushTarget, "[GContacts] people.batchDeleteContacts 404 — 이미 없는 {}건 로컬 삭제({}), 남은 {}건 일괄 재전송",
                    missing.size(), deleted, remaining.size());
      // Every item was named, so there is nothing left to resend and the next batch may go.
      if (remaining.empty()) co_return false;
      items = std::move(remaining);
      resend = true;
      // A cancellation between the two sends leaves the remaining rows as tombstones; the missing
      // ones are already gone locally.
      auto stopped = check_client_cancel(client);
      if (!stopped) co_return std::unexpected(std::move(stopped.error()));
      continue;
    }
    const GmailError& error = done.error();
    logging::warn(kPushTarget, "[GContacts] people.batchDeleteContacts 실패({}건, 지연 {:.1f}s): {}", items.size(), elapsed,
                  error.display());
    switch (error.kind()) {
      case GmailError::Kind::http:
        // The whole request was refused without a usable culprit, so each item is tried alone and
        // a bad one fails by itself.
        if (error.status() == 400) {
          auto singles = co_await push_delete_singles(pool, client, items);
          if (!singles) co_return std::unexpected(std::move(singles.error()));
          co_return false;
        }
        // A 403 gives true and stops the phase. Another status gives false: this batch's rows keep
        // their tombstones and the next batch is still sent.
        co_return error.status() == 403;
      case GmailError::Kind::rate_limited:
      case GmailError::Kind::service_disabled:
        co_return true;
      // Returned as an error, not as true, so the caller of the phase learns of it.
      case GmailError::Kind::auth:
      case GmailError::Kind::cancelled:
        co_return std::unexpected(error);
      default:
        co_return false;
    }
  }
}

}  // namespace

asio::awaitable<GResult<void>> push_delete_phase(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                 const std::string& account_id) {
  // Leaves out a tombstone with a null url and a push mark: its create may have reached the
  // server, and deleting the row now would lose the only local trace of that person.
  auto rows = co_await select_push_rows(pool,
                                        "SELECT id, url FROM raw_contacts WHERE account_id = ? AND deleted = 1 AND "
                                        "NOT (url IS NULL AND last_push_at IS NOT NULL)",
                                        account_id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<DeleteItem> items;
  for (const auto& row : *rows) {
    if (row.url && !row.url->empty()) {
      items.push_back({row.id, *row.url});
      continue;
    }
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return stopped;
    auto gone = co_await push_delete_one(pool, client, row.id, std::nullopt);  // it never reached the server
    if (gone) continue;
    if (gone.error().kind() == GmailError::Kind::auth) co_return gone;
    logging::warn(kPushTarget, "[GContacts] 삭제 push 실패 (격리, deleted 유지 → 다음 tick): id={} {}", row.id,
                  gone.error().display());
  }
  // Each batch is a half-open range of indexes into `items`, and `tail` is the index where the
  // single deletes begin. Five items are below the minimum of eleven, so all five are deleted
  // singly.
  const BatchPlan plan = plan_create_batches(items.size(), 11, 500);
  for (const auto& [start, stop] : plan.batches) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return stopped;
    // A copy, because the batch step consumes its list while `items` must stay whole for the later
    // ranges and the tail.
    std::vector<DeleteItem> batch(items.begin() + static_cast<std::ptrdiff_t>(start),
                                  items.begin() + static_cast<std::ptrdiff_t>(stop));
    auto done = co_await push_delete_batch(pool, client, std::move(batch));
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Skips the tail as well as the later batches, and still reports success; the unsent rows
    // remain tombstones.
    if (*done) co_return GResult<void>{};
  }
  const std::vector<DeleteItem> rest(items.begin() + static_cast<std::ptrdiff_t>(plan.tail), items.end());
  auto singles = co_await push_delete_singles(pool, client, rest);
  co_return singles;
}

}  // namespace brimlet::contacts::google_sync
