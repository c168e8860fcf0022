#pragma once
// The command frame every IMAP command runs in: a label, a limit, the fixed time-out text, and the rule that tells
// from an error text whether the session may carry another command.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.h"

namespace brimlet::mail::imap_client {

class ImapSession;
struct CommandReply;

// Arms the frame's deadline on a session: when `limit` passes before the timer is dropped, the connection is
// closed and the session poisoned, so the exchange in flight fails at once; fired() then says it was the limit.
class FrameTimer {
 public:
  FrameTimer(ImapSession& session, std::chrono::seconds limit);
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;
  ~FrameTimer();
  bool fired() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "error.network.imap_timeout: " + label + " (" + seconds + "s)"
std::string timeout_text(std::string_view label, std::chrono::seconds limit);

// Runs `exchange` (an operation on `session`) under the frame: its own result, or the time-out text.
template <typename T>
asio::awaitable<std::expected<T, std::string>> with_cmd_timeout(ImapSession& session, std::string_view label,
                                                                std::chrono::seconds limit,
                                                                asio::awaitable<std::expected<T, std::string>> exchange) {
  FrameTimer timer(session, limit);
  auto result = co_await std::move(exchange);
  if (timer.fired()) co_return std::unexpected(timeout_text(label, limit));
  co_return result;
}

// True when the text holds "error.network.imap_timeout" or "during parsing of". Only responses that could not
// be framed, or that are not untagged data, carry "during parsing of": after them the stream may be out of step.
// An untagged response framed whole that does not parse leaves it in step; its text ("unreadable ... response")
// fails the command that needed it and leaves the session usable.
bool poisons_session(std::string_view error);

// True when the text says the server's answer went past the bounds a session reads within (untagged data without
// end, an answer or a folder list too large): retrying at once would only cost the same again.
bool over_answer_bounds(std::string_view error);

// "sync.cancelled: account stopped" when a token is given and cancelled.
std::expected<void, std::string> check_cancel(const rt::CancellationToken* token);

// LOGOUT under "logout" / 30 s. The session is consumed and closed in every case.
// Failure: "error.network.imap_connect_failed: logout " + cause, or the time-out text.
asio::awaitable<std::expected<void, std::string>> logout(ImapSession session);

// NOOP under "noop" / 5 s; untagged data that arrives meanwhile goes to the unsolicited queue.
// Failure: "error.network.imap_connect_failed: noop " + cause, or the time-out text.
asio::awaitable<std::expected<void, std::string>> noop(ImapSession& session);
inline constexpr std::string_view kNoopLabel = "noop";
inline constexpr std::chrono::seconds kNoopLimit{5};
// What noop() makes of the NOOP's reply, for a NOOP sent together with other commands.
std::expected<void, std::string> noop_outcome(ImapSession& session, std::expected<CommandReply, std::string> reply);

}  // namespace brimlet::mail::imap_client
