#pragma once
// Individual sending: one message per To recipient, one per Cc recipient and one for all Bcc recipients, over one
// SMTP session, with a progress report after each. A partly failed send splits the row: the reached recipients
// stay on it as "sent", the others move to a new "send_failed" row ready for a retry.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/compose/request.h"
#include "mail/outbox/identity.h"
#include "mail/outbox/individual_progress.h"
#include "mail/outbox/send.h"
#include "mail/outbox/smtp_credential.h"
#include "mail/send_transport/send_transport.h"
#include "rt/clock.h"

namespace brimlet::mail::outbox {

struct RecipientGroup {
  enum class Kind { To, Cc, Bcc };
  compose::ComposeRequest request;
  std::vector<compose::AddrEntry> recipients;
  Kind kind = Kind::To;
};

std::vector<RecipientGroup> recipient_groups(const compose::ComposeRequest& request);
compose::ComposeRequest combine_recipient_groups(const compose::ComposeRequest& request,
                                                 const std::vector<const RecipientGroup*>& groups);

struct IndividualSendInput {
  db::pool::PoolHandle pool;
  send_transport::SendTransport& transport;
  std::string account_id;
  std::string message_id;
  compose::ComposeRequest request;
  FromIdentity from;
  std::optional<std::string> reply_to;
  std::string rfc_message_id;
  send_transport::SmtpServer server;
  SmtpCredential credential;
  std::string auth_type;
  OptApp app;
  IndividualSendProgressSink* sink = nullptr;  // the application's sink when none
};

// `clock` times the retries of a split that could not be written (the system clock when none).
asio::awaitable<SendOutcome> process_send_individual_smtp(IndividualSendInput input, rt::Clock* clock = nullptr);

// The split in one transaction: the Sent folder recorded into; none when the row is no longer "sending" (a retry
// of the split then stops); the error text when nothing was written.
asio::awaitable<std::expected<std::optional<SentFolderTarget>, std::string>> persist_individual_split(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::string rfc_message_id,
    const compose::ComposeRequest& sent_request, const compose::ComposeRequest& failed_request,
    std::string failed_error, RecordRider rider = {});

}  // namespace brimlet::mail::outbox
