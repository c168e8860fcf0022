#include "commands/auth/mail_defaults.h"

#include <charconv>

#include "platform/environment.h"

namespace brimlet::commands::auth {

MailDefaults mail_defaults_from(std::optional<std::string> host, std::optional<std::string> smtp_port,
                                std::optional<std::string> smtp_host) {
  MailDefaults out{.host = host.value_or(std::string(kDefaultMailHost)),
                   .smtp_host = smtp_host.value_or(std::string(kDefaultSmtpHost)),
                   .smtp_port = kLoginSmtpPort};
  if (smtp_port) {
    std::int64_t port = 0;
    const auto* end = smtp_port->data() + smtp_port->size();
    auto [ptr, ec] = std::from_chars(smtp_port->data(), end, port);
    if (ec == std::errc{} && ptr == end && port > 0 && port <= 65535) out.smtp_port = port;
  }
  return out;
}

const MailDefaults& mail_defaults() {
  static const MailDefaults defaults =
      mail_defaults_from(platform::env_value("BRIMLET_DEFAULT_MAIL_HOST"), platform::env_value("BRIMLET_LOGIN_SMTP_PORT"), platform::env_value("BRIMLET_DEFAULT_SMTP_HOST"));
  return defaults;
}

}  // namespace brimlet::commands::auth
