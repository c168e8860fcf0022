#pragma once
// The pure decisions of the password sign-in: which servers a new account gets, which stored account an address
// names, and the display name of a new account.
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/api_client.h"
#include "commands/auth/mail_defaults.h"

namespace brimlet::commands::auth {

struct LoginServers {
  std::string imap_host;
  std::int64_t imap_port = 993;
  std::string imap_security;
  std::string smtp_host;  // always the IMAP host
  std::int64_t smtp_port = kLoginSmtpPort;
  std::string smtp_security;
};

// IMAP from the configuration (default host, port 993), its security from the port, so that a plain port is
// reached with STARTTLS; SMTP on the IMAP host at the sign-in SMTP port.
LoginServers login_servers(const brimlet::auth::models::CheckEmailResult& config, const MailDefaults& defaults);

// Equal under ASCII case folding; other characters must match exactly.
bool same_address(std::string_view a, std::string_view b);

// The part before the first '@', or the whole address without one.
std::string display_name_of(std::string_view email);

}  // namespace brimlet::commands::auth
