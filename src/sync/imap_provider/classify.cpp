/*
 * Sorts failure texts by searching a lower-cased copy for fixed phrases, one list per question.
 * The questions are independent, so one text may match several lists; only the credentials test
 * consults another, giving a temporary refusal precedence.
 */
#include "sync/imap_provider/classify.h"

#include <array>
#include <string>

#include "ascii/ascii.h"

namespace brimlet::sync::imap_provider {
namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  if (text.empty()) return false;
  // Only the text is folded, so each phrase in the lists must be written in lower case or it can
  // never match.
  const std::string folded = ascii::lower(text);
  for (std::string_view phrase : phrases) {
    if (folded.find(phrase) != std::string::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 7> kAuthPhrases = {
    "인증 실패",          "authenticationfailed", "authentication failed", "authentication failure",
    "invalid credentials", "invalid_grant",        "login failed",
};

// "temporarily" needs its own entry because it does not contain "temporary".
constexpr std::array<std::string_view, 6> kTransientPhrases = {
    "temporary", "temporarily", "unavailable", "[limit]", "[inuse]", "try again",
};

// The blank after "timeout" and around "io:" are part of the phrases: "timeout:" and "ratio: " are not transport.
constexpr std::array<std::string_view, 12> kTransportPhrases = {
    "error.network.tls_failed",
    "error.network.greeting_failed",
    "timeout ",
    "os error",
    "connection refused",
    "connection reset",
    "connection lost",
    "connection closed by server",
    " io: ",
    "unexpected end of file",
    "broken pipe",
    "failed to lookup address",
};

constexpr std::array<std::string_view, 5> kConnectionLimitPhrases = {
    "maximum number of connections", "simultaneous connections", "too many connections",
    "too many open connections",     "connection limit",
};

}  // namespace

bool is_auth_failure_message(std::string_view text) {
  // "Authentication failed, try again" matches both lists; testing the transient one first makes
  // the answer false, so a passing refusal is not reported as wrong credentials.
  if (is_transient_server_rejection(text)) return false;
  return contains_any(text, kAuthPhrases);
}

bool is_transient_server_rejection(std::string_view text) { return contains_any(text, kTransientPhrases); }

bool is_transport_failure_message(std::string_view text) { return contains_any(text, kTransportPhrases); }

bool is_connection_limit_message(std::string_view text) { return contains_any(text, kConnectionLimitPhrases); }

}  // namespace brimlet::sync::imap_provider
