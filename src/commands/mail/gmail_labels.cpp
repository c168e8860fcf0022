#include "commands/mail/gmail_labels.h"

#include <mutex>

namespace brimlet::commands::mail {
namespace {

GmailError missing() { return GmailError::transport(gmail::TransportStage::token_refresh, "gmail label service not available"); }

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
    case K::http: return "error.gmail.http";
    case K::transport: return "error.gmail.network";
    case K::local: return "error.gmail.local";
    case K::auth: return "error.gmail.auth";
    case K::rate_limited: return "error.gmail.rate_limited";
    case K::not_found: return "error.gmail.not_found";
    case K::gone: return "error.gmail.gone";
    case K::parse: return "error.gmail.parse";
    case K::service_disabled: return "error.gmail.service_disabled";
    case K::cancelled: return "error.sync.cancelled";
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
  const std::string key = kind_key(error.kind());
  switch (error.kind()) {
    case GmailError::Kind::transport: return error::IpcError::network_with_detail(key, error.display());
    case GmailError::Kind::auth: return error::IpcError::auth_with_detail(key, error.display());
    default: return error::IpcError::internal_with_detail(key, error.display());
  }
}

error::IpcError map_label_err(const GmailError& error) {
  if (error.kind() == GmailError::Kind::http && error.status() == 403)
    return error::IpcError::validation_with_detail("error.mail.label_scope_insufficient", error.payload());
  if (error.kind() == GmailError::Kind::http && error.status() == 409)
    return error::IpcError::validation_with_detail("error.mail.folder_already_exists", error.payload());
  return gmail_error_to_ipc(error);
}

}  // namespace brimlet::commands::mail
