#pragma once
// The retry schedule every single-resource request runs in: attempt 1 at once, then up to three more after 250,
// 500 and 1,000 ms (on the connection's clock) when the send failed without an answer or the server answered
// 5xx. A fourth 5xx is handed to the operation, which words its own error with the body's head. A create (PUT
// If-None-Match *) answered a 5xx other than 503 is never sent again here: it may have been stored, and that answer
// is handed over at once for the push to look at the address first.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "caldav/client/dav_http.h"

namespace brimlet::caldav::client {

using BuildRequest = std::function<platform::http::Request()>;

// The answer, a 5xx or a failed send asked again after 250, 500 and 1000 ms; a failure is a keyed text
// ("error.network.request_failed: ..." or the connection's own set-up failure, keyed alike).
asio::awaitable<std::expected<platform::http::Response, std::string>> retry_with_backoff(const DavConnection& connection,
                                                                                       BuildRequest build);

}  // namespace brimlet::caldav::client
