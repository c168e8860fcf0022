#include "platform/http/transport_error.h"

#include <curl/curl.h>

namespace brimlet::platform::http {

TransportErrorKind classify_curl_result(int curl_code, bool connected) noexcept {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? TransportErrorKind::timeout : TransportErrorKind::connect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      // Failures while setting the connection up; once it is up they cannot happen.
      return TransportErrorKind::connect;
    default:
      return TransportErrorKind::other;
  }
}

const char* transport_error_key(const TransportError& error) noexcept {
  return error.kind == TransportErrorKind::timeout ? "error.platform.network.read_timeout"
                                                   : "error.platform.network.connect_failed";
}

}  // namespace brimlet::platform::http
