#pragma once
// Turning a web sign-in's result into stored data: the mail servers of a new suite account, and the account with
// its server rows and token rows written in one write transaction after the duplicate and main checks.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/api_client.h"
#include "auth/oauth2/token_store.h"
#include "commands/auth/mail_defaults.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::auth {

struct MailHosts {
  std::string imap_host;
  std::int64_t imap_port = 993;
  std::string smtp_host;
  std::int64_t smtp_port = 465;
  bool operator==(const MailHosts&) const = default;
};

// IMAP from the configuration, else the default host on 993; SMTP from its own entry, else the IMAP host of the
// configuration, else the default SMTP host, on the configured port or 465. Present values are used as they are.
MailHosts resolve_mail_hosts(const std::optional<brimlet::auth::models::CheckEmailResult>& config,
                             const MailDefaults& defaults);

struct ServerEntry {
  std::string server_type;  // "imap" or "smtp"
  std::string host;
  std::int64_t port = 0;
};

struct ProvisionedAccount {
  std::string account_id;
  bool is_default = false;
};

asio::awaitable<std::expected<ProvisionedAccount, error::IpcError>> provision_oauth_account(
    db::pool::PoolHandle pool, std::string email, std::string display_name, std::string provider,
    std::vector<ServerEntry> servers, std::vector<brimlet::auth::oauth2::PreparedOAuthToken> tokens,
    std::optional<std::string> smtp_security, bool as_main);

}  // namespace brimlet::commands::auth
