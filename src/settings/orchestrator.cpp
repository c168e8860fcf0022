/*
 * Keeps the settings table and the server's settings document in step for the main account. A pull
 * applies the server's document, stores its ETag and opens the bootstrap gate; until that gate is
 * open no push sends anything, and opening it sweeps up the changes that waited. Pushes run as
 * detached tasks that fold into one running loop, and each pass builds a document from the unsent
 * rows, sends it, and clears the marks of what was accepted. One lock keeps applying and building
 * apart. Account checks are repeated around waits because a logout can happen during any of them.
 */
#include "settings/orchestrator.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "rt/task.h"
#include "settings/events.h"
#include "settings/main_account.h"

namespace brimlet::settings::orchestrator {
namespace {

using Json = nlohmann::json;
using error::IpcError;
using sync_client::SettingsPushOutcome;
constexpr std::string_view kOrchTarget = "brimlet_desktop_lib::settings::orchestrator";
// Compared with an error's message in run_pull to tell a token that is not there yet from a real
// failure, so it must match the text the transport reports.
constexpr std::string_view kTokenNotFound = "error.rework.token_not_found";

IpcError orch_db_error(const db::DbError& e) { return IpcError::from_database_failure(e.message); }

}  // namespace

// The gate gives run_pull a cooldown of one second. It does not cover do_pull, which the conflict
// path calls directly.
SettingsSyncOrchestrator::SettingsSyncOrchestrator(db::pool::PoolHandle pool,
                                                   std::shared_ptr<sync_client::SettingsSyncTransport> transport,
                                                   std::optional<platform::AppHandle> app,
                                                   asio::any_io_executor executor, rt::Clock& clock)
    : pool_(std::move(pool)),
      transport_(std::move(transport)),
      app_(std::move(app)),
      executor_(std::move(executor)),
      pull_gate_(clock, std::chrono::seconds(1)) {}

// A failed connection or query also answers false, so callers skip their work as if the account
// were gone.
asio::awaitable<bool> SettingsSyncOrchestrator::account_exists(const std::string& account_id) {
  auto conn = co_await pool_->acquire();
  if (!conn) co_return false;
  auto found = db::query_texts(conn->get(), "SELECT id FROM accounts WHERE id = ?", account_id);
  co_return found && !found->empty();
}

// Lenient: when the main account cannot be read or none is marked, the answer is true.
// push_identity_ok asks the same question strictly before anything is sent.
asio::awaitable<bool> SettingsSyncOrchestrator::is_sync_account(const std::string& account_id) {
  auto main = co_await current_main(pool_);
  if (!main || !*main) co_return true;
  co_return **main == account_id;
}

// The throttled way to pull. A skip for a missing account, a sub account or the throttle returns
// success too, so success does not prove that a pull took place. The account checks come before
// the gate, so a skipped account does not use up the cooldown.
asio::awaitable<SettingsResult<void>> SettingsSyncOrchestrator::run_pull(std::string account_id) {
  const bool exists = co_await account_exists(account_id);
  if (!exists) {
    logging::debug(kOrchTarget, "[settings::orchestrator] run_pull: 계정 {} 부재 — skip (logout race)", account_id);
    co_return SettingsResult<void>{};
  }
  const bool ours = co_await is_sync_account(account_id);
  if (!ours) {
    logging::debug(kOrchTarget, "[settings::orchestrator] run_pull: account={} 은 서브 — settings sync skip (main-only)",
                   account_id);
    co_return SettingsResult<void>{};
  }
  if (!pull_gate_.try_begin()) {
    logging::debug(kOrchTarget, "[settings::orchestrator] run_pull: throttle — skip (in-flight 또는 cooldown 미경과)");
    co_return SettingsResult<void>{};
  }
  logging::debug(kOrchTarget, "[settings::orchestrator] run_pull: account={}", account_id);
  auto pulled = co_await do_pull(account_id);
  // Must follow every successful try_begin, on failure as well, or the gate would go on seeing a
  // pull in flight.
  pull_gate_.finish(pulled.has_value());
  if (!pulled) {
    SettingsRepo repo(pool_);
    const bool open = co_await repo.is_bootstrapped();
    // Before the first successful pull a missing token is part of a normal start and is logged
    // quietly. Once the gate has been opened the same message is worth a warning.
    if (pulled.error().message == kTokenNotFound && !open) {
      logging::debug(kOrchTarget, "[settings::orchestrator] run_pull: rework 토큰 미준비 — pull 보류(토큰 등록 후 재시도): {}",
                     pulled.error().message);
    } else {
      logging::warn(kOrchTarget, "[settings::orchestrator] run_pull 실패: {}", pulled.error().message);
    }
  }
  co_return pulled;
}

// Holds the document lock for the whole exchange, request included, so no push body is built from
// a half-applied document. Code called from here must not wait for build_push_body; the bootstrap
// sweep at the end only queues a task, which gets the lock later.
asio::awaitable<SettingsResult<void>> SettingsSyncOrchestrator::do_pull(std::string account_id, bool conditional) {
  auto guard = co_await doc_lock_.lock();
  // Repeated although run_pull has checked, because the wait for the lock may have been long and
  // the conflict path arrives here without that check.
  const bool exists = co_await account_exists(account_id);
  if (!exists) co_return SettingsResult<void>{};
  const bool ours = co_await is_sync_account(account_id);
  if (!ours) co_return SettingsResult<void>{};
  auto pulled = co_await transport_->pull(account_id, conditional);
  if (!pulled) co_return std::unexpected(pulled.error());
  // The account may have gone or lost its main mark while the request was out.
  const bool still_exists = co_await account_exists(account_id);
  if (!still_exists) co_return SettingsResult<void>{};
  const bool still_ours = co_await is_sync_account(account_id);
  if (!still_ours) co_return SettingsResult<void>{};
  // An empty answer means the server's document has not changed. It still counts as a successful
  // pull, so it too may open the gate.
  if (!*pulled) {
    logging::debug(kOrchTarget, "[settings::orchestrator] do_pull: 304 — DB 변경 없음");
    co_await wake_pending_push_on_bootstrap(account_id);
    co_return SettingsResult<void>{};
  }
  SettingsRepo repo(pool_);
  const auto& result = **pulled;
  // Applying comes before saving the ETag. The other way round, a failed apply would leave a tag
  // for a document that was never stored, and later conditional pulls would answer "not modified".
  auto applied = co_await sync_adapter::apply_server_document(repo, result.body);
  if (!applied) co_return std::unexpected(applied.error());
  if (result.etag) {
    auto saved = co_await sync_client::save_etag(repo, *result.etag);
    if (!saved) co_return std::unexpected(saved.error());
    logging::debug(kOrchTarget, "[settings::sync_client] apply 성공 — etag 저장 (len={})", result.etag->size());
  }
  co_await wake_pending_push_on_bootstrap(account_id);
  if (app_) {
    // One event for the whole document, with scope "*" and a null key, instead of one for each
    // row.
    auto sent = emit_settings_changed_checked(*app_, "*", std::nullopt, SettingsOp::upsert);
    if (!sent) logging::warn(kOrchTarget, "[settings::orchestrator] do_pull: emit 실패 — UI invalidate 안 됨: {}", sent.error());
  }
  logging::info(kOrchTarget, "[settings::orchestrator] do_pull: server → DB 적용 완료 (version={})", result.body.version);
  co_return SettingsResult<void>{};
}

// Does nothing once the gate is open. The retry goes through run_pull and so obeys its throttle; a
// failure is logged quietly here because run_pull has already reported it.
asio::awaitable<void> SettingsSyncOrchestrator::recover_gate_if_closed(std::string account_id) {
  SettingsRepo repo(pool_);
  const bool open = co_await repo.is_bootstrapped();
  if (open) co_return;
  auto pulled = co_await run_pull(account_id);
  if (!pulled)
    logging::debug(kOrchTarget, "[settings::orchestrator] 게이트 복구 pull 실패 account={}: {}", account_id,
                   pulled.error().message);
}

// Answers true only when this call took the gate from closed to open, so the sweep for waiting
// changes runs on that transition and not after every pull. A failed write answers false, which
// leaves the sweep to a later pull.
asio::awaitable<bool> SettingsSyncOrchestrator::mark_bootstrapped() {
  SettingsRepo repo(pool_);
  const bool was_open = co_await repo.is_bootstrapped();
  auto written = co_await repo.set_with_sync_state("meta", "settings_bootstrapped", Json(true), false);
  if (!written) {
    logging::warn(kOrchTarget, "[settings::orchestrator] mark_bootstrapped 기록 실패 (다음 pull 에서 재시도): {}",
                  written.error().message);
    co_return false;
  }
  co_return !was_open;
}

asio::awaitable<void> SettingsSyncOrchestrator::wake_pending_push_on_bootstrap(std::string account_id) {
  const bool opened = co_await mark_bootstrapped();
  if (!opened) co_return;
  logging::info(kOrchTarget, "[settings::orchestrator] 부트스트랩 게이트 열림 (첫 pull 성공) — 보류 push sweep account={}",
                account_id);
  co_await sweep_pending_push(std::move(account_id), "bootstrap-open");
}

// Returns at once; the push runs on the executor. The object must be owned by a shared_ptr,
// because shared_from_this throws otherwise.
void SettingsSyncOrchestrator::queue_push(std::string account_id) {
  logging::debug(kOrchTarget, "[settings::orchestrator] queue_push 호출: account={}", account_id);
  rt::spawn_detached(executor_, push_task(shared_from_this(), std::move(account_id)), "settings push");
}

// Takes the shared pointer by value so that the coroutine's own frame keeps the orchestrator alive
// until the push ends.
asio::awaitable<void> SettingsSyncOrchestrator::push_task(std::shared_ptr<SettingsSyncOrchestrator> self,
                                                          std::string account_id) {
  const bool exists = co_await self->account_exists(account_id);
  if (!exists) {
    logging::debug(kOrchTarget, "[settings::orchestrator] queue_push: 계정 {} 부재 — skip (logout race)", account_id);
    co_return;
  }
  const bool ours = co_await self->is_sync_account(account_id);
  if (!ours) {
    logging::debug(kOrchTarget, "[settings::orchestrator] queue_push: account={} 은 서브 — settings sync skip (main-only)",
                   account_id);
    co_return;
  }
  // Only one task runs the loop. A later arrival leaves a flag and ends; that flag makes the
  // running task go round again, so several requests during one pass need no task of their own.
  if (!self->push_state_.arrive()) {
    logging::debug(kOrchTarget, "[settings::orchestrator] queue_push: 이미 push 진행 중 — pending_recheck=true 설정");
    co_return;
  }
  while (true) {
    auto pass = co_await self->run_push_with_conflict_retry(account_id);
    // An error does not cause another round by itself. The rows keep their marks and go out with
    // whichever push comes next.
    if (!pass)
      logging::error(kOrchTarget, "[settings::orchestrator] push 실패: {} (detail={})", pass.error().message,
                     pass.error().detail.value_or(""));
    if (!self->push_state_.pass_ends()) co_return;
    logging::debug(kOrchTarget, "[settings::orchestrator] queue_push: pending 감지 — 한 번 더 push");
    const bool still = co_await self->account_exists(account_id);
    if (!still) {
      // Leaving here skips the usual end of the loop, so the state is cleared by hand; otherwise
      // later requests would still find a push running and only leave their flag.
      self->push_state_.reset();
      co_return;
    }
  }
}

// The lock is held just for reading the rows and is released on return, before the document goes
// over the network. A row edited after that is handled by the comparison in cleanup_after_push.
asio::awaitable<SettingsResult<sync_adapter::BuildResult>> SettingsSyncOrchestrator::build_push_body() {
  auto guard = co_await doc_lock_.lock();
  SettingsRepo repo(pool_);
  co_return co_await sync_adapter::build_server_document(repo);
}

// The last check before a PUT. Unlike is_sync_account, a failed lookup or an unmarked main account
// answers false: the push is dropped and the rows keep their marks. The label only tells the first
// try from the retry in the log.
asio::awaitable<bool> SettingsSyncOrchestrator::push_identity_ok(const std::string& account_id, std::string_view label) {
  const bool exists = co_await account_exists(account_id);
  if (!exists) {
    logging::debug(kOrchTarget, "[settings::orchestrator] {} PUT 직전 계정 {} 부재 — PUT 생략 (logout race)", label,
                   account_id);
    co_return false;
  }
  auto main = co_await current_main(pool_);
  if (main && *main && **main == account_id) co_return true;
  logging::debug(kOrchTarget, "[settings::orchestrator] {} PUT 직전 account={} 이 main 으로 확인되지 않음 — PUT 생략", label,
                 account_id);
  co_return false;
}

// Call this only after the server accepted exactly this build. Failures are logged and not
// returned; every early exit leaves before the commit, and rows that stay marked are simply sent
// again.
asio::awaitable<void> SettingsSyncOrchestrator::cleanup_after_push(const sync_adapter::BuildResult& build) {
  if (!build.has_work()) co_return;
  // Both clean-ups in one transaction; each row only while it still holds what was sent, so an edit made after
  // the build keeps its mark (and a revived tombstone its row) for the next push.
  auto tx = co_await db::pool::begin_immediate(pool_);
  if (!tx) {
    logging::warn(kOrchTarget, "[settings::orchestrator] pushed dirty cleanup 실패 (무시): {}",
                  orch_db_error(tx.error()).message);
    co_return;
  }
  auto& conn = tx->conn();
  for (const auto& [scope, key] : build.tombstones) {
    auto done = db::execute(conn, "DELETE FROM settings WHERE scope = ? AND key = ? AND deleted = 1", scope, key);
    if (!done) {
      logging::warn(kOrchTarget, "[settings::orchestrator] tombstone cleanup 실패 (무시): {}",
                    orch_db_error(done.error()).message);
      co_return;
    }
  }
  for (const auto& row : build.pushed) {
    std::string text;
    try {
      // The text must equal the stored column character for character for the UPDATE below to find
      // its row. dump throws on strings that are not valid UTF-8, hence the catch.
      text = row.value.dump();
    } catch (const Json::exception& e) {
      logging::warn(kOrchTarget, "[settings::orchestrator] pushed dirty cleanup 실패 (무시): {}",
                    IpcError::from_serialization_failure(e.what()).message);
      co_return;
    }
    // If "dark" was sent and the user chose "light" during the request, the value no longer
    // matches, no row is updated and "light" stays dirty for the next push.
    auto done = db::execute(conn,
                            "UPDATE settings SET dirty = 0, updated_at = datetime('now') WHERE scope = ? AND key = ? "
                            "AND value = ? AND dirty = 1 AND deleted = 0",
                            row.scope, row.key, text);
    if (!done) {
      logging::warn(kOrchTarget, "[settings::orchestrator] pushed dirty cleanup 실패 (무시): {}",
                    orch_db_error(done.error()).message);
      co_return;
    }
  }
  if (auto committed = tx->commit(); !committed) {
    logging::warn(kOrchTarget, "[settings::orchestrator] pushed dirty cleanup 실패 (무시): {}",
                  orch_db_error(committed.error()).message);
    co_return;
  }
  if (!build.tombstones.empty())
    logging::debug(kOrchTarget, "[settings::orchestrator] tombstone cleanup: {} 행 정리", build.tombstones.size());
  if (!build.pushed.empty())
    logging::debug(kOrchTarget, "[settings::orchestrator] pushed dirty cleanup: {} 행 dirty=0 전환", build.pushed.size());
}

// One pass: build, send, and on a version conflict pull, rebuild and send once more. Errors from
// building, pulling after a conflict or the transport are returned. A closed gate, nothing to
// send, a lost identity and a refusal by the server all end as success, because they are already
// logged and the rows keep their marks.
asio::awaitable<SettingsResult<void>> SettingsSyncOrchestrator::run_push_with_conflict_retry(std::string account_id) {
  logging::info(kOrchTarget, "[settings::orchestrator] push: account={}", account_id);
  SettingsRepo repo(pool_);
  const bool open = co_await repo.is_bootstrapped();
  if (!open) {
    auto count = co_await repo.pending_push_count();
    // A sign-in's first pull waits for the backend registration, and the discovery's changes come before it: the
    // ordinary order of a first start, held here and sent once the pull opens the gate.
    logging::info(kOrchTarget,
                  "[settings::orchestrator] push: 첫 pull 미완료(부트스트랩 게이트 닫힘) — PUT 생략 (account={} 보류 "
                  "dirty={}건). 빈 문서로 서버를 덮는 사고 방지 — 첫 pull 성공 시 자동 재개",
                  account_id, count ? std::to_string(*count) : std::string("조회실패"));
    co_return SettingsResult<void>{};
  }
  auto first = co_await build_push_body();
  if (!first) co_return std::unexpected(first.error());
  if (!first->has_work()) {
    logging::debug(kOrchTarget, "[settings::orchestrator] push: 보낼 dirty 키·tombstone 없음 — PUT 생략 (account={})",
                   account_id);
    co_return SettingsResult<void>{};
  }
  const bool first_ok = co_await push_identity_ok(account_id, "1차");
  if (!first_ok) co_return SettingsResult<void>{};
  sync_client::ServerSettingsDoc first_doc{first->body};
  auto sent = co_await transport_->push(account_id, std::move(first_doc));
  if (!sent) co_return std::unexpected(sent.error());
  // Not passed on as an error, since the transport itself worked. Cleanup is skipped, so the same
  // rows are built into the next push.
  if (sent->kind == SettingsPushOutcome::Kind::failed) {
    logging::warn(kOrchTarget, "[settings::orchestrator] push 1차 실패 (dirty 유지): {}", sent->text);
    co_return SettingsResult<void>{};
  }
  if (sent->kind == SettingsPushOutcome::Kind::pushed) {
    logging::info(kOrchTarget, "[settings::orchestrator] push 1차 성공");
    // The account may have been removed while the request was out; its rows are then left
    // untouched.
    const bool still = co_await account_exists(account_id);
    if (!still) {
      logging::debug(kOrchTarget, "[settings::orchestrator] push 후 계정 {} 부재 — cleanup skip", account_id);
      co_return SettingsResult<void>{};
    }
    co_await cleanup_after_push(*first);
    // Runs after the cleanup and through the throttle, so it may be skipped without a sign. Its
    // failure does not undo the push, which the server has already taken.
    auto pulled = co_await run_pull(account_id);
    if (!pulled)
      logging::warn(kOrchTarget, "[settings::orchestrator] push 후 자동 pull 실패 (dirty 는 이미 cleanup 됨): {}",
                    pulled.error().message);
    co_return SettingsResult<void>{};
  }
  logging::warn(kOrchTarget, "[settings::orchestrator] push 412 → pull → 재push 1회");
  // Our own accepted PUT may have raised the server's version while the ETag we hold is already the new one: a
  // conditional GET would answer 304 and every later push would be refused again.
  auto pulled = co_await do_pull(account_id, false);
  if (!pulled) {
    logging::warn(kOrchTarget, "[settings::orchestrator] 412 후 pull 실패: {}", pulled.error().message);
    co_return std::unexpected(pulled.error());
  }
  // The first body is out of date now: the pull may have changed rows, and the user may have
  // edited more. Building again reads the table as it stands, and that can leave nothing to send.
  auto second = co_await build_push_body();
  if (!second) co_return std::unexpected(second.error());
  if (!second->has_work()) {
    logging::debug(kOrchTarget, "[settings::orchestrator] push 재시도: 재build 결과 보낼 것 없음 — PUT 생략");
    co_return SettingsResult<void>{};
  }
  const bool second_ok = co_await push_identity_ok(account_id, "412 재시도");
  if (!second_ok) co_return SettingsResult<void>{};
  sync_client::ServerSettingsDoc second_doc{second->body};
  auto again = co_await transport_->push(account_id, std::move(second_doc));
  if (!again) co_return std::unexpected(again.error());
  // There is no third try in this pass. After a second conflict or a failure the rows stay dirty
  // and wait for another push.
  switch (again->kind) {
    case SettingsPushOutcome::Kind::failed:
      logging::warn(kOrchTarget, "[settings::orchestrator] push 재시도 실패: {}", again->text);
      break;
    case SettingsPushOutcome::Kind::conflict:
      logging::warn(kOrchTarget, "[settings::orchestrator] push 재시도 412 — dirty 유지 + 종료");
      break;
    case SettingsPushOutcome::Kind::pushed: {
      logging::info(kOrchTarget, "[settings::orchestrator] push 재시도 성공");
      const bool still = co_await account_exists(account_id);
      if (still) {
        // Clears by the second build, not the first, because only the second was accepted. No pull
        // follows on this path; the one before the retry has just run.
        co_await cleanup_after_push(*second);
      } else {
        logging::debug(kOrchTarget, "[settings::orchestrator] retry push 후 계정 {} 부재 — cleanup skip", account_id);
      }
      break;
    }
  }
  co_return SettingsResult<void>{};
}

// Queues a push only if unsent rows exist. The pending check looks at the whole table and not at
// the account, whose id is just handed on; push_task checks the account itself. A failed query
// skips this sweep and changes nothing.
asio::awaitable<void> SettingsSyncOrchestrator::sweep_pending_push(std::string account_id, std::string context) {
  SettingsRepo repo(pool_);
  auto pending = co_await repo.has_pending_push();
  if (!pending) {
    logging::warn(kOrchTarget, "[settings::orchestrator] sweep: dirty 조회 실패 context={} — 이번 회차 skip: {}", context,
                  pending.error().message);
    co_return;
  }
  if (*pending) {
    logging::info(kOrchTarget, "[settings::orchestrator] sweep: pending dirty 감지 — push 시도 context={} account={}",
                  context, account_id);
    queue_push(std::move(account_id));
    co_return;
  }
  logging::debug(kOrchTarget, "[settings::orchestrator] sweep: pending dirty 없음 — skip context={}", context);
}

// The pool and the orchestrator are taken by value so that both outlive the wait for the lookup.
// It queues without asking whether anything is pending; an empty build ends the push later.
asio::awaitable<void> queue_push_for_main(db::pool::PoolHandle pool, std::shared_ptr<SettingsSyncOrchestrator> orch,
                                          std::string context) {
  auto main = co_await current_main(pool);
  if (!main) {
    logging::warn(kOrchTarget, "[settings::orchestrator] queue_push_for_main: main 조회 실패 context={} — push skip: {}",
                  context, main.error().message);
    co_return;
  }
  if (!*main) {
    logging::debug(kOrchTarget, "[settings::orchestrator] queue_push_for_main: main 계정 없음 context={} — skip", context);
    co_return;
  }
  logging::info(kOrchTarget, "[settings::orchestrator] queue_push_for_main: context={} account={}", context, **main);
  orch->queue_push(**main);
}

// Differs from queue_push_for_main in looking for unsent rows first, so a call with nothing
// pending starts no task.
asio::awaitable<void> sweep_for_main(db::pool::PoolHandle pool, std::shared_ptr<SettingsSyncOrchestrator> orch,
                                     std::string context) {
  auto main = co_await current_main(pool);
  if (!main) {
    logging::warn(kOrchTarget, "[settings::orchestrator] sweep_for_main: main 조회 실패 context={} — sweep skip: {}",
                  context, main.error().message);
    co_return;
  }
  if (!*main) {
    logging::debug(kOrchTarget, "[settings::orchestrator] sweep_for_main: main 계정 없음 context={} — skip", context);
    co_return;
  }
  co_await orch->sweep_pending_push(**main, std::move(context));
}

}  // namespace brimlet::settings::orchestrator
