/*
 * Stands in for a mail server while the drain loop runs. The maps and optionals are filled in
 * before the drain starts; prepare_session, execute, compensate and flags_sync then answer from
 * them and fall back to success where nothing is scripted. Steps are appended to calls as text
 * such as "prepare inbox" or "exec 7", so a test can check their order as well as the result.
 * Nothing here is locked, so script and log belong to one drain at a time.
 */
#pragma once
// An executor that answers from a script and records what the drain asked of it, for driving the drain loop
// without a server.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mail/op_queue/executor.h"

namespace brimlet::test {

namespace oq = mail::op_queue;

struct ScriptedExecutor {
  struct Permit {};
  struct Session {
    std::string folder_id;
    std::optional<std::uint32_t> uid_validity;
  };

  // Per folder: the UIDVALIDITY the SELECT reports (default 1), or a refusal.
  std::map<std::string, std::optional<std::uint32_t>> uid_validity;
  // Looked up before uid_validity, so a folder listed in both is refused.
  std::map<std::string, oq::PrepareError> prepare_error;
  // Per op id: outcomes in order (default Done); compensation results (default true).
  std::map<std::int64_t, std::deque<oq::Outcome>> outcomes;
  std::map<std::int64_t, bool> compensates;
  std::optional<oq::PrepareError> reselect_error;
  std::optional<oq::Outcome> flags_error;
  std::uint64_t flags_count = 0;
  // Fires the token after executing this op.
  std::optional<std::int64_t> cancel_after;
  // Setting cancel_after affects the drain only if this is the token the drain watches.
  rt::CancellationToken token_to_cancel;

  std::vector<std::string> calls;

  asio::awaitable<std::expected<Session, oq::PrepareError>> prepare_session(db::pool::PoolHandle, std::string,
                                                                            std::string folder_id) {
    calls.push_back("prepare " + folder_id);
    if (auto it = prepare_error.find(folder_id); it != prepare_error.end()) co_return std::unexpected(it->second);
    auto it = uid_validity.find(folder_id);
    // A folder without an entry reports 1. An entry that holds nullopt is different: it plays a
    // SELECT that reported no UIDVALIDITY.
    co_return Session{folder_id, it == uid_validity.end() ? std::optional<std::uint32_t>(1) : it->second};
  }
  asio::awaitable<std::optional<Permit>> acquire_permit(std::string, rt::CancellationToken token) {
    // No permit is the answer to a cancelled token. This step is not written to calls.
    if (token.is_cancelled()) co_return std::nullopt;
    co_return Permit{};
  }
  asio::awaitable<std::expected<void, oq::PrepareError>> reselect_source(Session& session, db::pool::PoolHandle,
                                                                         std::string folder_id, std::string) {
    calls.push_back("reselect " + folder_id);
    if (reselect_error) co_return std::unexpected(*reselect_error);
    // Only the folder changes; the session keeps the UIDVALIDITY it got from prepare_session.
    session.folder_id = folder_id;
    co_return std::expected<void, oq::PrepareError>{};
  }
  asio::awaitable<oq::Outcome> execute(const oq::PendingOp& op, db::pool::PoolHandle, Session&, std::string) {
    calls.push_back("exec " + std::to_string(op.id));
    oq::Outcome out = oq::Outcome::done();
    // Each run of an operation uses up one outcome. With a single rejection scripted, the first
    // run is rejected and the second is Done. The empty check is needed because the used-up deque
    // stays in the map.
    if (auto it = outcomes.find(op.id); it != outcomes.end() && !it->second.empty()) {
      out = it->second.front();
      it->second.pop_front();
    }
    // The outcome is already chosen and is still returned, so the drain learns this operation's
    // result and meets the cancellation afterwards. An unset cancel_after equals no id.
    if (cancel_after == op.id) token_to_cancel.cancel();
    co_return out;
  }
  asio::awaitable<bool> compensate(db::pool::PoolHandle, const oq::PendingOp& op) {
    calls.push_back("compensate " + std::to_string(op.id));
    auto it = compensates.find(op.id);
    co_return it == compensates.end() ? true : it->second;
  }
  asio::awaitable<void> release(Session session, std::string, bool reusable) {
    calls.push_back("release " + session.folder_id + (reusable ? " reuse" : " close"));
    co_return;
  }
  asio::awaitable<std::expected<std::uint64_t, oq::Outcome>> flags_sync(db::pool::PoolHandle, std::string,
                                                                         rt::CancellationToken) {
    calls.push_back("flags");
    // The error is not used up, so each later sync fails the same way.
    if (flags_error) co_return std::unexpected(*flags_error);
    co_return flags_count;
  }
  std::optional<std::uint32_t> selected_uid_validity(const Session& session) const { return session.uid_validity; }
};

// Keeps the script in step with the concept the real executor must meet.
static_assert(oq::OpExecutor<ScriptedExecutor>);

}  // namespace brimlet::test
