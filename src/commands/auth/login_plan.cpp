#include "commands/auth/login_plan.h"

#include "account/providers.h"
#include "ascii/ascii.h"

namespace brimlet::commands::auth {

LoginServers login_servers(const brimlet::auth::models::CheckEmailResult& config, const MailDefaults& defaults) {
  LoginServers out;
  out.imap_host = config.server_host.value_or(defaults.host);
  out.imap_port = config.server_port.value_or(993);
  out.imap_security = account::autodiscover::security_for("imap", out.imap_port, std::nullopt);
  out.smtp_host = out.imap_host;
  out.smtp_port = defaults.smtp_port;
  out.smtp_security = account::autodiscover::security_for("smtp", out.smtp_port, std::nullopt);
  return out;
}

bool same_address(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

std::string display_name_of(std::string_view email) {
  const auto at = email.find('@');
  return std::string(at == std::string_view::npos ? email : email.substr(0, at));
}

}  // namespace brimlet::commands::auth
