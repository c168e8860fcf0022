#pragma once
// Fetched headers become stored messages. UIDs are saved in ascending order in transactions of 500 (one fetched
// chunk: every commit rewrites the shared index pages and flushes a search-index segment, so fewer and larger ones
// cost far less per message; the write lock is still given up between chunks), one savepoint per message, and the
// save stops at the first message that cannot be stored, so the folder's cursor never passes a UID the store lacks;
// a message that fails three runs in a row is stored as a header-less placeholder so that it cannot hold the
// folder for ever.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/notification/arrivals.h"
#include "mail/storage/bodies.h"
#include "mail/storage/records.h"
#include "mail/storage/save.h"
#include "mime_parser/mail/parser.h"
#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::headers {

using mail::imap_client::ImapMessage;
using provider::SyncError;

// On a slow or loaded machine a chunk's transaction ends early, after the slice of records in which it reached
// its hold budget (the rest start the next one), so a foreground writer waits about that long for the write lock,
// never the whole busy timeout.
inline constexpr std::size_t kSaveChunk = 500;
inline constexpr std::size_t kSaveSlice = 100;
inline constexpr std::chrono::milliseconds kSaveChunkHoldBudget{250};
inline constexpr std::uint32_t kSaveFailureLimit = 3;

struct HeaderSaveOptions {
  std::int64_t min_uid = 0;  // only UIDs above it are saved
  bool collect_recipients = false;
  bool collect_saved_headers = false;
  bool metadata_backfill = false;  // rows are not eligible for body prefetch
  std::chrono::milliseconds hold_budget = kSaveChunkHoldBudget;
};

struct SavedHeader {
  std::string message_id;  // the local row id
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;  // JSON address list
  std::optional<std::string> subject;
  std::optional<std::string> date_header;
  std::optional<std::string> preview;
  std::optional<std::string> display_date;
  std::optional<std::string> message_id_header;
  std::uint32_t uid = 0;
  bool is_new = false;
  bool unread = false;
};

struct SaveHeadersOutcome {
  std::optional<std::uint32_t> min_saved_uid;
  std::optional<std::uint32_t> max_saved_uid;
  std::optional<std::uint32_t> held_uid;  // the first UID that was not stored and stopped the save
  std::vector<SavedHeader> saved_headers;
  std::uint64_t saved = 0;
  std::uint64_t failed = 0;
  std::uint64_t placeholders = 0;
};

// One new-mail notice candidate.
using ArrivalCandidate = mail::notification::ArrivalCandidate;

// Sent and drafts folders hold the account's own mail: their senders are no suggestions.
bool collects_recipients(const mail::storage::Folder& folder);

// The save record of one fetched header: which source wins for each column.
mail::storage::SyncedMessageHeader build_save_record(const std::string& account_id, const std::string& folder_id,
                                                     const ImapMessage& message,
                                                     const mime_parser::mail::ParsedHeader& header,
                                                     const mime_parser::mail::PrefixDerived& derived,
                                                     bool metadata_backfill);
// The header-less placeholder after the third failure: UID, flags, internal date and size only.
mail::storage::SyncedMessageHeader placeholder_record(const std::string& account_id, const std::string& folder_id,
                                                      const ImapMessage& message);
// The has-attachments value recorded beside a save: the structure's verdict, else the prefix's, else nothing.
std::optional<bool> attachment_verdict(const ImapMessage& message, const mime_parser::mail::PrefixDerived& derived);

asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string folder_id, std::vector<ImapMessage> messages,
                                                         HeaderSaveOptions options);

// Raises sync_last_uid to the highest UID saved; never lowers it.
asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(
    db::pool::PoolHandle pool, std::string folder_id, const SaveHeadersOutcome& outcome,
    std::optional<rt::CancellationToken> token);

std::vector<ArrivalCandidate> imap_arrival_candidates(const std::vector<SavedHeader>& saved,
                                                      const std::string& folder_id, std::int64_t cursor_before);

void clear_save_failure(const std::string& folder_id, std::uint32_t uid);
// The failure count of (folder, UID) after adding one.
std::uint32_t note_save_failure(const std::string& folder_id, std::uint32_t uid);

// (address, display name) of the first non-empty address of a JSON address list; the fallback name when the
// entry has none.
std::optional<std::pair<std::string, std::optional<std::string>>> first_from_address(
    const std::optional<std::string>& from_json, const std::optional<std::string>& fallback_name);
// The sender as a notice shows it: the first address's name (untrimmed) when it has one, else the address; without
// an address the trimmed sender text, else "알 수 없는 발신자".
std::string display_sender(const std::optional<std::string>& from_json, const std::optional<std::string>& from_name);
// The instant of a date text, trimmed, read as RFC 3339 or else RFC 2822.
std::optional<std::chrono::sys_seconds> parse_received_at(const std::optional<std::string>& date_text);

// Attachments of a parsed header or message in the store's form.
std::vector<mail::storage::ParsedAttachment> to_store_attachments(
    const std::vector<mime_parser::mail::ParsedAttachment>& parsed);

}  // namespace brimlet::sync::imap_provider::headers
