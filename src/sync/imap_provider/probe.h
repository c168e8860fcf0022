#pragma once
// Where a folder's header fetch starts, and the recent-mail probe of a first INBOX synchronisation: the newest
// 100 messages of the last 31 days by INTERNALDATE, saved before the UID range without moving the cursor.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "rt/cancellation.h"

namespace brimlet::sync::imap_provider::probe {

inline constexpr std::chrono::seconds kProbeWindow{2'678'400};
inline constexpr std::size_t kProbeLimit = 100;
inline constexpr std::size_t kProbeCostCap = 2'000;
// A first synchronisation fetches this many UIDs below UIDNEXT.
inline constexpr std::int64_t kFirstSyncSpan = 20;

// "C+1:*" with a cursor, else "U-20:*" when UIDNEXT is at least 21, else "1:*".
std::string compute_initial_uid_range(std::int64_t cursor, std::optional<std::uint32_t> uid_next);

// "SINCE 05-Mar-2026" for the day 31 days before `now` (UTC), with fixed English month names whatever the locale.
std::string since_query(std::chrono::system_clock::time_point now);

// The 100 newest dated UIDs (ties to the higher UID), ascending; undated or unparsable entries are dropped.
std::vector<std::uint32_t> pick_newest(const std::vector<std::pair<std::uint32_t, std::optional<std::string>>>& dated);

asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> probe_recent_uids(
    mail::imap_client::ImapSession& session, std::chrono::system_clock::time_point now);

// The failure that poisoned the session, when one did (the folder's pass stops there); never fails the pass.
asio::awaitable<std::optional<std::string>> probe_and_save_recent(db::pool::PoolHandle pool, std::string account_id,
                                            mail::storage::Folder folder, mail::imap_client::ImapSession& session,
                                            std::optional<rt::CancellationToken> token);

}  // namespace brimlet::sync::imap_provider::probe
