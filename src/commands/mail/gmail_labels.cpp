#include "commands/mail/gmail_labels.h"

#include <mutex>

namespace brimlet::commands::mail {
namespace {

GmailError missing() { return GmailError::network("token_refresh: gmail label service not available"); }

class UnavailableGmailLabels final : public GmailLabels {
 public:
  asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(db::pool::PoolHandle, std::string,
                                                                     std::string) override {
    co_return std::unexpected(missing());
  }
  asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(db::pool::PoolHandle, std::string, std::string,
                                                                     std::string) override {
    co_return std::unexpected(missing());
  }
  asio::awaitable<std::expected<void, GmailError>> delete_label(db::pool::PoolHandle, std::string,
                                                               std::string) override {
    co_return std::unexpected(missing());
  }
};

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<GmailLabels>& installed_slot() {
  static std::shared_ptr<GmailLabels> slot = unavailable_gmail_labels();
  return slot;
}

std::string kind_key(GmailError::Kind kind) {
  using K = GmailError::Kind;
  switch (kind) {
    case K::HttpStatus: return "error.gmail.http";
    case K::Network: return "error.gmail.network";
    case K::Local: return "error.gmail.local";
    case K::Auth: return "error.gmail.auth";
    case K::RateLimited: return "error.gmail.rate_limited";
    case K::NotFound: return "error.gmail.not_found";
    case K::Gone: return "error.gmail.gone";
    case K::Parse: return "error.gmail.parse";
    case K::ServiceDisabled: return "error.gmail.service_disabled";
    case K::Cancelled: return "error.sync.cancelled";
  }
  return "error.gmail.http";
}

}  // namespace

std::shared_ptr<GmailLabels> unavailable_gmail_labels() { return std::make_shared<UnavailableGmailLabels>(); }

void install_gmail_labels(std::shared_ptr<GmailLabels> labels) {
  std::lock_guard lock(installed_mutex());
  installed_slot() = labels ? std::move(labels) : unavailable_gmail_labels();
}

std::shared_ptr<GmailLabels> installed_gmail_labels() {
  std::lock_guard lock(installed_mutex());
  return installed_slot();
}

error::IpcError gmail_error_to_ipc(const GmailError& error) {
  const std::string key = kind_key(error.kind);
  switch (error.kind) {
    case GmailError::Kind::Network: return error::IpcError::network_with_detail(key, error.display());
    case GmailError::Kind::Auth: return error::IpcError::auth_with_detail(key, error.display());
    default: return error::IpcError::internal_with_detail(key, error.display());
  }
}

error::IpcError map_label_err(const GmailError& error) {
  if (error.kind == GmailError::Kind::HttpStatus && error.status == 403)
    return error::IpcError::validation_with_detail("error.mail.label_scope_insufficient", error.payload());
  if (error.kind == GmailError::Kind::HttpStatus && error.status == 409)
    return error::IpcError::validation_with_detail("error.mail.folder_already_exists", error.payload());
  return gmail_error_to_ipc(error);
}

}  // namespace brimlet::commands::mail
