#pragma once
// The Gmail label calls of the folder commands (create, rename, delete one label, each with the client's single
// re-authentication retry inside). The Gmail client lives elsewhere; until it is installed, every call fails as
// a client that cannot be built, naming the missing service.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/op_queue/gmail_api.h"

namespace brimlet::commands::mail {

using gmail::GmailError;

struct GmailLabel {
  std::string id;
  std::string name;
  std::string type;
};

class GmailLabels {
 public:
  virtual ~GmailLabels() = default;
  virtual asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string name) = 0;
  virtual asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string label_id,
                                                                             std::string new_name) = 0;
  virtual asio::awaitable<std::expected<void, GmailError>> delete_label(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       std::string label_id) = 0;
};

// Every call fails with the network kind "token_refresh: gmail label service not available".
std::shared_ptr<GmailLabels> unavailable_gmail_labels();
// The process-wide label service; nullptr puts the unavailable default back.
void install_gmail_labels(std::shared_ptr<GmailLabels> labels);
std::shared_ptr<GmailLabels> installed_gmail_labels();

// A Gmail failure as the web UI sees it: a key "error.gmail.<kind>" (or "error.sync.cancelled") with the failure's
// display text as detail; network and auth failures keep their codes.
error::IpcError gmail_error_to_ipc(const GmailError& error);

// 403: VALIDATION "error.mail.label_scope_insufficient", 409: VALIDATION "error.mail.folder_already_exists", each
// with the payload as detail; everything else through gmail_error_to_ipc.
error::IpcError map_label_err(const GmailError& error);

}  // namespace brimlet::commands::mail
