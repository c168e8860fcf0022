#pragma once
// Conversation threads: the thread id of a message about to be stored, its References kept one row per id, and
// the merge of threads that a newly stored message shows to be one conversation (the oldest message's thread
// wins). Every statement filters by account: a thread id is unique only within its account.
#include <asio/awaitable.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::storage {

class WriteSession;

using OptText = std::optional<std::string>;

struct ThreadKeys {
  OptText message_id;
  OptText in_reply_to;
  OptText references_;
  OptText subject;
};

// In-Reply-To whole, then the newest References ids (at most 20 examined), without repeats.
std::vector<std::string> collect_reference_candidates(const OptText& in_reply_to, const OptText& references_);

// The References text split at Unicode white space, first occurrences only.
std::vector<std::string> split_references(std::string_view references_);

// Empty when a new thread starts and the message has no Message-ID (the caller then uses the row id).
std::expected<std::string, std::string> resolve_thread_id_in_conn(db::Connection& conn, const std::string& account_id,
                                                                  const ThreadKeys& keys);
asio::awaitable<std::expected<std::string, std::string>> resolve_thread_id(db::pool::PoolHandle pool,
                                                                           std::string account_id, ThreadKeys keys);

// Never fails the caller: failures are logged and the message stays in its resolved thread.
void merge_related_threads(db::Connection& conn, const std::string& account_id, const std::string& thread_id,
                           const ThreadKeys& keys);

std::expected<void, std::string> insert_message_references(db::Connection& conn, const std::string& row_id,
                                                           std::string_view references_);

std::expected<std::vector<std::string>, std::string> thread_ids_sharing_refs(db::Connection& conn,
                                                                             const std::string& account_id,
                                                                             const std::vector<std::string>& ids);

std::expected<bool, std::string> thread_matches_subject(db::Connection& conn, const std::string& account_id,
                                                        const std::string& thread_id,
                                                        const std::string& normalized_subject);

// What one save learns about candidate threads before it inserts its row, kept for the merge that follows: the
// subject rule's verdicts and the thread lists of the look-ups the merge repeats. Between the two the save adds
// only its own row, which can add nothing but its own thread to those lists, and the merge skips that thread.
struct ThreadEvidence {
  std::map<std::string, bool> subject_matches;         // thread id -> subject rule verdict
  std::optional<std::vector<std::string>> children;    // threads naming the Message-ID
  std::optional<std::vector<std::string>> named;       // threads of stored messages the candidates name
  std::optional<std::vector<std::string>> sharing;     // threads sharing a candidate reference
};

// The same operations on a write session (prepared statements kept for the whole transaction): the save path.
std::expected<std::string, std::string> resolve_thread_id_in_session(WriteSession& session,
                                                                     const std::string& account_id,
                                                                     const ThreadKeys& keys, ThreadEvidence& evidence);
void merge_related_threads_in_session(WriteSession& session, const std::string& account_id,
                                      const std::string& thread_id, const ThreadKeys& keys,
                                      ThreadEvidence& evidence);
std::expected<void, std::string> insert_message_references_in_session(WriteSession& session,
                                                                      const std::string& row_id,
                                                                      std::string_view references_);

std::string canonical_thread_sql(std::size_t n);
std::string merge_threads_update_sql(std::size_t n);

}  // namespace brimlet::mail::storage
