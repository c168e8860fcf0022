#pragma once
// One drain pass: the account's queued operations replayed oldest first through an executor, folder group by
// folder group, with leases, the generation check, the rejection and age limits, compensation and the flag pushes.
// Everything that is not specific to a protocol is decided here; the executor only carries operations out.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "logging/log.h"
#include "mail/op_queue/discard.h"
#include "mail/op_queue/drain_rules.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/runner.h"
#include "mail/op_queue/sent_rehome.h"
#include "mail/op_queue/store.h"
#include "mail/storage/folders.h"
#include "rt/cancellation.h"

namespace brimlet::mail::op_queue {

namespace drain_detail {

inline constexpr std::string_view kDrainLogTarget = "brimlet_desktop_lib::mail::op_queue";

std::int64_t unix_now();
std::string optional_number(const std::optional<std::int64_t>& v);

// Counts a rejection; at the limit the operation is undone and dropped, or kept when the undo is incomplete.
template <OpExecutor E>
asio::awaitable<void> apply_rejected(E& exec, db::pool::PoolHandle pool, const KeyedOp& k, std::string text,
                                     BlockedSet& blocked, DrainReport& report) {
  blocked.insert(k.keys.begin(), k.keys.end());
  auto attempts = co_await mark_rejected(pool, k.op.id, text);
  if (!attempts) {
    logging::warn(kDrainLogTarget, "[OpQueue] 거절 기록 실패 id={}: {}", k.op.id, attempts.error());
    co_return;
  }
  if (*attempts < kRejectionLimit) {
    logging::warn(kDrainLogTarget, "[OpQueue] 거절 id={} kind={} attempts={}: {}", k.op.id, op_kind_text(k.op.op_kind),
                  *attempts, text);
    ++report.rejected;
    co_return;
  }
  logging::warn(kDrainLogTarget, "[OpQueue] 거절 상한({}) 도달 — 보상 후 폐기 id={} kind={}: {}", kRejectionLimit, k.op.id,
                op_kind_text(k.op.op_kind), text);
  const bool undone = co_await exec.compensate(pool, k.op);
  if (undone) {
    co_await discard(pool, k.op, k.keys, blocked, report);
    blocked.insert(k.keys.begin(), k.keys.end());
  } else {
    logging::warn(kDrainLogTarget, "[OpQueue] 보상 미완 — 폐기 보류 id={} (다음 drain 이 재시도)", k.op.id);
    ++report.rejected;
  }
}

// An operation past the age limit is never sent again: undone locally and dropped, or held.
template <OpExecutor E>
asio::awaitable<void> age_path(E& exec, db::pool::PoolHandle pool, const KeyedOp& k, BlockedSet& blocked,
                               DrainReport& report) {
  logging::warn(kDrainLogTarget, "[OpQueue] 나이 상한({}일) 초과 — 보상 후 폐기 id={} kind={}", static_cast<int>(kAgeLimitDays),
                k.op.id, op_kind_text(k.op.op_kind));
  auto leased = co_await lease(pool, k.op.id);
  if (!leased || !*leased) {
    skip_op(k.keys, blocked, report);
    co_return;
  }
  const bool undone = co_await exec.compensate(pool, k.op);
  if (undone) {
    co_await discard(pool, k.op, k.keys, blocked, report);
    blocked.insert(k.keys.begin(), k.keys.end());
    co_return;
  }
  logging::warn(kDrainLogTarget, "[OpQueue] 보상 미완 — 다음 drain 까지 폐기 보류 id={}", k.op.id);
  std::string hold(kHoldCompensation);
  auto marked = co_await mark_transport(pool, k.op.id, std::move(hold));
  (void)marked;
  blocked.insert(k.keys.begin(), k.keys.end());
}

// Undo, then drop; a held undo keeps the row with `hold` as its error.
template <OpExecutor E>
asio::awaitable<void> compensate_or_hold(E& exec, db::pool::PoolHandle pool, const KeyedOp& k, std::string_view hold,
                                         BlockedSet& blocked, DrainReport& report) {
  const bool undone = co_await exec.compensate(pool, k.op);
  if (undone) {
    co_await discard(pool, k.op, k.keys, blocked, report);
    // A compensation may have rewritten later rows on the same messages; they wait for a fresh read next pass.
    blocked.insert(k.keys.begin(), k.keys.end());
    co_return;
  }
  std::string hold_text(hold);
  auto marked = co_await mark_transport(pool, k.op.id, std::move(hold_text));
  (void)marked;
  skip_op(k.keys, blocked, report);
}

asio::awaitable<void> append_backoff(db::pool::PoolHandle pool, const PendingOp& op, const std::string& text);

enum class GroupEnd { Next, StopPass };

// Runs the group's runnable operations on its session; `reusable` ends as the session's fate.
template <OpExecutor E>
asio::awaitable<void> run_group(E& exec, db::pool::PoolHandle pool, const std::string& folder_id,
                                const std::optional<std::string>& folder_path, std::vector<const KeyedOp*>& runnable,
                                typename E::Session& session, const rt::CancellationToken& token, BlockedSet& blocked,
                                DrainReport& report, bool& reusable, bool& append_failed) {
  auto skip_rest = [&](std::size_t from) {
    for (std::size_t j = from; j < runnable.size(); ++j) skip_op(runnable[j]->keys, blocked, report);
  };
  for (std::size_t i = 0; i < runnable.size(); ++i) {
    const KeyedOp& k = *runnable[i];
    const PendingOp& op = k.op;
    if (token.is_cancelled()) {
      report.transport_stop = true;
      reusable = true;
      co_return;
    }
    if (is_blocked(k.keys, blocked)) {
      skip_op(k.keys, blocked, report);
      continue;
    }
    auto leased = co_await lease(pool, op.id);
    if (!leased) {
      logging::warn(kDrainLogTarget, "[OpQueue] lease 실패 — op 건너뜀 id={}: {}", op.id, leased.error());
      skip_op(k.keys, blocked, report);
      continue;
    }
    if (!*leased) {
      logging::warn(kDrainLogTarget, "[OpQueue] 다른 drain 이 lease 보유 — op 건너뜀 id={}", op.id);
      skip_op(k.keys, blocked, report);
      continue;
    }
    const auto reported = exec.selected_uid_validity(session);
    const auto verdict = generation_verdict(op, reported);
    if (verdict == GenerationVerdict::Stale || verdict == GenerationVerdict::Legacy) {
      logging::warn(kDrainLogTarget, "[OpQueue] UID 세대 {} — 명령 없이 보상 후 폐기 id={} kind={} stamp={} session={}",
                    verdict_name(verdict), op.id, op_kind_text(op.op_kind), optional_number(op.source_uid_validity),
                    optional_number(reported ? std::optional<std::int64_t>(*reported) : std::nullopt));
      co_await compensate_or_hold(exec, pool, k, kHoldLegacyCompensation, blocked, report);
      continue;
    }
    if (verdict == GenerationVerdict::ServerUnknown) {
      logging::warn(kDrainLogTarget, "[OpQueue] SELECT 가 UIDVALIDITY 를 보고하지 않음 — UID 명령 op 보류 id={}", op.id);
      std::string hold(kHoldServerUnknown);
      auto marked = co_await mark_transport(pool, op.id, std::move(hold));
      (void)marked;
      skip_op(k.keys, blocked, report);
      continue;
    }

    logging::debug(kDrainLogTarget, "[OpQueue] 실행 id={} kind={} attempts={}", op.id, op_kind_text(op.op_kind), op.attempts);
    Outcome outcome = co_await exec.execute(op, pool, session, folder_id);
    switch (outcome.kind) {
      case Outcome::Kind::Done: {
        auto removed = co_await delete_op(pool, op.id);
        (void)removed;
        logging::info(kDrainLogTarget, "[OpQueue] 완료 id={} kind={}", op.id, op_kind_text(op.op_kind));
        ++report.done;
        if (op.op_kind == OpKind::Move || op.op_kind == OpKind::Expunge) report.applied = true;
        if (op.op_kind == OpKind::Move) report.moved = true;
        break;
      }
      case Outcome::Kind::Transport: {
        logging::info(kDrainLogTarget, "[OpQueue] 연결 실패 — drain 종료 id={} kind={}: {}", op.id, op_kind_text(op.op_kind),
                      outcome.text);
        auto marked = co_await mark_transport(pool, op.id, outcome.text);
        (void)marked;
        report.transport_stop = true;
        reusable = false;
        co_return;
      }
      case Outcome::Kind::Rejected:
        co_await apply_rejected(exec, pool, k, outcome.text, blocked, report);
        reusable = false;
        break;
      case Outcome::Kind::Abandon:
        logging::warn(kDrainLogTarget, "[OpQueue] 실행 무의미 — 보상 후 폐기 id={} kind={}: {}", op.id, op_kind_text(op.op_kind),
                      outcome.text);
        co_await compensate_or_hold(exec, pool, k, kHoldCompensation, blocked, report);
        break;
      case Outcome::Kind::AppendTransport:
        co_await append_backoff(pool, op, outcome.text);
        skip_rest(i);
        append_failed = true;
        reusable = false;
        co_return;
      case Outcome::Kind::Deferred: {
        logging::info(kDrainLogTarget, "[OpQueue] 보류 id={} kind={}: {}", op.id, op_kind_text(op.op_kind), outcome.text);
        auto marked = co_await mark_transport(pool, op.id, outcome.text);
        (void)marked;
        skip_op(k.keys, blocked, report);
        break;
      }
    }

    // A move that did not finish may have left the session selected on its target folder.
    const bool needs_reselect = op.op_kind == OpKind::Move && outcome.kind != Outcome::Kind::Done;
    if (!needs_reselect) continue;
    if (i + 1 == runnable.size()) {
      reusable = false;
      co_return;
    }
    if (!folder_path) {
      logging::warn(kDrainLogTarget, "[OpQueue] 출발 폴더 경로 모름 — 그룹 나머지 보존, 세션 폐기 folder={}", folder_id);
      reusable = false;
      skip_rest(i + 1);
      co_return;
    }
    auto reselected = co_await exec.reselect_source(session, pool, folder_id, *folder_path);
    if (reselected) continue;
    reusable = false;
    if (std::holds_alternative<PrepareError::Transport>(reselected.error().v)) {
      logging::info(kDrainLogTarget, "[OpQueue] 출발 폴더 재선택 연결 실패 — drain 종료 folder={}: {}", folder_id,
                    reselected.error().text());
      std::string text = reselected.error().text();
      auto marked = co_await mark_transport(pool, runnable[i + 1]->op.id, std::move(text));
      (void)marked;
      report.transport_stop = true;
      co_return;
    }
    logging::warn(kDrainLogTarget, "[OpQueue] 출발 폴더 재선택 실패 — 그룹 나머지 보존, 세션 폐기 folder={}: {}", folder_id,
                  reselected.error().debug());
    skip_rest(i + 1);
    co_return;
  }
}

}  // namespace drain_detail

template <OpExecutor E>
asio::awaitable<DrainReport> drain_with(E& exec, db::pool::PoolHandle pool, std::string account_id,
                                        rt::CancellationToken token) {
  using namespace drain_detail;
  auto drain_runner = runner(account_id);
  auto drain_guard = co_await drain_runner->drain_lock.lock();
  DrainReport report;
  if (token.is_cancelled()) {
    report.transport_stop = true;
    co_return report;
  }

  auto first_push = co_await exec.flags_sync(pool, account_id, token);
  if (first_push) {
    report.flags = *first_push;
  } else if (first_push.error().kind == Outcome::Kind::Transport) {
    logging::info(kDrainLogTarget, "[OpQueue] 플래그 push 연결 실패 — drain 종료 account={}: {}", account_id,
                  first_push.error().text);
    report.transport_stop = true;
    co_return report;
  } else {
    logging::warn(kDrainLogTarget, "[OpQueue] 플래그 push 실패 account={}: {}", account_id, first_push.error().debug());
  }

  auto rehomed = co_await rehome_waiting_sent_copies(pool, account_id);
  if (!rehomed) logging::warn(kDrainLogTarget, "[OpQueue] 대기 Sent 사본 이관 실패 account={}: {}", account_id, rehomed.error());

  auto listed = co_await list_pending(pool, account_id);
  if (!listed) {
    logging::warn(kDrainLogTarget, "[OpQueue] 큐 조회 실패 account={}: {}", account_id, listed.error());
    co_return report;
  }
  if (listed->empty()) co_return report;
  logging::info(kDrainLogTarget, "[OpQueue] drain 시작 account={} ops={}", account_id, listed->size());

  auto groups = folder_groups(drop_lease_held(with_keys(std::move(*listed)), report));
  BlockedSet blocked;
  bool append_failed = false;
  for (auto& group : groups) {
    if (token.is_cancelled()) {
      report.transport_stop = true;
      break;
    }
    std::vector<const KeyedOp*> runnable;
    for (const auto& k : group.ops) {
      if (is_blocked(k.keys, blocked) || (append_failed && k.op.op_kind == OpKind::AppendSent)) {
        skip_op(k.keys, blocked, report);
      } else if (k.op.age_days > kAgeLimitDays) {
        co_await age_path(exec, pool, k, blocked, report);
      } else {
        runnable.push_back(&k);
      }
    }
    if (runnable.empty()) continue;

    std::optional<std::string> folder_path;
    auto folder = co_await storage::get_folder(pool, group.folder_id);
    if (!folder) {
      logging::warn(kDrainLogTarget, "[OpQueue] 폴더 조회 실패 folder={}: {}", group.folder_id, folder.error());
    } else if (*folder) {
      folder_path = (*folder)->full_path;
    }
    if (folder && *folder && (*folder)->is_local) {
      // No server holds a local folder: a Sent copy queued there waits for the server's Sent folder.
      std::erase_if(runnable, [&](const KeyedOp* k) {
        if (k->op.op_kind != OpKind::AppendSent) return false;
        skip_op(k->keys, blocked, report);
        return true;
      });
      if (runnable.empty()) continue;
    }

    auto permit = co_await exec.acquire_permit(account_id, token);
    if (!permit) {
      report.transport_stop = true;
      break;
    }
    auto session = co_await exec.prepare_session(pool, account_id, group.folder_id);
    if (!session) {
      const PrepareError& error = session.error();
      if (std::holds_alternative<PrepareError::FolderMissing>(error.v)) {
        for (const KeyedOp* k : runnable) {
          logging::warn(kDrainLogTarget, "[OpQueue] 출발 폴더 없음 — op 폐기 id={} folder={}", k->op.id, group.folder_id);
          auto removed = co_await delete_op(pool, k->op.id);
          (void)removed;
          ++report.dropped;
        }
        continue;
      }
      if (std::holds_alternative<PrepareError::Transport>(error.v)) {
        logging::info(kDrainLogTarget, "[OpQueue] 세션 확보 실패 — drain 종료 account={} folder={}: {}", account_id,
                      group.folder_id, error.text());
        std::string text = error.text();
        auto marked = co_await mark_transport(pool, runnable.front()->op.id, std::move(text));
        (void)marked;
        report.transport_stop = true;
        break;
      }
      const std::string text = error.text();
      for (const KeyedOp* k : runnable) co_await apply_rejected(exec, pool, *k, text, blocked, report);
      continue;
    }

    bool reusable = true;
    co_await run_group(exec, pool, group.folder_id, folder_path, runnable, *session, token, blocked, report, reusable,
                       append_failed);
    co_await exec.release(std::move(*session), account_id, reusable);
    permit.reset();
    if (report.transport_stop) break;
  }

  if (report.moved && !report.transport_stop && !token.is_cancelled()) {
    auto dirty = co_await list_dirty_imap_bridges(pool, account_id);
    if (dirty && !dirty->empty()) {
      auto second_push = co_await exec.flags_sync(pool, account_id, token);
      if (second_push) {
        report.flags += *second_push;
      } else if (second_push.error().kind == Outcome::Kind::Transport) {
        logging::info(kDrainLogTarget, "[OpQueue] 두 번째 플래그 push 연결 실패 account={}: {}", account_id,
                      second_push.error().text);
        report.transport_stop = true;
      } else {
        logging::warn(kDrainLogTarget, "[OpQueue] 두 번째 플래그 push 실패 account={}: {}", account_id,
                      second_push.error().debug());
      }
    }
  }

  logging::info(kDrainLogTarget,
                "[OpQueue] drain 종료 account={} flags={} done={} rejected={} dropped={} skipped={} transport_stop={}",
                account_id, report.flags, report.done, report.rejected, report.dropped, report.skipped,
                report.transport_stop);
  co_return report;
}

}  // namespace brimlet::mail::op_queue
