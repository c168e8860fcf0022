/*
 * Builds two process-wide DAV connections from the environment's settings plus fixed limits; they
 * differ only in whether redirects are followed. A transport that cannot be created does not
 * throw: its error text is kept in setup_error, and that same connection is handed out for the
 * rest of the run.
 */
#include "caldav/client/dav_http.h"

#include <mutex>

#include "config/environment.h"

namespace brimlet::caldav::client {
std::chrono::milliseconds dav_request_limit() {
  const auto value = config::integer_from_environment("BRIMLET_DAV_REQUEST_LIMIT_MS", 1);
  return value ? std::chrono::milliseconds(*value) : kDavRequestLimit;
}

namespace {

std::shared_ptr<const DavConnection> build(bool follow_redirects) {
  using namespace std::chrono_literals;
  auto settings = platform::http::settings_from_environment(10s, dav_request_limit());
  settings.http1_only = true;
  settings.follow_redirects = follow_redirects;
  settings.max_redirects = follow_redirects ? 10 : 0;
  settings.connections_per_server = kDavConnectionsPerServer;
  auto connection = std::make_shared<DavConnection>();
  auto transport = platform::http::HttpTransport::create(std::move(settings));
  if (!transport) {
    connection->setup_error = "error.network.request_failed: " + transport.error();
    return connection;
  }
  // The lambda keeps its own copy of the transport handle, so send still works once this
  // function's local is gone.
  connection->send = [transport = *transport](platform::http::Request request) {
    return transport->send(std::move(request));
  };
  return connection;
}

}  // namespace

std::shared_ptr<const DavConnection> http_client() {
  // Built once even under concurrent first calls; environment changes after that have no effect on
  // it.
  static const auto client = build(true);
  return client;
}

std::shared_ptr<const DavConnection> external_attachment_client() {
  static const auto client = build(false);
  return client;
}

}  // namespace brimlet::caldav::client
