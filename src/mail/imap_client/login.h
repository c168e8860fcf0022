#pragma once
// Turning a host, a port and a credential into an authenticated ImapSession: the staged connect (dns, tcp, tls,
// greeting, auth) under one budget, with implicit TLS or a STARTTLS upgrade before any credential is sent.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mail/imap_client/session.h"
#include "rt/clock.h"

namespace brimlet::mail::imap_client {

struct PasswordAuth {
  std::string password;
};
struct XOAuth2Auth {
  std::string user;
  std::string access_token;
};
// The credential: LOGIN with the separate user name, or AUTHENTICATE XOAUTH2.
using ImapAuth = std::variant<PasswordAuth, XOAuth2Auth>;

// The account's "security" setting: "tls" is TLS from the first byte, "starttls" a plain connection upgraded by
// STARTTLS before the login (never a plaintext login).
enum class Security : std::uint8_t { tls, starttls };
std::optional<Security> parse_security(std::string_view text);

inline constexpr std::chrono::seconds kConnectBudget{30};

// The SASL XOAUTH2 initial response, base64: "user=" + user + "\x01auth=Bearer " + token + "\x01\x01".
std::string xoauth2_initial_response(std::string_view user, std::string_view access_token);

// What the greeting says: BYE refuses the connection, PREAUTH is already logged in, anything else goes to login.
enum class GreetingKind : std::uint8_t { proceed, preauth, bye };
GreetingKind classify_greeting(std::string_view trimmed_greeting);

// Answers XOAUTH2 challenges: the initial response to the first, an empty line to any later one (the server's
// error report), so that its refusal arrives instead of a loop of resent tokens.
ContinuationResponder xoauth2_responder(std::string user, std::string access_token);

// The login step on an open, not yet authenticated session: LOGIN or AUTHENTICATE XOAUTH2. Refusals and errors
// come back as "error.network.imap_connect_failed: " + the server's answer or the transport error.
asio::awaitable<std::expected<void, std::string>> authenticate(ImapSession& session, const std::string& username,
                                                               const ImapAuth& auth);

asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth(std::string host, std::uint16_t port,
                                                                           Security security, std::string username,
                                                                           ImapAuth auth,
                                                                           rt::Clock& clock = rt::system_clock());

asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth_budget(
    std::string host, std::uint16_t port, Security security, std::string username, ImapAuth auth,
    std::chrono::nanoseconds budget, rt::Clock& clock = rt::system_clock());

}  // namespace brimlet::mail::imap_client
