#pragma once
// The crash-report address: a DSN names the service's host, the project and the public key that signs each request.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::crash_reporting {

struct Dsn {
  std::string public_key;  // 32 hexadecimal digits
  std::string origin;      // "https://host[:port]"
  std::string path;        // the part between the host and the project ("" or "/sentry")
  std::string project_id;  // decimal digits

  // Where envelopes are posted: origin + path + "/api/<project>/envelope/".
  std::string envelope_url() const;
  // The X-Sentry-Auth header value for a client called `client`.
  std::string auth_header(std::string_view client) const;
};

// "https://<key>@<host>[:<port>][/<path>]/<project>". No secret key, no query or fragment, a host without user
// information beyond the key. `allow_http` admits a plain-http origin (only the test override may).
std::optional<Dsn> parse_dsn(std::string_view text, bool allow_http = false);

}  // namespace brimlet::crash_reporting
