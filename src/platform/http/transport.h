#pragma once
// The async HTTP transport every HTTP client of the program builds on: libcurl driven through one curl multi
// handle (so one connection pool, HTTP/2 where the server offers it), whose events resume the coroutines waiting
// on them. A caller sends its request itself when the driver is not busy; the answers are waited for by the
// reactor of the executor in the settings, or by a thread of the transport's own. A request is answered as soon as
// its headers are in; its body is then read on demand, the transfer pausing while the reader lags behind.
// Dropping the response (or the call, mid-upload or mid-body) removes the transfer on the driver; nothing the
// driver still touches is freed before that.
//
// TLS is always verified, against SSL_CERT_FILE / SSL_CERT_DIR when set (the roots OpenSSL's default verify
// paths trust), otherwise the library's system bundle. Redirects are followed here, not by the library: at most
// `max_redirects`, https only (or as the caller's redirect rule decides), and Authorization and Cookie headers
// never go to another origin. With a resolver in the settings every hop's host is resolved by it, the connection
// pinned to its answers and any other socket refused, so that a name cannot answer differently at connect time.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/answer_limits.h"
#include "platform/http/redirect.h"
#include "platform/http/redirect_rule.h"
#include "platform/http/form.h"
#include "platform/http/headers.h"
#include "platform/http/transport_error.h"
#include "platform/net/resolver.h"

namespace brimlet::platform::http {

using Millis = std::chrono::milliseconds;

struct TransportSettings {
  Millis connect_timeout{5000};
  Millis total_timeout{15000};  // a request's own `timeout` replaces it
  std::string user_agent;
  std::optional<std::string> ca_file;  // none: the library's bundle
  std::optional<std::string> ca_dir;
  // PEM roots held in memory; when set, the only roots trusted.
  std::optional<std::string> ca_blob;
  unsigned max_redirects = 10;
  // Off: a redirect answer is handed to the caller as it came (a sign-in reads its Location itself).
  bool follow_redirects = true;
  // HTTP/1.1 only (over TLS only "http/1.1" is offered): servers whose HTTP/2 breaks DAV methods are reached too.
  bool http1_only = false;
  // Off: connect directly, whatever proxy the environment names.
  bool use_proxy = true;
  // Plain http besides https (remote images in mail bodies).
  bool allow_http = false;
  // Resolves each hop (see above); proxies are then not used. None: the library resolves, proxies as the
  // environment says.
  std::shared_ptr<const net::HostResolver> resolver;
  // Decides every redirect in place of the built-in rule.
  RedirectRule redirect_rule;
  // Headers that, like Authorization and Cookie, never follow a redirect to another origin.
  std::vector<std::string> origin_bound_headers;
  // Tests only; the program never sets it. Where an address the resolver gave is really reached: a loopback
  // server standing in for a public host. The pin holds the rerouted address, so the resolver's verdict still
  // decides which hosts are contacted at all.
  std::function<net::IpAddress(const net::IpAddress&)> reroute_for_tests;
  // Body bytes buffered ahead of the reader before the transfer pauses.
  std::size_t read_ahead = 256 * 1024;
  // At most this many requests to one server (scheme, host, port) at once; the others wait their turn, writes
  // leaving one slot to reads. 0: no bound.
  std::size_t connections_per_server = 0;
  // How long a request may wait for a slot of its server before it fails unsent; none: it waits its turn however
  // long the requests before it take (each of them bounded by its own limit). The time limit counts from when the
  // request is sent, not from the wait: a request queued behind the program's own has not failed.
  std::optional<Millis> connection_wait;
  // Where the transport's readers run: its context's reactor then waits for the answers, which saves a thread
  // hand-off per answer (once the context shuts down, a thread of the transport's own takes over). None: that
  // thread from the start.
  asio::any_io_executor executor;
};

// The settings of a client of the program: the User-Agent and the trust roots of the environment.
TransportSettings settings_from_environment(Millis connect_timeout, Millis total_timeout);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; the caller sets Content-Type
  std::optional<Form> form;         // multipart/form-data; the library writes the boundary
  std::optional<Millis> timeout;    // total limit of this request, redirects and body included
  // A request that must not be sent twice goes on a connection of its own, closed afterwards, and is never resent:
  // the library resends a request by itself when a reused connection turns out dead before any answer, body sent
  // or not. Losing the connection then fails the request (kind other) instead.
  bool fresh_connection = false;
};

namespace detail {
class Driver;
struct Transfer;
class ServerSlots;
}  // namespace detail

// What a body read kept: the first bytes and how many there were in all.
struct BodySample {
  std::string kept;
  std::uint64_t total = 0;
};

// An answer whose headers are in. Move-only; dropping it abandons the rest of the body.
class Response {
 public:
  Response(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::Transfer> transfer);
  // An answer that did not come over the network, body complete (tests of the code above the transport).
  static Response canned(int status, Headers headers, std::string body);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  // The URL that answered (after redirects).
  const std::string& url() const noexcept { return url_; }

  // The next piece of the body; an empty text once it is all read.
  asio::awaitable<std::expected<std::string, TransportError>> read_chunk();
  // The whole body, when it is at most `limit` bytes long (see answer_limits.h). A longer one, declared so by its
  // Content-Length or found so while reading, fails with kAnswerTooLargeKey as soon as that is known; the rest is
  // never read (drop the response to abandon it).
  asio::awaitable<std::expected<std::string, TransportError>> read_all(std::size_t limit);
  // Reads the body to its end, keeping at most `keep` bytes and counting the rest.
  asio::awaitable<std::expected<BodySample, TransportError>> read_sample(std::size_t keep);

 private:
  friend class HttpTransport;
  void release() noexcept;

  std::shared_ptr<detail::Driver> driver_;
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  Headers headers_;
  std::string url_;
  bool bodiless_ = false;  // the answer to a HEAD: its Content-Length is not a body's
};

class HttpTransport {
 public:
  // Fails only when the library cannot be set up (no TLS support, no memory for the multi handle).
  static std::expected<std::shared_ptr<HttpTransport>, std::string> create(TransportSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and waits for the headers of the final answer. Cancel-safe: a cancelled send removes
  // its transfer.
  asio::awaitable<std::expected<Response, TransportError>> send(Request request);

  const TransportSettings& settings() const noexcept { return settings_; }
  // Transfers the driver still holds (tests: a dropped call leaves none behind).
  std::size_t active_transfers() const;

 private:
  HttpTransport(TransportSettings settings, std::shared_ptr<detail::Driver> driver);
  // When a request's time is up: set once its first hop is sent (a wait for the server's slot is not part of it).
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  asio::awaitable<std::expected<Response, TransportError>> send_once(const Request& request, const std::string& url,
                                                                     Millis whole_limit, Deadline& deadline);
  // The caller's rule over one redirect: the next hop, none to hand back the redirect answer, or its error.
  std::expected<std::optional<RedirectPlan>, TransportError> judge_redirect(const Request& request,
                                                                                  const Response& response,
                                                                                  std::string_view location,
                                                                                  unsigned followed) const;

  TransportSettings settings_;
  std::shared_ptr<detail::Driver> driver_;
  std::shared_ptr<detail::ServerSlots> slots_;  // none: no bound per server
};

}  // namespace brimlet::platform::http
