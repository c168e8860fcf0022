#pragma once
// Server settings stored while an account was set up against the backend's development environment still name
// its IMAP host; once the backend's provisioning answer names the real servers, the start replaces the host (and
// the port and security the answer gives) for IMAP and SMTP. Gmail accounts are never touched.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::app {

// The servers a provisioning answer names.
struct ProvisionedServers {
  std::optional<std::string> imap_host;
  std::optional<std::int64_t> imap_port;
  std::optional<std::string> smtp_host;
  std::optional<std::int64_t> smtp_port;
  std::optional<std::string> smtp_security;  // the SMTP transport security, "tls" or "starttls"
};

struct HostRepair {
  std::string host;                     // trimmed
  std::optional<std::int64_t> port;     // none: the stored port stays
  std::optional<std::string> security;  // none: the stored security stays
  bool operator==(const HostRepair&) const = default;
};

// What to write over one stored row ("imap" or "smtp"), or none when it stays: a Gmail account, a stored host that
// is not the development host (trimmed, ASCII case-insensitive), an answer without a host, or the same host.
std::optional<HostRepair> plan_host_repair(std::string_view server_type, std::string_view provider,
                                           std::string_view stored_host, const ProvisionedServers& answer,
                                           std::string_view dev_host);

// Repairs the IMAP and SMTP rows of the first account with `email`; changed rows are logged. The error is the
// database's text and ends the repair of this e-mail.
asio::awaitable<std::expected<void, std::string>> repair_dev_host_server_configs(db::pool::PoolHandle pool,
                                                                                 std::string email,
                                                                                 ProvisionedServers answer,
                                                                                 std::string dev_host);

}  // namespace brimlet::app
