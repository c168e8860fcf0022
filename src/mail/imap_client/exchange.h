#pragma once
// The shape every typed command shares: send one command under the frame, keep the untagged responses of the
// kind the command is about, hand every other untagged response to the session's unsolicited queue, and turn the
// failures into the command's own keyed texts. The time-out text of the frame passes through unprefixed.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap_client/command.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

enum class Keep : std::uint8_t { fetch, search, list, none };

struct ExchangeErrors {
  std::string command;  // prefix when the command cannot be sent or the server refuses it
  std::string collect;  // prefix when reading its responses fails
};

asio::awaitable<std::expected<std::vector<ImapResponse>, std::string>> run_collect(
    ImapSession& session, std::string_view label, std::chrono::seconds limit, CommandLine command, Keep keep,
    ExchangeErrors errors);

// run_collect for large answers: each kept response goes to `on_kept` as soon as it arrives, so that a FETCH of
// many messages holds what the caller makes of them rather than every response at once. On failure the caller
// may already have seen some responses.
using KeptHandler = std::function<void(ImapResponse)>;
asio::awaitable<std::expected<void, std::string>> run_each(ImapSession& session, std::string_view label,
                                                           std::chrono::seconds limit, CommandLine command,
                                                           Keep keep, ExchangeErrors errors, KeptHandler on_kept);

// The server's completion as said after the tag: "NO [TRYCREATE] No such mailbox".
std::string completion_text(const ImapResponse& tagged);

// A UID set text from a caller ("1,5,9", "100:*", "7") holds only digits, ",", ":" and "*"; anything else could
// change what the command does, so it is refused before sending.
bool valid_uid_set_text(std::string_view set);

inline constexpr std::chrono::seconds kLimit120{120};
inline constexpr std::chrono::seconds kLimit300{300};

}  // namespace brimlet::mail::imap_client
