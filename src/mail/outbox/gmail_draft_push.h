#pragma once
// A local draft of a Gmail account pushed as a Gmail draft: created the first time, replaced in place afterwards,
// and recorded on the row only while the row is unchanged since the push read it. A draft created for a row that
// changed meanwhile is deleted again, or left as a tombstone row for the next Gmail sync to delete.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/send_transport/send_transport.h"

namespace brimlet::mail::outbox {

using GmailError = send_transport::GmailSendError;

struct GmailDraft {
  std::string id;          // the draft id, stable across updates
  std::string message_id;  // the Gmail message id of the current content
  std::optional<std::string> thread_id;
};

// The Gmail drafts resource, each call with the client's re-authentication and rate-limit retries. Until the Gmail
// client is installed, every call fails with the kind service_disabled.
struct GmailDraftsApi {
  std::function<asio::awaitable<std::expected<GmailDraft, GmailError>>(
      db::pool::PoolHandle pool, std::string account_id, std::string raw, std::optional<std::string> thread_id)>
      create;
  std::function<asio::awaitable<std::expected<GmailDraft, GmailError>>(
      db::pool::PoolHandle pool, std::string account_id, std::string draft_id, std::string raw,
      std::optional<std::string> thread_id)>
      update;
  std::function<asio::awaitable<std::expected<void, GmailError>>(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string draft_id)>
      remove;
};
GmailDraftsApi& gmail_drafts_api();

// With the "draft-push" events and one in-flight count.
asio::awaitable<std::expected<void, std::string>> push_gmail_draft(db::pool::PoolHandle pool, std::string account_id,
                                                                   std::string message_id);
asio::awaitable<std::expected<void, std::string>> push_gmail_draft_inner(db::pool::PoolHandle pool,
                                                                         std::string account_id,
                                                                         std::string message_id);

}  // namespace brimlet::mail::outbox
