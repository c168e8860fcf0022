#pragma once
// An authenticated IMAP connection. One reader task per connection frames and parses every server response into
// the session's inbox; the task that owns the session sends commands and takes responses from there. A command
// takes the untagged data that arrives while it runs and its own tagged completion; whatever arrived while no
// command ran is unsolicited and waits in its own queue until someone takes it. Waiting for a response never
// reads the socket itself, so a wait can be abandoned (time-out, stop signal) without leaving a half-read line:
// an IDLE wait is "a response, a timer or a stop signal", and DONE is a write.
//
// A session has one owner at a time; it is moved, never shared. Dropping it closes the connection.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_parser/types.h"
#include "mail/imap_client/command.h"
#include "rt/clock.h"

namespace brimlet::mail::connection {
class Stream;
}

namespace brimlet::mail::imap_client {

// One parsed response together with the bytes and text its views point into. Move-only; moving keeps the views.
class ImapResponse {
 public:
  ImapResponse();
  ImapResponse(ImapResponse&&) noexcept;
  ImapResponse& operator=(ImapResponse&&) noexcept;
  ~ImapResponse();

  // Parses one complete response (CRLF included), keeping a copy of its bytes. A failure text contains
  // "during parsing of".
  static std::expected<ImapResponse, std::string> parse(std::string_view bytes);
  // The same for the reader of a connection: an untagged response that was framed whole but does not parse
  // does not fail; it comes back as an Unknown response under its keyword, with unreadable() saying why, since
  // the stream is still in step after it.
  static std::expected<ImapResponse, std::string> parse_or_skip(std::string_view bytes);
  // The same on bytes handed over rather than copied (a large frame is then held once).
  static std::expected<ImapResponse, std::string> parse_or_skip(std::string&& bytes);

  const imap_parser::Response& get() const { return *response_; }
  const imap_parser::Response* operator->() const { return response_; }
  std::string_view raw() const;  // the bytes as received, CRLF included
  // Hands the bytes as received over; the response is empty afterwards (every view into it is gone).
  std::string take_raw() &&;

  bool is_tagged() const;
  bool is_continuation() const;
  // Why an untagged response could not be read (parse_or_skip); none for a parsed response. The text names the
  // keyword, the reason and a short excerpt, without "during parsing of": it does not poison the session.
  const std::optional<std::string>& unreadable() const { return unreadable_; }

 private:
  struct Owned;
  static std::expected<ImapResponse, std::string> parse_frame(std::string bytes, bool skip_unreadable);
  std::unique_ptr<Owned> owned_;
  const imap_parser::Response* response_ = nullptr;
  std::optional<std::string> unreadable_;
};

// The tagged completion of a command and the untagged data that arrived while it ran.
struct CommandReply {
  imap_parser::Status status = imap_parser::Status::ok;  // ok, no or bad
  ImapResponse tagged;
  std::vector<ImapResponse> untagged;

  bool ok() const { return status == imap_parser::Status::ok; }
  // The server's completion as it said it, for error texts: "NO [TRYCREATE] No such mailbox".
  std::string server_text() const;
};

// Answers the server's continuation requests after the command line was sent (AUTHENTICATE). Gets the
// continuation and how many were answered before; returns the line to send, without CRLF.
using ContinuationResponder =
    std::function<std::string(const imap_parser::Response::Continuation& request, std::size_t answered)>;

// The capability names (upper-case) a response announces: a CAPABILITY response or a [CAPABILITY ...] code.
std::optional<std::vector<std::string>> capabilities_in(const imap_parser::Response& response);

// What the untagged data between two tagged completions (one command's answer, or what arrives while none runs)
// may add up to. A server past either bound is hostile or broken: the reader stops, the session is poisoned and
// the command in flight fails with "during parsing of response: too much untagged data". `max_bytes` also bounds
// every single response, before its literals are awaited.
struct AnswerBudget {
  std::size_t max_responses = 0;
  std::size_t max_bytes = 0;
};
// Room for one whole message body (64 MiB) and the flags of a mailbox of 400,000 messages in one answer.
inline constexpr AnswerBudget kDefaultAnswerBudget{400'000, std::size_t{128} << 20};
// What may wait in the unsolicited queue, untaken, across commands, before the session counts as flooded: each
// answer within its budget could otherwise leave its untagged rest there, one answer after another.
inline constexpr std::size_t kMaxUnsolicited = 50'000;
inline constexpr std::size_t kMaxUnsolicitedBytes = std::size_t{64} << 20;
inline constexpr std::string_view kTooMuchUntagged = "during parsing of response: too much untagged data";

class ImapSession {
 public:
  struct Core;
  // Starts the reader on `stream` (whose greeting, if any, was already consumed; `early_bytes` are bytes read
  // past it). `clock` times every limit.
  ImapSession(connection::Stream stream, rt::Clock& clock, std::string early_bytes = {});
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // ---- Whole commands -------------------------------------------------------------------------------------------
  // Sends `command` under a fresh tag and collects responses until its tagged completion. A NO or BAD completion
  // is a reply, not an error; errors are transport failures ("connection lost", an unparsable response with
  // "during parsing of", a refused argument with "invalid argument: "). An untagged response that could not be
  // read is among `untagged` as an Unknown response (ImapResponse::unreadable). No time limit of its own.
  asio::awaitable<std::expected<CommandReply, std::string>> run(CommandLine command,
                                                                ContinuationResponder responder = {});

  // run() under the command frame: on time-out the result is "error.network.imap_timeout: " + label + " (" +
  // seconds + "s)", the connection is closed and the session poisoned.
  asio::awaitable<std::expected<CommandReply, std::string>> run_framed(std::string_view label,
                                                                       std::chrono::seconds limit,
                                                                       CommandLine command,
                                                                       ContinuationResponder responder = {});

  // Commands sent together, before any answer is read, then answered in order: one round trip for all of them.
  // Only for commands whose outcome does not change how the next one is read (a NOOP before a SELECT). Each result
  // is what run_framed would give for it; a command's limit counts from the completion of the one before it (the
  // first's from the send). Untagged data is the command's that is waiting for its completion. When the transport
  // fails, every command not yet completed fails with its text. A list with a literal or a refused argument runs
  // one command at a time, since a literal waits for its continuation.
  struct Pipelined {
    std::string label;
    std::chrono::seconds limit;
    CommandLine command;
  };
  asio::awaitable<std::vector<std::expected<CommandReply, std::string>>> run_pipelined(
      std::vector<Pipelined> commands);

  // ---- Pieces of an exchange (IDLE and other long-running commands) ---------------------------------------------
  // Sends the command line (waiting for continuations of its literals) and returns its tag. Untagged data
  // waiting before the send is moved to the unsolicited queue first.
  asio::awaitable<std::expected<std::string, std::string>> send(const CommandLine& command);
  // Sends one raw line (a continuation answer, "DONE"); CRLF is added.
  asio::awaitable<std::expected<void, std::string>> send_line(std::string_view line);
  // The next response from the reader, waiting for it. An error once the connection is gone or a response failed
  // to parse (the session is then poisoned).
  asio::awaitable<std::expected<ImapResponse, std::string>> next_response();
  // The next response if one is waiting, without waiting.
  std::optional<ImapResponse> try_next_response();
  // Completes when a response (or the end of the connection) is waiting; takes nothing. Cancel-safe: race it
  // against a timer or a stop signal with rt::select.
  asio::awaitable<void> response_ready();

  // ---- Unsolicited responses ------------------------------------------------------------------------------------
  // Everything untagged that arrived while no command ran, oldest first; empties the queue without waiting.
  std::vector<ImapResponse> take_unsolicited();
  // Adds responses a command saw but did not consume (EXISTS or EXPUNGE during a FETCH).
  void push_unsolicited(std::vector<ImapResponse> responses);

  // ---- Selected mailbox -----------------------------------------------------------------------------------------
  // The mailbox the last successful SELECT opened and the UIDVALIDITY it reported, kept only while nothing can
  // have changed either: a command that may change the selection (any but those known to keep it) forgets it
  // before it is sent, and so does an untagged UIDVALIDITY code from the server, whenever it arrives.
  struct Selection {
    std::string mailbox;
    std::optional<std::uint32_t> uid_validity;
  };
  const std::optional<Selection>& selection() const;
  // Called by the SELECT command once the server completed it with OK.
  void note_selected(std::string mailbox, std::optional<std::uint32_t> uid_validity);

  // ---- Bounds ---------------------------------------------------------------------------------------------------
  // The budget untagged data is read against from now on (a command that knows how much its answer needs narrows
  // it around itself, see AnswerBudgetScope); the default is kDefaultAnswerBudget.
  void set_answer_budget(AnswerBudget budget);
  AnswerBudget answer_budget() const;

  // ---- State ----------------------------------------------------------------------------------------------------
  // Capabilities known for this connection (upper-case names, "AUTH=PLAIN" style), from the greeting, the login
  // completion or a CAPABILITY answer; empty when the server has not said yet.
  const std::vector<std::string>& capabilities() const;
  bool has_capability(std::string_view name) const;  // whole name, ASCII case-insensitive
  void set_capabilities(std::vector<std::string> names);

  // A poisoned session is in an unknown protocol state and must not carry another command.
  bool poisoned() const;
  void poison();
  // True once the connection has ended (closed by either side or broken).
  bool closed() const;
  void close();

  rt::Clock& clock() const;
  std::optional<std::string> peer() const;
  asio::any_io_executor executor() const;
  // The stream's reads and writes that had to hop onto its strand (see connection::Stream::strand_hops).
  std::uint64_t strand_hops() const;
  // A thread-safe callable that poisons and closes this session (for deadlines); harmless once it is gone.
  std::function<void()> aborter() const;

 private:
  std::shared_ptr<Core> core_;
};

// Narrows a session's answer budget for the lifetime of the scope (never widens it) and restores it after.
class AnswerBudgetScope {
 public:
  AnswerBudgetScope(ImapSession& session, AnswerBudget budget);
  ~AnswerBudgetScope();
  AnswerBudgetScope(const AnswerBudgetScope&) = delete;
  AnswerBudgetScope& operator=(const AnswerBudgetScope&) = delete;

 private:
  ImapSession& session_;
  AnswerBudget previous_;
};

}  // namespace brimlet::mail::imap_client
