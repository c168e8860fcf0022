#pragma once
// Gmail accounts in the mail tables: one row per Gmail id, one bridge per label folder (the all-mail folder
// under the sentinel label). Read and starred belong to the message and live in the booleans; flags text is "[]".
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage::gmail {

inline constexpr std::string_view kAllMailLabel = "____ALL_MAIL____";

struct GmailMessageInput {
  std::string account_id;
  std::string remote_id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::optional<std::string> message_id, in_reply_to, references_, subject;
  std::optional<std::string> from_addr, from_name, to_addr, cc_addr, bcc_addr, reply_to;
  std::optional<std::string> date, sender_date, internal_date;
  std::optional<std::string> preview;
  std::int64_t size = 0;
  std::optional<std::string> invite_type;
  std::optional<std::string> priority;
  bool has_attachments = false;
};

using LabelFolders = std::map<std::string, std::string>;  // label id -> folder id

// The local id, or none when the save is held back because a label or delete operation for the message is queued.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> save_gmail_message_inner(
    db::pool::PoolHandle pool, GmailMessageInput input, LabelFolders label_folders, bool hold_if_pending,
    bool prune_unconfirmed_bridges);

// Many saves in one write transaction, each exactly as the single save above does it, each in its own savepoint
// (a held-back or failed message leaves the others saved). One answer per input, in order; the error is the
// transaction's own (begin or commit), and then nothing was saved.
asio::awaitable<std::expected<std::vector<std::expected<std::optional<std::string>, std::string>>, std::string>>
save_gmail_messages(db::pool::PoolHandle pool, std::vector<GmailMessageInput> inputs, LabelFolders label_folders,
                    bool hold_if_pending, bool prune_unconfirmed_bridges);

// The labels whose folders hold the message: the sentinel first; trash excludes all else; outside the inbox the
// category labels do not count.
std::vector<std::string> effective_folder_labels(const std::vector<std::string>& label_ids);
int gmail_category(const std::vector<std::string>& label_ids);

asio::awaitable<std::expected<void, std::string>> delete_gmail_message(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::string remote_id);
// Many deletions, each as delete_gmail_message does it, 200 to a transaction with their search rows. The ids whose
// transaction failed, each with the reason; an id with no row is no failure.
asio::awaitable<std::vector<std::pair<std::string, std::string>>> delete_gmail_messages(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> remote_ids);
asio::awaitable<std::expected<std::set<std::string>, std::string>> filter_existing_gmail_remote_ids(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> remote_ids);
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_pending_push_drafts(
    db::pool::PoolHandle pool, std::string account_id);
std::expected<std::vector<std::string>, std::string> list_message_folder_ids_in_tx(db::Connection& conn,
                                                                                   const std::string& account_id,
                                                                                   const std::string& message_id);
int chip_sort_rank(const std::optional<std::string>& folder_role);

// Label memberships written by the user, inside the caller's transaction. An added label copies the flags of the
// message's membership with the smallest folder id (no UID); a message without any gets a default membership.
std::expected<void, std::string> set_message_labels_local_in_tx(db::Connection& conn, const std::string& message_id,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove);
std::expected<void, std::string> set_message_important_local_in_tx(db::Connection& conn,
                                                                   const std::string& message_id,
                                                                   const std::string& important_folder_id,
                                                                   bool important);
// Copies of the membership in `from` (no UID, the message's Gmail id) into the folders to add; then, with
// drop_from, the membership in `from` goes.
std::expected<void, std::string> restore_label_bridges_in_tx(db::Connection& conn, const std::string& message_id,
                                                             const std::string& from_folder_id,
                                                             const std::optional<std::string>& remote_id,
                                                             const std::vector<std::string>& add, bool drop_from);

}  // namespace brimlet::mail::storage::gmail

namespace brimlet::mail::storage {

enum class GmailFlagColumn { is_read, is_flagged };

// Every bridge of the messages takes the value and is marked for the push; the touched folders, ascending.
std::expected<std::vector<std::string>, std::string> set_gmail_flag_all_bridges_in_tx(
    db::Connection& conn, const std::vector<std::string>& message_ids, GmailFlagColumn column, bool value);

// Removes the inbox and category bridges unless they are all the message has; the removed folder ids.
std::expected<std::vector<std::string>, std::string> archive_message_bridges_gmail_in_tx(db::Connection& conn,
                                                                                         const std::string& message_id);

}  // namespace brimlet::mail::storage
