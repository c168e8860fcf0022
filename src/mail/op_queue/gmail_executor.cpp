/*
 * Carries out queued Gmail label changes and deletions and turns each API result into an Outcome
 * that tells the queue whether the op is done, rejected, abandoned or to be kept. Changes go out
 * through with_rate_backoff, and what still fails goes through classify_gmail_err. A batch label
 * change refused with status 400 is repeated id by id, and the ids refused there are re-read from
 * the server by reapply_and_emit. compensate uses the same re-read for an op that is being given
 * up. A Transport outcome means the op stays queued, so no path may report done while a refused id
 * has not converged.
 */
#include "mail/op_queue/gmail_executor.h"

#include <nlohmann/json.hpp>

#include <random>

#include "logging/log.h"
#include "mail/op_queue/runner.h"
#include "platform/change_events.h"
#include "rt/select.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

std::string target_debug(const std::optional<std::string>& target) {
  return target ? "Some(\"" + *target + "\")" : "None";
}

// Formats a list for the log, so {"A", "B"} becomes ["A", "B"]; quotes inside an element are not
// escaped.
std::string join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

}  // namespace

// Decides between keeping an op and refusing it. Failures that say nothing about the request
// itself (5xx, network, auth, rate limit, cancellation) become Transport: a 503 keeps the op,
// while a 400 rejects it. Kinds without a case of their own, such as local, also end as rejected.
Outcome classify_gmail_err(const GmailError& error, OpKind kind) {
  using K = GmailError::Kind;
  switch (error.kind()) {
    case K::http:
      if (error.status() >= 500 && error.status() <= 599) return Outcome::transport(error.payload());
      return Outcome::rejected(error.payload());
    case K::transport:
    case K::auth:
    case K::rate_limited:
    case K::cancelled:
      return Outcome::transport(error.payload());
    case K::not_found:
      // A message that is already gone is what a deletion wants, so this counts as success; for a
      // label change the same answer is a refusal.
      if (kind == OpKind::GmailDelete) return Outcome::done();
      return Outcome::rejected(error.payload());
    default:
      return Outcome::rejected(error.payload());
  }
}

// Takes the API that is installed at this moment; a later install does not reach an executor that
// already exists. The sleep, now and stretch hooks stay empty, which selects the real clock and
// the random stretch.
GmailExecutor GmailExecutor::real() {
  GmailExecutor executor;
  executor.api = installed_gmail_api();
  executor.app = queue_app_handle();
  return executor;
}

std::chrono::steady_clock::time_point GmailExecutor::current_time() {
  return now ? now() : std::chrono::steady_clock::now();
}

asio::awaitable<std::expected<GmailSession, PrepareError>> GmailExecutor::prepare_session(db::pool::PoolHandle pool,
                                                                                          std::string account_id,
                                                                                          std::string) {
  auto client = co_await api->client(std::move(pool), std::move(account_id));
  // Whatever the kind of error, failing to get a client is reported as transport, so it is never
  // held against an op.
  if (!client) co_return std::unexpected(PrepareError::transport(client.error().display()));
  co_return *client;
}

// A permit carries nothing and limits nothing here; the only way to be refused one is a token that
// is already cancelled.
asio::awaitable<std::optional<GmailExecutor::Permit>> GmailExecutor::acquire_permit(std::string,
                                                                                    rt::CancellationToken token) {
  if (token.is_cancelled()) co_return std::nullopt;
  co_return Permit{};
}

// Gmail calls name the account and message ids themselves, so there is no selected folder to
// restore and this succeeds at once.
asio::awaitable<std::expected<void, PrepareError>> GmailExecutor::reselect_source(Session&, db::pool::PoolHandle,
                                                                                  std::string, std::string) {
  co_return std::expected<void, PrepareError>{};
}

asio::awaitable<void> GmailExecutor::release(Session, std::string, bool) { co_return; }

// Runs the call up to six times: once, then after each of at most five waits. Only rate_limited is
// repeated; success or another error returns at once. When it gives up, the caller gets the last
// rate-limit error, which classify_gmail_err maps to Transport. The call must be repeatable, so
// closures passed in should copy their arguments into each attempt and not move them.
asio::awaitable<std::expected<void, GmailError>> GmailExecutor::with_rate_backoff(Call call) {
  // Needs at least kGmailRateRetries entries, because counter indexes it. Without a server hint
  // the waits add up to 31 s, or at most 46.5 s when fully stretched.
  static constexpr int kBaseSeconds[] = {1, 2, 4, 8, 16};
  int counter = 0;
  while (true) {
    auto result = co_await call();
    if (result) co_return result;
    const GmailError& error = result.error();
    if (error.kind() != GmailError::Kind::rate_limited) co_return result;
    const auto retry_after = error.retry_after();
    // A hint of exactly 16 s is still waited out; 17 s returns immediately, so that one op does
    // not hold up the queue.
    if (counter >= kGmailRateRetries || (retry_after && *retry_after > kGmailLongestRetryAfter)) co_return result;
    std::chrono::milliseconds wait{0};
    if (retry_after) {
      wait = *retry_after;
    } else {
      double factor = 1.0;
      if (stretch) {
        factor = stretch();
      } else {
        // The generator is used before the next co_await, which matters because the coroutine may
        // resume on another thread.
        thread_local std::mt19937 rng{std::random_device{}()};
        factor = std::uniform_real_distribution<double>(1.0, 1.5)(rng);
      }
      wait = std::chrono::milliseconds(static_cast<long long>(kBaseSeconds[counter] * 1000 * factor));
    }
    ++counter;
    logging::warn(kTarget, "[OpQueue/Gmail] rate limit — {}ms 후 재시도(#{}): {}", wait.count(), counter, error.display());
    if (sleep) {
      co_await sleep(wait);
    } else if (cancel) {
      auto pause = rt::system_clock().sleep_for(wait);
      // Waits for whichever comes first, the end of the pause or cancellation, so a stop need not
      // sit out a 16 s wait.
      auto stop = cancel->cancelled();
      auto woke = co_await rt::select(std::move(pause), std::move(stop));
      (void)woke;
    } else {
      co_await rt::system_clock().sleep_for(wait);
    }
    // Checked after each kind of pause, so no further request goes out once cancelled; the
    // rate-limit error is returned and the op is kept.
    if (cancel && cancel->is_cancelled()) co_return result;
  }
}

void GmailExecutor::emit_reapply(const std::string& account_id) {
  if (!app) return;
  platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json{{"phase", "reapply"}});
}

// Returns true only when the re-read succeeded and left no id unresolved. The change event is sent
// even when some ids remain, because the others may already have altered local data.
asio::awaitable<bool> GmailExecutor::reapply_and_emit(db::pool::PoolHandle pool, std::string account_id,
                                                      std::vector<std::string> ids) {
  auto result = co_await api->reapply(std::move(pool), account_id, std::move(ids), cancel);
  if (!result) {
    if (result.error().kind == sync::provider::SyncErrorKind::Cancelled) {
      logging::debug(kTarget, "[OpQueue/Gmail] reapply 취소(행 보존) account={}", account_id);
    } else {
      logging::warn(kTarget, "[OpQueue/Gmail] reapply 실패(행 보존): {}", result.error().text());
    }
    co_return false;
  }
  const auto [unresolved, changed] = *result;
  if (changed) emit_reapply(account_id);
  if (unresolved > 0)
    logging::warn(kTarget, "[OpQueue/Gmail] reapply 미완 — {}건 수렴 실패(행 보존, 다음 drain 재시도) account={}", unresolved,
                  account_id);
  co_return unresolved == 0;
}

asio::awaitable<Outcome> GmailExecutor::execute(const PendingOp& op, db::pool::PoolHandle pool, Session&, std::string) {
  switch (op.op_kind) {
    case OpKind::GmailModify:
    case OpKind::GmailBatchModify: {
      Outcome out = co_await execute_labels(op, std::move(pool));
      co_return out;
    }
    case OpKind::GmailDelete: {
      Outcome out = co_await execute_delete(op, std::move(pool));
      co_return out;
    }
    default:
      co_return Outcome::rejected("gmail executor 가 다루지 않는 kind: " + std::string(op_kind_text(op.op_kind)));
  }
}

asio::awaitable<Outcome> GmailExecutor::execute_labels(const PendingOp& op, db::pool::PoolHandle pool) {
  auto payload = op.parse_payload<GmailModifyPayload>();
  if (!payload) co_return Outcome::abandon(payload.error());
  if (payload->items.empty()) co_return Outcome::abandon("items 비어 있음");
  // Without a label to add or remove there is nothing to send, and the op is finished without a
  // request.
  if (payload->add_label_ids.empty() && payload->remove_label_ids.empty()) {
    logging::debug(kTarget, "[OpQueue/Gmail] 보낼 라벨 변경 없음 — done 처리 id={}", op.id);
    co_return Outcome::done();
  }
  std::vector<std::string> ids;
  for (const auto& item : payload->items) ids.push_back(item.remote_id);
  const std::string account = op.account_id;
  Call call;
  // The number of ids picks the endpoint, not the op kind: a batch op holding one id goes through
  // modify.
  if (ids.size() == 1) {
    // The closure refers to locals of this coroutine, which stay alive because the call is awaited
    // before they go out of scope.
    call = [&]() { return api->modify(pool, account, ids.front(), payload->add_label_ids, payload->remove_label_ids); };
  } else {
    call = [&]() { return api->batch_modify(pool, account, ids, payload->add_label_ids, payload->remove_label_ids); };
  }
  auto sent = co_await with_rate_backoff(std::move(call));
  if (sent) {
    logging::info(kTarget, "[OpQueue/Gmail] 라벨 변경 완료 id={} kind={} ids={} add={} remove={} target_folder={}", op.id,
                  op_kind_text(op.op_kind), ids.size(), join(payload->add_label_ids), join(payload->remove_label_ids),
                  target_debug(payload->target_folder_id));
    co_return Outcome::done();
  }
  // One bad id can make Gmail refuse the whole batch with 400, so the ids are tried singly. With a
  // single id the same request would only be repeated, so that 400 goes straight to
  // classification.
  if (ids.size() >= 2 && sent.error().kind() == GmailError::Kind::http && sent.error().status() == 400) {
    Outcome fallback = co_await fallback_per_id(op, pool, *payload, ids, sent.error());
    co_return fallback;
  }
  co_return classify_gmail_err(sent.error(), op.op_kind);
}

// Applies the change to each id separately and gathers the refused ones for a re-read. The op is
// done when nothing was refused or when all refused ids have converged; otherwise Transport keeps
// it queued.
asio::awaitable<Outcome> GmailExecutor::fallback_per_id(const PendingOp& op, db::pool::PoolHandle pool,
                                                        const GmailModifyPayload& p,
                                                        const std::vector<std::string>& ids, const GmailError& error) {
  const std::string target = target_debug(p.target_folder_id);
  logging::warn(kTarget, "[OpQueue/Gmail] batchModify 400 ({}건) → per-id 폴백(유효 id 만 적용) id={} target_folder={}: {}",
                ids.size(), op.id, target, error.display());
  std::vector<std::string> rejected;
  int successes = 0;
  int failures = 0;
  const std::string account = op.account_id;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    Call call = [&]() { return api->modify(pool, account, id, p.add_label_ids, p.remove_label_ids); };
    auto sent = co_await with_rate_backoff(std::move(call));
    if (sent) {
      ++successes;
      continue;
    }
    Outcome mapped = classify_gmail_err(sent.error(), op.op_kind);
    // The remaining ids would probably fail the same way, so the op is kept whole. A later run
    // starts again from the first id, including those already changed.
    if (mapped.kind == Outcome::Kind::Transport) {
      logging::info(kTarget, "[OpQueue/Gmail] per-id 폴백 중 transport — op 보존 id={} ({}/{}): {}", op.id, i, ids.size(),
                    mapped.text);
      co_return mapped;
    }
    ++failures;
    logging::warn(kTarget, "[OpQueue/Gmail] per-id modify 실패 id={}: {}", id, sent.error().display());
    rejected.push_back(id);
    // One success switches this cutoff off for the rest of the loop. Without any, the 25th failure
    // points to the request and not to single ids.
    if (successes == 0 && failures > kGmailPerIdFailureRun) {
      logging::error(kTarget, "[OpQueue/Gmail] per-id 폴백 {}건 연속 실패·성공 0 → 요청 오류로 판단, 중단", failures);
      // Untried ids must be re-read too. With 100 ids and a stop at i = 24, ids 25 to 99 are added
      // and rejected holds all 100.
      rejected.insert(rejected.end(), ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end());
      break;
    }
  }
  logging::warn(kTarget, "[OpQueue/Gmail] per-id 폴백 결과 — 성공 {}건 / 거절 {}건(reapply 로 수렴) id={} target_folder={}",
                successes, rejected.size(), op.id, target);
  if (rejected.empty()) co_return Outcome::done();
  // Taken before the list is moved into the re-read, because the message below still needs the
  // number.
  const std::size_t count = rejected.size();
  const bool converged = co_await reapply_and_emit(pool, account, std::move(rejected));
  if (converged) co_return Outcome::done();
  co_return Outcome::transport("per-id 폴백 뒤 reapply 미완 — op 보존 id=" + std::to_string(op.id) + " 거절 " +
                               std::to_string(count) + "건 target_folder=" + target);
}

asio::awaitable<Outcome> GmailExecutor::execute_delete(const PendingOp& op, db::pool::PoolHandle pool) {
  auto payload = op.parse_payload<GmailDeletePayload>();
  if (!payload) co_return Outcome::abandon(payload.error());
  if (payload->items.empty()) co_return Outcome::abandon("items 비어 있음");
  std::vector<std::string> ids;
  for (const auto& item : payload->items) ids.push_back(item.remote_id);
  const std::string account = op.account_id;
  Call call = [&]() { return api->batch_delete(pool, account, ids); };
  auto sent = co_await with_rate_backoff(std::move(call));
  if (sent) co_return Outcome::done();
  co_return classify_gmail_err(sent.error(), OpKind::GmailDelete);
}

// Brings local state back to the server's before an op is discarded. True allows the discard;
// false means some message has not converged and the row must stay.
asio::awaitable<bool> GmailExecutor::compensate(db::pool::PoolHandle pool, const PendingOp& op) {
  std::vector<std::string> ids;
  std::optional<std::string> target;
  if (op.op_kind == OpKind::GmailModify || op.op_kind == OpKind::GmailBatchModify) {
    if (auto p = op.parse_payload<GmailModifyPayload>()) {
      for (const auto& item : p->items) ids.push_back(item.remote_id);
      target = p->target_folder_id;
    }
  } else if (op.op_kind == OpKind::GmailDelete) {
    if (auto p = op.parse_payload<GmailDeletePayload>())
      for (const auto& item : p->items) ids.push_back(item.remote_id);
  }
  // Also reached when the payload cannot be parsed: no message is known that could be re-read, so
  // the row may go.
  if (ids.empty()) {
    logging::warn(kTarget, "[OpQueue/Gmail] 보상 대상 remote_id 없음 — 폐기 허용 id={}", op.id);
    co_return true;
  }
  logging::warn(kTarget, "[OpQueue/Gmail] 폐기 보상 — remote_id {}건을 서버 진실로 재수렴 id={} kind={} target_folder={}",
                ids.size(), op.id, op_kind_text(op.op_kind), target_debug(target));
  const bool converged = co_await reapply_and_emit(std::move(pool), op.account_id, std::move(ids));
  co_return converged;
}

}  // namespace brimlet::mail::op_queue
