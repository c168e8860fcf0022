#include "mail/imap_client/login.h"

#include "mail/connection/connect.h"

namespace brimlet::mail::imap_client {

std::optional<Security> parse_security(std::string_view text) {
  if (text == "tls") return Security::tls;
  if (text == "starttls") return Security::starttls;
  return std::nullopt;
}
std::string xoauth2_initial_response(std::string_view, std::string_view) { return {}; }
GreetingKind classify_greeting(std::string_view) { return GreetingKind::proceed; }

asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth(std::string host, std::uint16_t port,
                                                                           Security security, std::string username,
                                                                           ImapAuth auth, rt::Clock& clock) {
  co_return co_await connect_with_auth_budget(std::move(host), port, security, std::move(username), std::move(auth),
                                              kConnectBudget, clock);
}

asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth_budget(std::string, std::uint16_t,
                                                                                  Security, std::string, ImapAuth,
                                                                                  std::chrono::nanoseconds,
                                                                                  rt::Clock&) {
  co_return std::unexpected(std::string("error.network.imap_connect_failed: not built yet"));
}

}  // namespace brimlet::mail::imap_client
