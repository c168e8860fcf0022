#pragma once
// Header fetches that survive a BODYSTRUCTURE answer the parser cannot follow: the session is replaced, the whole
// set is fetched again without structure, and the structure is asked again in halving groups, so that only the
// messages whose structure really cannot be read end without list metadata.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::headers {

using mail::imap_client::ImapMessage;
using mail::imap_client::ImapSession;
using provider::SyncError;

enum class HeaderFetchMode : std::uint8_t {
  Standard,        // structure and text prefix, falling back to a plain header fetch
  PrefixRequired,  // structure and text prefix, no fallback
  NoPreview,       // structure without text prefix, falling back to a plain header fetch
};

// One call opens at most this many new sessions.
inline constexpr std::uint32_t kReconnectBudget = 15;

// The exact failure of an unreadable structure answer (a text that merely contains it is another failure).
inline constexpr std::string_view kDesyncText = mail::imap_client::kParseFailureText;

// The headers of `uid_set` from the folder selected on `session`, in the server's order. The session may have
// been replaced by a new connection (with the folder selected) when the call returns, either way.
asio::awaitable<std::expected<std::vector<ImapMessage>, std::string>> fetch_headers_with_recovery(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string uid_set,
    std::string caller, std::optional<rt::CancellationToken> token, ImapSession& session, HeaderFetchMode mode);

// A cancellation stays Cancelled ("account stopped"); every other failure is Protocol with the text.
SyncError recovery_sync_error(std::string_view text);

// Nothing when the token is absent or live; else the cancellation text, after the desync text in a recovery.
std::expected<void, std::string> recovery_cancelled(const std::optional<rt::CancellationToken>& token,
                                                    bool in_recovery);

// Pushes the two halves (first n/2 rounded down, then the rest) to the back; 0 or 1 UIDs add nothing.
void split_header_batch(std::deque<std::vector<std::uint32_t>>& queue, const std::vector<std::uint32_t>& uids);

// The first batches of the bisection: invitations (by their header and text prefix) and the others, each whole
// when both exist; a single group enters as two halves.
std::deque<std::vector<std::uint32_t>> seed_recovery_queue(const std::vector<ImapMessage>& messages);

}  // namespace brimlet::sync::imap_provider::headers
