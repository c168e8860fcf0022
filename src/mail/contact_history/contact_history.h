#pragma once
// The mail exchanged between the user and one contact, across all accounts, newest first, a page at a time: the
// messages where both stand in From or To (Cc and Bcc do not count), outside drafts, trash, junk, archive and the
// like, and their real attachments; with the ids of such messages whose bodies, and so attachments, are not
// stored yet.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::mail::contact_history {

struct ContactMailRequest {
  std::vector<std::string> emails;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> before_date, before_id;
};

struct Clause {
  std::string sql;
  std::vector<std::string> values;
};

// Trimmed, ASCII-lowered, without blanks or repeats, in first-seen order.
std::vector<std::string> normalize_emails(const std::vector<std::string>& emails);
Clause from_or_to_clause(const std::vector<std::string>& addresses);
Clause scope_clause(const std::vector<std::string>& contact, const std::vector<std::string>& mine);
// The messages whose From or To may name one of the addresses, by the table of every listed address: a superset
// of those the address condition accepts (that condition still decides), and an index read instead of a text
// test on every message.
Clause candidate_clause(const std::vector<std::string>& contact);
// 50 when absent, then within 1..200.
std::uint32_t page_size(std::optional<std::uint32_t> limit);

asio::awaitable<db::DbResult<std::vector<std::string>>> collect_my_addresses(db::pool::PoolHandle pool);

struct MessageRow {
  std::string message_id, account_id, thread_id;
  std::optional<std::string> subject, from_addr, from_name, to_addr, cc_addr, date, preview;
  bool is_read = false, has_attachments = false, has_inline_only = false;
};
struct AttachmentRow {
  std::string attachment_id, message_id, account_id;
  std::optional<std::string> filename, mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> subject, date, from_name, from_addr;
};
struct AttachmentsPage {
  std::vector<AttachmentRow> rows;
  std::vector<std::string> pending_message_ids;
};

asio::awaitable<db::DbResult<std::vector<MessageRow>>> list_contact_messages(db::pool::PoolHandle pool,
                                                                             ContactMailRequest request);
asio::awaitable<db::DbResult<AttachmentsPage>> list_contact_attachments(db::pool::PoolHandle pool,
                                                                        ContactMailRequest request);

}  // namespace brimlet::mail::contact_history
