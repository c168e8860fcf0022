#pragma once
// The IMAP executor's session: a pooled IMAP session with the UIDVALIDITY its last guarded SELECT reported, how it
// is prepared and re-selected, and how IMAP failures become drain outcomes.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/session.h"
#include "mail/op_queue/executor.h"

namespace brimlet::mail::op_queue {

struct QueueSession {
  imap_client::ImapSession session;
  // Cleared when a guarded SELECT starts; set when it succeeds and the server reported one.
  std::optional<std::uint32_t> selected_uid_validity;
};

namespace classify {
// Transport when the text poisons the session or names a transport failure; else Rejected. Keeps the whole text.
Outcome classify_imap_err(const std::string& text);
}  // namespace classify

namespace handlers {
// A folder problem met inside an operation.
Outcome prepare_to_outcome(const PrepareError& error);
}  // namespace handlers

namespace session {
// SELECT with the bookkeeping: the reported UIDVALIDITY is remembered and EXISTS goes into the folder total.
asio::awaitable<std::expected<imap_client::MailboxStatus, PrepareError>> select_guarded(QueueSession& qs,
                                                                                      db::pool::PoolHandle pool,
                                                                                      std::string folder_id,
                                                                                      std::string full_path);
// A pooled session selected on the folder; a pooled session whose SELECT fails is replaced once by a fresh one.
asio::awaitable<std::expected<QueueSession, PrepareError>> prepare_session(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::string folder_id);
}  // namespace session

}  // namespace brimlet::mail::op_queue
