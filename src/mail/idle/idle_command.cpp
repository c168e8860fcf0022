/*
 * Carries out one IDLE exchange on a session. The calls go in order: start_idle sends the command
 * and returns an IdleRun holding its tag, wait_idle waits for news, and done_idle sends DONE and
 * uses that tag to recognise the completion. A wait that ends does not end IDLE on the server, so
 * DONE has to come before any other command. Untagged responses that a successful step reads are
 * moved to the session's unsolicited queue, where later code can pick them up.
 */
#include "mail/idle/idle_command.h"

#include <utility>
#include <vector>

#include "mail/imap_client/command.h"
#include "mail/imap_client/frame.h"
#include "rt/select.h"

namespace brimlet::mail::idle {

namespace {

bool is_own_completion(const imap_client::ImapResponse& response, const std::string& tag) {
  if (!response.is_tagged()) return false;
  // The space after the tag keeps A1 from matching a line that starts with A12.
  return response.raw().starts_with(tag + " ");
}

bool completed_ok(const std::string& raw, const std::string& tag) {
  // Guards the two reads below. For tag A7 and "A7 OK" the length must be at least 5, and the
  // letters sit at 3 and 4.
  if (raw.size() < tag.size() + 3) return false;
  const char a = raw[tag.size() + 1];
  const char b = raw[tag.size() + 2];
  return (a == 'O' || a == 'o') && (b == 'K' || b == 'k');
}

asio::awaitable<std::expected<IdleRun, std::string>> await_continuation(imap_client::ImapSession& session,
                                                                        IdleRun run) {
  std::vector<imap_client::ImapResponse> early;
  for (;;) {
    auto response = co_await session.next_response();
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->is_continuation()) break;
    // A tagged response before the continuation means that the server refused IDLE or ended it at
    // once.
    if (response->is_tagged()) {
      const std::string raw(response->raw());
      // Cuts the line end off. If the text held nothing else, npos + 1 wraps to 0 and the result
      // is empty.
      co_return std::unexpected("error.mail.idle_failed: " + raw.substr(0, raw.find_last_not_of("\r\n") + 1));
    }
    early.push_back(std::move(*response));
  }
  // Noted before the move below, which takes the responses out of `early`.
  run.early_data = !early.empty();
  if (run.early_data) session.push_unsolicited(std::move(early));
  co_return run;
}

asio::awaitable<std::expected<void, std::string>> await_completion(imap_client::ImapSession& session,
                                                                   std::string tag) {
  std::vector<imap_client::ImapResponse> untagged;
  for (;;) {
    auto response = co_await session.next_response();
    if (!response) {
      // What was read before the failure is still handed over, so a lost connection does not lose
      // the news already received.
      session.push_unsolicited(std::move(untagged));
      co_return std::unexpected(std::move(response.error()));
    }
    if (is_own_completion(*response, tag)) {
      session.push_unsolicited(std::move(untagged));
      const std::string raw(response->raw());
      if (completed_ok(raw, tag)) co_return std::expected<void, std::string>{};
      co_return std::unexpected("error.mail.idle_failed: " + raw.substr(0, raw.find_last_not_of("\r\n") + 1));
    }
    // Another command's completion or a stray continuation is dropped, and the loop reads on.
    if (!response->is_tagged() && !response->is_continuation()) untagged.push_back(std::move(*response));
  }
}

}  // namespace

asio::awaitable<std::expected<IdleRun, std::string>> start_idle(imap_client::ImapSession& session) {
  auto tag = co_await session.send(imap_client::CommandLine("IDLE"));
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  IdleRun run;
  run.tag = std::move(*tag);
  co_return co_await imap_client::with_cmd_timeout(session, "idle", kIdleStartLimit,
                                                   await_continuation(session, std::move(run)));
}

asio::awaitable<WaitOutcome> wait_idle(imap_client::ImapSession& session, const IdleRun& run,
                                       rt::Clock::duration limit, rt::CancellationToken stop, std::string& error) {
  // This data was queued before the wait began; waiting now could leave it unnoticed until another
  // response or the limit.
  if (run.early_data) co_return WaitOutcome::NewData;
  auto& clock = session.clock();
  // Fixed once, so a continuation line that restarts the loop does not lengthen the wait.
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (session.closed()) co_return WaitOutcome::Interrupted;
    auto woke = co_await rt::select(session.response_ready(), clock.sleep_until(deadline), stop.cancelled());
    // Looked at before the stop token and the timer, so a response that is ready together with
    // either of them wins.
    if (woke[0]) {
      auto response = session.try_next_response();
      if (!response) {
        if (session.closed()) co_return WaitOutcome::Interrupted;  // the stream ended
        error = "error.mail.idle_failed: unreadable response during parsing of IDLE data";
        co_return WaitOutcome::Error;
      }
      if (response->is_continuation()) continue;
      if (response->is_tagged()) {
        const std::string raw(response->raw());
        error = "error.mail.idle_failed: " + raw.substr(0, raw.find_last_not_of("\r\n") + 1);
        co_return WaitOutcome::Error;
      }
      std::vector<imap_client::ImapResponse> news;
      news.push_back(std::move(*response));
      session.push_unsolicited(std::move(news));
      co_return WaitOutcome::NewData;
    }
    if (stop.is_cancelled()) co_return WaitOutcome::Interrupted;
    if (woke[1] || clock.now() >= deadline) co_return WaitOutcome::TimedOut;
  }
}

asio::awaitable<DoneResult> done_idle(imap_client::ImapSession& session, const IdleRun& run,
                                      std::chrono::seconds limit, std::string& error) {
  // DONE carries no tag of its own; the server completes it with the tag of the IDLE command.
  auto sent = co_await session.send_line("DONE");
  if (!sent) {
    error = std::move(sent.error());
    co_return DoneResult::Failed;
  }
  auto completed =
      co_await imap_client::with_cmd_timeout(session, "idle_done", limit, await_completion(session, run.tag));
  if (completed) co_return DoneResult::Completed;
  error = std::move(completed.error());
  // The start of the error text alone tells a timeout from other failures. decide_after_wait
  // treats both alike.
  co_return error.starts_with("error.network.imap_timeout") ? DoneResult::TimedOut : DoneResult::Failed;
}

}  // namespace brimlet::mail::idle
