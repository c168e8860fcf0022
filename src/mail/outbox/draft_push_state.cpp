/*
 * Decides when a draft may be pushed automatically and tracks the pushes that run. An automatic
 * candidate passes the throttle in the process-wide book, then the size estimate, then the check
 * that its attachment files exist. reported_push wraps the push itself with an in-flight count and
 * the events for the windows. The exit path reads that same count through the installed seams and
 * can wait for it to reach zero. The book lives in memory only, so its throttle starts empty with
 * each process.
 */
#include "mail/outbox/draft_push_state.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app_exit/seams.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/op_queue/runner.h"
#include "mail/storage/attachment_list.h"
#include "rt/blocking.h"

namespace brimlet::mail::outbox {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
constexpr std::string_view kEvent = "draft-push";
}  // namespace

void DraftPushBook::record_push(const std::string& message_id) {
  const auto now = clock().now();
  std::lock_guard lock(last_mutex_);
  last_push_[message_id] = now;
}

// No value means that no push was recorded in this process, or that the record was forgotten.
std::optional<rt::Clock::time_point> DraftPushBook::last_push(const std::string& message_id) const {
  std::lock_guard lock(last_mutex_);
  auto found = last_push_.find(message_id);
  if (found == last_push_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> DraftPushBook::due_for_auto_push(const std::vector<std::string>& ids) const {
  // Read before the lock is taken, so another thread can record a push stamped slightly later than
  // this.
  const auto now = clock().now();
  std::vector<std::string> out;
  std::lock_guard lock(last_mutex_);
  // Elapsed time is cut to whole seconds before the comparison: 29.9 s counts as 29 and is held
  // back, 30.0 s is due.
  for (const auto& id : ids) {
    auto found = last_push_.find(id);
    // A push stamped later than now (clock skew between readers) counts as too recent.
    if (found == last_push_.end() ||
        (found->second <= now &&
         std::chrono::duration_cast<std::chrono::seconds>(now - found->second) >= kAutoPushInterval)) {
      out.push_back(id);
    } else {
      logging::debug(kTarget, "[draft-push] 최소 주기 내 — sweep 건너뜀 msg={}", id);
    }
  }
  return out;
}

// The two locks are taken one after the other, never together, so no lock order has to be kept.
// Another thread may briefly see the push time gone and the mark still set.
void DraftPushBook::forget(const std::string& message_id) {
  {
    std::lock_guard lock(last_mutex_);
    last_push_.erase(message_id);
  }
  clear_auto_push_pending(message_id);
}

// Of several concurrent callers exactly one gets true and should schedule the push. The id must be
// cleared later, or each following call keeps answering false.
bool DraftPushBook::mark_auto_push_pending(const std::string& message_id) {
  std::lock_guard lock(pending_mutex_);
  return pending_.insert(message_id).second;
}

void DraftPushBook::clear_auto_push_pending(const std::string& message_id) {
  std::lock_guard lock(pending_mutex_);
  pending_.erase(message_id);
}

bool DraftPushBook::auto_push_pending(const std::string& message_id) const {
  std::lock_guard lock(pending_mutex_);
  return pending_.contains(message_id);
}

DraftPushBook& draft_push_book() {
  static auto* book = new DraftPushBook();
  return *book;
}

// These shorthands act on the process-wide book, not on one a caller has built for itself.
void record_draft_push(const std::string& message_id) { draft_push_book().record_push(message_id); }
void forget_draft_push(const std::string& message_id) { draft_push_book().forget(message_id); }
void clear_auto_push_pending(const std::string& message_id) { draft_push_book().clear_auto_push_pending(message_id); }
std::uint64_t draft_push_in_flight() { return draft_push_book().in_flight(); }

asio::awaitable<bool> wait_draft_push_idle(std::chrono::milliseconds limit) {
  auto& book = draft_push_book();
  auto& clock = book.clock();
  // The deadline is fixed once, so the polling sleeps can't extend it.
  const auto deadline = clock.now() + limit;
  while (true) {
    // The count is tested before the deadline, so a zero limit still answers true when nothing
    // runs. The sleep isn't shortened near the end: a 50 ms limit is checked at about 0, 20, 40
    // and 60 ms, and gives up at 60.
    if (book.in_flight() == 0) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await clock.sleep_for(kIdlePoll);
  }
}

asio::awaitable<std::expected<std::int64_t, std::string>> draft_mime_size_estimate(db::pool::PoolHandle pool,
                                                                                  std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // LENGTH counts characters in text but bytes in a blob, hence the casts: "가" counts as 3 in
  // UTF-8, not 1. SUM over no rows is NULL and would turn the whole addition into NULL, so each
  // sum falls back to 0.
  auto value = db::query_int(
      conn->get(),
      "SELECT (SELECT COALESCE(SUM(LENGTH(CAST(COALESCE(html, '') AS BLOB)) + LENGTH(CAST(COALESCE(text, '') AS "
      "BLOB))), 0) FROM message_bodies WHERE message_id = ?1) + (SELECT COALESCE(SUM(COALESCE(size, 0)), 0) FROM "
      "attachments WHERE message_id = ?1)",
      message_id);
  if (!value) co_return std::unexpected(value.error().text());
  co_return value->value_or(0);
}

asio::awaitable<bool> draft_under_auto_push_limit(db::pool::PoolHandle pool, std::string message_id) {
  auto estimate = co_await draft_mime_size_estimate(std::move(pool), message_id);
  if (!estimate) {
    logging::warn(kTarget, "[draft-push] 크기 추정 실패 — 자동 업로드 허용 msg={}: {}", message_id, estimate.error());
    co_return true;
  }
  // The limit itself is already too large: 20,971,519 bytes pass, 20,971,520 do not.
  co_return *estimate < kAutoPushSizeLimit;
}

asio::awaitable<std::vector<MissingAttachment>> draft_missing_attachments(db::pool::PoolHandle pool,
                                                                          std::string message_id) {
  auto rows = co_await storage::list_attachments(std::move(pool), message_id);
  std::vector<MissingAttachment> missing;
  // A failed listing looks to the caller like "nothing missing", so it doesn't hold the push back.
  if (!rows) {
    logging::warn(kTarget, "[draft-push] 첨부 조회 실패 — 원본 확인 생략 msg={}: {}", message_id, rows.error());
    co_return missing;
  }
  for (const auto& row : *rows) {
    if (row.is_inline) continue;
    // Stays false for a row without a local path, which is therefore reported as missing.
    bool present = false;
    if (row.local_path) {
      // Named before the await (GCC 12 destroys a lambda temporary of the awaiting expression twice).
      auto exists = [path = *row.local_path]() {
        // With an error code, exists reports trouble such as a denied directory through ec instead
        // of throwing; that too counts as not present.
        std::error_code ec;
        const bool found = std::filesystem::exists(path, ec);
        return found && !ec;
      };
      // The disk check runs off the coroutine's thread because it may block. An exception from it
      // marks this one file missing and the loop goes on.
      try {
        const bool found = co_await rt::spawn_blocking(std::move(exists));
        present = found;
      } catch (const std::exception&) {
        present = false;
      }
    }
    if (!present) missing.push_back(MissingAttachment{row.filename.value_or("(이름 없음)"), row.local_path});
  }
  co_return missing;
}

asio::awaitable<std::vector<std::string>> filter_auto_pushable_drafts(db::pool::PoolHandle pool,
                                                                      std::vector<std::string> ids) {
  // The cheapest gate comes first: the throttle needs only memory, the size a query, the
  // attachments a query plus disk access. Ids dropped early never cost the later steps.
  auto due = draft_push_book().due_for_auto_push(ids);
  std::vector<std::string> out;
  for (auto& id : due) {
    const bool small = co_await draft_under_auto_push_limit(pool, id);
    if (!small) {
      logging::debug(kTarget, "[draft-push] {}MB 이상 — sweep 자동 업로드 제외 msg={}", kAutoPushSizeLimit / 1048576, id);
      continue;
    }
    auto missing = co_await draft_missing_attachments(pool, id);
    if (!missing.empty()) {
      logging::debug(kTarget, "[draft-push] 첨부 원본 없음 — sweep 자동 업로드 제외 msg={}", id);
      continue;
    }
    out.push_back(std::move(id));
  }
  co_return out;
}

namespace {

// Without an application handle the event is dropped, not queued.
void send(const nlohmann::ordered_json& payload) {
  auto app = op_queue::queue_app_handle();
  if (!app) return;
  (void)app->emit_all(kEvent, payload);
}

nlohmann::ordered_json base(const std::string& account_id, const std::string& message_id, std::string_view phase) {
  nlohmann::ordered_json payload;
  payload["account_id"] = account_id;
  payload["message_id"] = message_id;
  payload["phase"] = phase;
  return payload;
}

}  // namespace

void emit_draft_push(const std::string& account_id, const std::string& message_id, std::optional<bool> ok) {
  // This tests whether an outcome is present, not its value: false yields "finished" with
  // ok=false, and only an empty optional yields "started".
  auto payload = base(account_id, message_id, ok ? "finished" : "started");
  if (ok) payload["ok"] = *ok;
  send(payload);
}

void emit_draft_push_skipped(const std::string& account_id, const std::string& message_id,
                             const std::vector<MissingAttachment>& missing) {
  auto payload = base(account_id, message_id, "skipped");
  payload["reason"] = "attachment_missing";
  auto list = nlohmann::ordered_json::array();
  for (const auto& entry : missing) {
    nlohmann::ordered_json item;
    item["filename"] = entry.filename;
    // A default-constructed JSON value is null, so the key is present even when the path is
    // unknown.
    item["local_path"] = entry.local_path ? nlohmann::ordered_json(*entry.local_path) : nlohmann::ordered_json();
    list.push_back(std::move(item));
  }
  payload["missing"] = std::move(list);
  send(payload);
}

// The push is an asio awaitable, which does not begin until awaited, so "started" goes out before
// any of its work.
asio::awaitable<std::expected<void, std::string>> reported_push(std::string account_id, std::string message_id,
                                                                asio::awaitable<std::expected<void, std::string>> push) {
  // Declared first so that it outlives the "finished" event: a waiter that sees the count drop to
  // zero knows this event was already handed over. It also gives the count back if the push
  // throws.
  InFlightGuard in_flight;
  emit_draft_push(account_id, message_id, std::nullopt);
  auto pushed = co_await std::move(push);
  emit_draft_push(account_id, message_id, pushed.has_value());
  co_return pushed;
}

// The lambdas capture nothing and look the book up when called, so installing them does not tie
// the exit path to any state of this moment.
void install_draft_push_exit_seams() {
  auto& seams = app_exit::seams();
  seams.draft_push_in_flight = [] { return draft_push_in_flight(); };
  seams.wait_draft_push_idle = [](std::chrono::milliseconds limit) { return wait_draft_push_idle(limit); };
}

}  // namespace brimlet::mail::outbox
