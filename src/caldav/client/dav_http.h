#pragma once
// How DAV requests reach a server: the shared client of every DAV request the program builds itself (HTTP/1.1,
// at most 10 redirects, 10 s to connect, 120 s per request), and the one that downloads event attachments from
// other hosts (no redirects, never with Authorization). Tests hand in their own sender and clock.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/transport.h"
#include "rt/clock.h"

namespace brimlet::caldav::client {

using SendFn = std::function<asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>>(
    platform::http::Request)>;

struct DavConnection {
  SendFn send;
  rt::Clock* clock = nullptr;  // none: the system clock
  // Set when the HTTP client could not be set up: every request fails with it and nothing is sent.
  std::optional<std::string> setup_error;

  rt::Clock& time() const { return clock != nullptr ? *clock : rt::system_clock(); }
};

// The longest one request of the shared clients may take, answer included. BRIMLET_DAV_REQUEST_LIMIT_MS, read when
// a client is built, overrides it (tests: a server that never answers then fails in seconds, not minutes).
inline constexpr std::chrono::milliseconds kDavRequestLimit{120'000};
std::chrono::milliseconds dav_request_limit();

// Requests of one client to one server at once, as browsers and DAV clients keep: a burst of pushes waits its
// turn instead of opening a connection each.
inline constexpr std::size_t kDavConnectionsPerServer = 6;

// HTTP_CLIENT and EXTERNAL_ATTACHMENT_CLIENT, each built once on first use.
std::shared_ptr<const DavConnection> http_client();
std::shared_ptr<const DavConnection> external_attachment_client();

// The most body bytes a DAV reader takes of one answer: far above a real collection or resource.
inline constexpr std::size_t kMultistatusAnswerLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kResourceAnswerLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kErrorBodyKeep = 4 * 1024;

}  // namespace brimlet::caldav::client
