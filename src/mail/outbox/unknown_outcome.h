#pragma once
// Sends whose outcome nobody knows: the process ended while a row was "sending", so the server may have taken the
// message before its answer was recorded. Such a row is never sent again blindly: a retry first looks for the
// message's Message-ID among the Sent folder's server copies (found: the row is recorded as sent, nothing goes
// out); not found, the retry answers a warning and notes that the user was told, so that the next retry sends.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::outbox {

// The send error of such a row (it keeps the interrupted family's key, so it is never re-sent automatically).
inline constexpr std::string_view kOutcomeUnknown = "error.mail.send_interrupted: outcome_unknown";
// The same row once the user has been warned and the Sent folder did not hold it.
inline constexpr std::string_view kOutcomeUnknownWarned = "error.mail.send_interrupted: outcome_unknown_warned";
// The retry's warning.
inline constexpr std::string_view kOutcomeUnknownKey = "error.mail.send_outcome_unknown";

bool is_outcome_unknown(const std::optional<std::string>& send_error) noexcept;

enum class UnknownOutcome {
  recorded_as_sent,  // the Sent folder holds the message: the row is "sent" now
  warned,            // not found: the answer is the warning, the row now says the user was told
};

// For a row whose send error is kOutcomeUnknown. `rfc_message_id` is the row's Message-ID (none: it cannot be
// looked up, and the user is warned).
asio::awaitable<std::expected<UnknownOutcome, std::string>> settle_unknown_outcome(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id,
    std::optional<std::string> rfc_message_id);

}  // namespace brimlet::mail::outbox
