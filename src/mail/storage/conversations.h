#pragma once
// One row of the conversation list (one thread as listed in one folder), how it is read from the conversation
// page statement's rows and completed with the thread's first subject and senders in that folder.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mail/storage/conversation_display.h"
#include "mail/storage/list_query.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::models {

using ConversationParticipant = storage::ConversationParticipant;

struct Conversation {
  std::string folder_id;
  std::string latest_message_id;
  std::int64_t uid = 0;  // 0 while the representative copy has no UID yet
  std::string account_id;
  std::string thread_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addr;
  std::optional<std::string> cc_addr;
  std::optional<std::string> latest_date;
  std::optional<std::string> preview;
  std::int64_t size = 0;
  std::string sync_status;
  bool body_fetched = false;
  std::int64_t message_count = 0;
  std::int64_t unread_count = 0;
  bool has_flagged = false;
  bool has_attachment = false;
  bool is_draft = false;
  bool has_high_priority = false;
  std::optional<std::string> invite_type;
  std::optional<std::string> first_subject;
  std::vector<ConversationParticipant> participants;
  bool latest_is_deleted = false;
};

// Declaration order; absent optional values are null and both participant keys are always present.
void to_json(nlohmann::ordered_json& out, const ConversationParticipant& participant);
void to_json(nlohmann::ordered_json& out, const Conversation& conversation);

}  // namespace brimlet::mail::models

namespace brimlet::mail::storage {

// Reads every row by column name: a null integer is 0, a null required text is empty, flags are non-zero
// integers. latest_is_deleted alone may be missing or unreadable (then false); any other column that is missing
// or of the wrong kind is a fault of the statement and fails the read with a text naming it.
std::expected<std::vector<models::Conversation>, std::string> read_conversations(const list_query::Rows& rows);

// Sets first_subject and participants of every conversation of the page from one statement; an empty page runs
// none. A failure leaves the page unchanged.
std::expected<void, std::string> enrich_conversation_display(db::Connection& conn,
                                                             std::vector<models::Conversation>& page);

// The page statement's rows, read and enriched, on one connection.
std::expected<std::vector<models::Conversation>, std::string> fetch_conversations(db::Connection& conn,
                                                                                  const list_query::RowsStmt& stmt,
                                                                                  std::int64_t limit);

}  // namespace brimlet::mail::storage
