#pragma once
// Failures of a request that got no HTTP answer, as the retry rules need them: a connection that could not be
// made (a timeout while connecting included), a timeout once connected, and everything else.
#include <string>

namespace brimlet::platform::http {

// An answer whose status the caller cannot use.
inline constexpr const char* kHttpStatusKey = "error.platform.network.http_status";
// An answer longer than its reader takes (Response::read_all); the text reads "<key>: <detail>".
inline constexpr const char* kAnswerTooLargeKey = "error.platform.network.answer_too_large";

enum class TransportErrorKind { connect, timeout, other };

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::other;
  // In the program's own words: it reaches answers and events.
  std::string text;
  // The transfer library's own account of the failure (host, port, its reason), for the log only.
  std::string library_text;
};

// The kind of a libcurl result code (a CURLcode, as int, so that callers need not include curl); `connected`
// tells whether the connection was up when the transfer failed. Only called for failures.
TransportErrorKind classify_curl_result(int curl_code, bool connected) noexcept;

// What went wrong with a failed libcurl transfer, in the program's words: the library's texts name the library and
// its internals, and are no detail to show a user.
std::string describe_curl_result(int curl_code);

// "error.platform.network.read_timeout" for a timeout, otherwise "error.platform.network.connect_failed".
const char* transport_error_key(const TransportError& error) noexcept;

}  // namespace brimlet::platform::http
