/*
 * Sorts IMAP error texts by substring search: the classifiers share one helper and differ in their
 * phrase lists. The lists are tested independently, so one text can satisfy several, and the
 * caller's order of tests decides.
 */
#include "account/connection_test/imap_error_text.h"
#include "ascii/ascii.h"

#include <initializer_list>
#include <string>

namespace brimlet::account::connection_test {
namespace {

// Phrases must be given in lower case, because only the text is lowered.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  const std::string lower = ascii::lower(text);
  for (auto phrase : phrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_transport_failure_message(std::string_view text) {
  // The blanks inside the quotes count: " io: " does not match "audio: ".
  return contains_any(text, {"error.network.tls_failed", "error.network.greeting_failed", "timeout ", "os error",
                             "connection refused", "connection reset", "connection lost", " io: ",
                             "unexpected end of file", "broken pipe", "failed to lookup address"});
}

bool is_transient_server_rejection(std::string_view text) {
  return contains_any(text, {"temporary", "temporarily", "unavailable", "[limit]", "[inuse]", "try again"});
}

bool is_connection_limit_message(std::string_view text) {
  return contains_any(text, {"maximum number of connections", "simultaneous connections", "too many connections",
                             "too many open connections", "connection limit"});
}

}  // namespace brimlet::account::connection_test
