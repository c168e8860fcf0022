/*
 * Turns a libcurl result code into a failure kind and a user-facing sentence, and a finished error
 * into a message key. The functions share no state: the first two each switch on the raw code,
 * while the key depends on the kind alone. A code added to one switch is therefore not picked up
 * by the other.
 */
#include "platform/http/transport_error.h"

#include <curl/curl.h>

#include <string>

namespace brimlet::platform::http {

TransportErrorKind classify_curl_result(int curl_code, bool connected) noexcept {
  switch (static_cast<CURLcode>(curl_code)) {
    // libcurl has one code for both phases, so `connected` decides: false gives connect, true
    // gives timeout and later the read_timeout key.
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
    // Codes not listed land here whatever `connected` says, for example CURLE_RECV_ERROR.
    default:
      return TransportErrorKind::other;
  }
}

std::string describe_curl_result(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY: return "the proxy's name did not resolve";
    case CURLE_COULDNT_RESOLVE_HOST: return "the host name did not resolve";
    case CURLE_COULDNT_CONNECT: return "the connection was refused or the host could not be reached";
    case CURLE_OPERATION_TIMEDOUT: return "the request timed out";
    case CURLE_SSL_CONNECT_ERROR: return "the secure connection could not be set up";
    case CURLE_PEER_FAILED_VERIFICATION: return "the server's certificate was not accepted";
    case CURLE_SSL_CACERT_BADFILE: return "the trusted certificates could not be read";
    case CURLE_GOT_NOTHING: return "the server closed the connection without an answer";
    case CURLE_SEND_ERROR: return "the connection broke while sending";
    case CURLE_RECV_ERROR: return "the connection broke while receiving";
    case CURLE_PARTIAL_FILE: return "the answer was cut short";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    case CURLE_WEIRD_SERVER_REPLY: return "the server's answer was not HTTP";
    case CURLE_HTTP2: case CURLE_HTTP2_STREAM: return "the HTTP/2 stream failed";
    // libcurl reports these when a callback refuses data or asks to abort, so the stop came from
    // this side.
    case CURLE_WRITE_ERROR: case CURLE_ABORTED_BY_CALLBACK: return "the transfer was stopped";
    case CURLE_OUT_OF_MEMORY: return "out of memory";
    // Keeps the number so that unlisted failures stay distinguishable.
    default: return "the transfer failed (code " + std::to_string(curl_code) + ")";
  }
}

// Kind other shares the connect key; only `kind` and the texts tell them apart. The result is a
// string literal, so nobody frees it.
const char* transport_error_key(const TransportError& error) noexcept {
  return error.kind == TransportErrorKind::timeout ? "error.platform.network.read_timeout"
                                                   : "error.platform.network.connect_failed";
}

}  // namespace brimlet::platform::http
