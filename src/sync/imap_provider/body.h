#pragma once
// Message bodies downloaded ahead of reading: the batch prefetch after a sync, the size measurement that decides
// lean fetches, the re-check of one candidate just before its download, and the process-wide memos of messages
// that are given up (too large, or unreadable even whole) or must be fetched whole (their structure desynced).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::body {

using provider::SyncError;

struct Candidate {
  std::string message_id;
  std::int64_t uid = 0;
};

struct BatchResult {
  std::size_t fetched = 0;
  bool session_poisoned = false;
};

inline constexpr int kMaxConsecutiveFailures = 5;

bool is_remembered_permanent_failure(const std::string& message_id);
void remember_permanent_failure(const std::string& message_id);
bool is_probe_blocked(const std::string& message_id);
// A desync after the probe was skipped gives the message up (true); a first desync blocks its probe (false).
bool record_desync_memo(const std::string& message_id, bool probe_was_blocked);

// The known sizes plus those measured now (stored on the rows); fails only when a size fetch poisons the session.
asio::awaitable<std::expected<std::map<std::uint32_t, std::uint64_t>, std::string>> measure_and_persist_sizes(
    mail::imap_client::ImapSession& session, db::pool::PoolHandle pool, const std::vector<Candidate>& candidates,
    std::map<std::uint32_t, std::uint64_t> known);

// The candidate's body_fetched value while it still needs a body; nothing when it no longer does.
asio::awaitable<std::expected<std::optional<bool>, SyncError>> prepare_background_body(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string message_id,
    std::int64_t uid, std::optional<rt::CancellationToken> token, bool only_missing_bodies);

// One message that still needs its body (or, in the wide form, its inline images), ordered by folder path and
// then newest first.
struct CandidateRow {
  std::string message_id;
  std::int64_t uid = 0;
  std::string folder_id;
  std::string full_path;
  bool body_fetched = false;
};
asio::awaitable<std::expected<std::vector<CandidateRow>, std::string>> candidate_rows(db::pool::PoolHandle pool,
                                                                                     std::string account_id,
                                                                                     bool only_missing_bodies);

// Never fails: the bodies stored and whether the session must be discarded.
asio::awaitable<BatchResult> fetch_bodies_for(std::optional<std::uint32_t> uid_validity,
                                              mail::imap_client::ImapSession& session, db::pool::PoolHandle pool,
                                              std::string account_id, std::string folder_id,
                                              std::vector<Candidate> candidates,
                                              std::map<std::uint32_t, std::uint64_t> known_sizes,
                                              std::optional<rt::CancellationToken> token);

// Downloads one message whole or lean as its memos say, parses it and stores body, attachments and inline images
// under the write guard. Shared by the prefetch and the background run.
struct DownloadOutcome {
  enum class Kind : std::uint8_t { stored, skipped, save_failed, download_failed, cancelled } kind = Kind::stored;
  std::string detail;  // the failure text or the skip reason
};
asio::awaitable<DownloadOutcome> download_and_store(mail::imap_client::ImapSession& session, db::pool::PoolHandle pool,
                                                    const std::string& folder_id, const Candidate& candidate,
                                                    std::optional<std::uint32_t> uid_validity,
                                                    std::optional<std::uint64_t> size, const std::string& context,
                                                    const std::optional<rt::CancellationToken>& token);

}  // namespace brimlet::sync::imap_provider::body
