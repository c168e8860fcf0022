/*
 * Sorts a failed SMTP step into a failure class: without a reply code the TLS flag and the start
 * of the text decide, with one the code comes first and the server's wording second.
 */
#include "mail/smtp_client/failure.h"

#include <array>

#include "ascii/ascii.h"

namespace brimlet::mail::smtp_client {

std::string_view failure_name(SmtpFailure failure) noexcept {
  switch (failure) {
    case SmtpFailure::Unreachable: return "Unreachable";
    case SmtpFailure::Transport: return "Transport";
    case SmtpFailure::Auth: return "Auth";
    case SmtpFailure::Protocol: return "Protocol";
  }
  return "Transport";
}

SmtpFailure classify_smtp_failure(std::optional<std::uint16_t> reply_code, std::string_view text, bool tls_error) {
  if (!reply_code) {
    // This leans on the fixed wording of ClientError texts: changing "Connection error" there
    // would turn failed handshakes into Transport.
    if (tls_error || text.starts_with("Connection error")) return SmtpFailure::Unreachable;
    return SmtpFailure::Transport;
  }
  switch (*reply_code) {
    case 432: case 454: case 530: case 534: case 535: case 538: return SmtpFailure::Auth;
    default: break;
  }
  // Lowered once so that the lower-case phrases match any spelling: a 550 reply with
  // "Authentication Failed" becomes Auth, a plain 550 "no such user" stays Protocol.
  const std::string lower = ascii::lower(text);
  // Servers that refuse logins with an unusual code still say so in their text.
  static constexpr std::array<std::string_view, 7> kAuthPhrases{
      "authentication failed", "authentication failure", "authenticationfailed", "invalid credentials",
      "invalid_grant", "xoauth2", "5.7.8"};
  for (auto phrase : kAuthPhrases)
    if (lower.find(phrase) != std::string::npos) return SmtpFailure::Auth;
  return SmtpFailure::Protocol;
}

}  // namespace brimlet::mail::smtp_client
