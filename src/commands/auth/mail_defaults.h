#pragma once
// The mail service a sign-in falls back to when the organisation's configuration names no server, and the port a
// password sign-in reaches SMTP on. Built-in values, each overridable once at start (BRIMLET_DEFAULT_MAIL_HOST,
// BRIMLET_DEFAULT_SMTP_HOST, BRIMLET_LOGIN_SMTP_PORT) so that tests can point sign-ins at loopback servers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::commands::auth {

inline constexpr std::string_view kDefaultMailHost = "imap.zeph.works";
inline constexpr std::string_view kDefaultSmtpHost = "smtp.zeph.works";
inline constexpr std::int64_t kLoginSmtpPort = 465;

struct MailDefaults {
  std::string host;  // IMAP
  std::string smtp_host;
  std::int64_t smtp_port = kLoginSmtpPort;
};

// From the two variables' values (none: unset); an unusable port keeps the built-in one.
MailDefaults mail_defaults_from(std::optional<std::string> host, std::optional<std::string> smtp_port,
                                std::optional<std::string> smtp_host = std::nullopt);
// Read once, at the first call.
const MailDefaults& mail_defaults();

}  // namespace brimlet::commands::auth
