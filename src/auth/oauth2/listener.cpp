/*
 * Receives the result of a browser sign-in over a loopback socket. bind_loopback_listener must
 * come first: it yields the listener, its port and a random secret, which wait_for_callback then
 * uses to accept connections one at a time. Each connection is read into a request, routed by
 * secret and port, answered and closed. Whatever brings no decision, such as empty connections,
 * unknown paths or debug messages, leads back to the next accept.
 */
#include "auth/oauth2/listener.h"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>
#include <openssl/rand.h>

#include <chrono>

#include "auth/oauth2/listener_request.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "rt/timeout.h"

namespace brimlet::auth::oauth2 {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
using asio::ip::tcp;
constexpr std::string_view kTarget = "brimlet_desktop_lib::auth::oauth2::listener";
constexpr unsigned kLoggedDebugMessages = 200;

using Decision = std::optional<std::expected<OAuthCallbackResult, IpcError>>;

// Errors are dropped on purpose of the flow: a browser that has already gone must not change the
// decision taken from its request. With empty bytes nothing is sent and the connection is just
// closed.
asio::awaitable<void> answer(tcp::socket& socket, std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The decision nests two choices: an empty optional means keep waiting, and a filled one ends the
// wait with either a callback result or the error the sign-in fails with.
struct Served {
  Decision decision;
};

// One connection: read, route, answer. A decision ends the wait; none keeps it going.
asio::awaitable<Served> serve(tcp::socket& socket, const OAuthFlowState& flow, ClickCounter clicks, unsigned& debug_count) {
  RequestReader reader;
  ReadStatus status = ReadStatus::need_more;
  char chunk[4096];
  while (status == ReadStatus::need_more) {
    std::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // A reset is handled like an orderly close: the reader judges by what it has received so far
    // whether the request is empty, cut short or complete.
    if (ec == asio::error::eof) status = reader.finish();
    else if (ec) status = reader.finish();
    else status = reader.feed(std::string_view(chunk, n));
  }
  switch (status) {
    case ReadStatus::empty:
      logging::debug(kTarget, "[oauth-listener] 빈 커넥션 무시 (preconnect 추정)");
      co_await answer(socket, "");
      co_return Served{};
    case ReadStatus::too_large:
      logging::warn(kTarget, "[oauth-listener] Content-Length 상한 초과 — 요청 거부 ({} bytes)", reader.request().content_length);
      co_await answer(socket, kTooLarge);
      co_return Served{};
    case ReadStatus::refused:
      logging::debug(kTarget, "[oauth-listener] 요청 거부 — 대기 계속: {}", reader.why());
      co_await answer(socket, kNotFound);
      co_return Served{};
    case ReadStatus::early_eof: {
      // Only the token upload has a body worth waiting for; a cut upload ends the sign-in.
      auto route = route_request(reader.request(), flow.secret, flow.port);
      co_await answer(socket, "");
      if (route.kind == RouteKind::token_body)
        co_return Served{Decision(std::unexpected(IpcError::network_with_detail("error.auth.token_response_read_failed", "early eof")))};
      co_return Served{};
    }
    default: break;
  }
  const auto& request = reader.request();
  auto route = route_request(request, flow.secret, flow.port);
  switch (route.kind) {
    case RouteKind::debug:
      co_await answer(socket, kNoContent);
      // The counter belongs to the whole wait, not to one connection. From message 201 on nothing
      // more is logged, but clicks are still counted.
      if (++debug_count <= kLoggedDebugMessages) logging::debug(kTarget, "[oauth-win][js] {}", route.msg);
      if (route.click) clicks->fetch_add(1);
      co_return Served{};
    case RouteKind::external:
      co_await answer(socket, kNoContent);
      logging::debug(kTarget, "[oauth-listener] 새 창 링크 마커 수신 — 취소된 네비게이션의 잔여 요청, 무시하고 계속 대기");
      co_return Served{};
    case RouteKind::token_body:
      // The page is sent before the decision is returned, because the wait ends with the decision
      // and nothing would answer this connection afterwards.
      co_await answer(socket, kDonePage);
      co_return Served{Decision(OAuthCallbackResult{OAuthCallbackResult::Kind::token_json, request.body, std::nullopt})};
    case RouteKind::token_query:
      co_await answer(socket, kDonePage);
      // The callback path was reached but held no token, so waiting on is pointless and the
      // sign-in ends with an error.
      if (!route.token) co_return Served{Decision(std::unexpected(IpcError::auth("error.auth.token_parse_failed")))};
      co_return Served{Decision(OAuthCallbackResult{OAuthCallbackResult::Kind::token_json, *route.token, std::nullopt})};
    case RouteKind::blocked:
      co_await answer(socket, kNoContent);
      logging::warn(kTarget, "[oauth-listener] 403 차단 페이지 감지 — 접속 IP 차단 추정, 로그인 중단 host={} via={}", route.host, route.via);
      co_return Served{Decision(std::unexpected(
          IpcError::auth_with_detail("error.auth.oauth_ip_blocked", "host=" + route.host + " via=" + route.via)))};
    case RouteKind::cancel:
      co_await answer(socket, kDonePage);
      co_return Served{Decision(OAuthCallbackResult{OAuthCallbackResult::Kind::cancelled, {}, std::nullopt})};
    case RouteKind::not_found: break;
  }
  // The secret never reaches the log: only the method and the path's shape after it.
  logging::debug(kTarget, "[oauth-listener] 알 수 없는 요청 404 — 대기 계속: {}", request.method);
  co_await answer(socket, kNotFound);
  co_return Served{};
}

}  // namespace

std::expected<OAuthFlowState, IpcError> bind_loopback_listener(const asio::any_io_executor& executor) {
  OAuthFlowState flow;
  std::error_code ec;
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  // Port 0 lets the system pick a free port, which is why it is read back from the acceptor below.
  // The loopback address keeps other machines from connecting.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first error when it is
  // checked.
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", ec.message()));
  auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", ec.message()));
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1)
    return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", "no random source"));
  // Two digits per byte with a leading zero (10 becomes "0a") make the secret 32 characters long
  // whatever the bytes are.
  for (unsigned char b : random) flow.secret += fmt::format("{:02x}", b);
  flow.listener = std::move(acceptor);
  flow.port = local.port();
  return flow;
}

asio::awaitable<std::expected<OAuthCallbackResult, IpcError>> wait_for_callback(const OAuthFlowState& flow,
                                                                                ClickCounter clicks,
                                                                                rt::Clock& clock) {
  unsigned debug_count = 0;
  // The loop ends with a decision or a failed accept only; it sets no limit of its own on the
  // total wait.
  for (;;) {
    std::error_code ec;
    tcp::socket socket = co_await flow.listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", ec.message()));
    // Each connection has 5 s: a client that sends nothing, or too slowly, is dropped and the next one served.
    auto serving = serve(socket, flow, clicks, debug_count);
    auto served = co_await rt::with_timeout(std::move(serving), 5s, clock);
    if (!served) {
      logging::debug(kTarget, "[oauth-listener] 5초 안에 요청이 끝나지 않음 — 연결 끊고 대기 계속");
      std::error_code ignored;
      // The timeout may have struck before serve closed the socket, so it is closed here; an error
      // from that is of no interest.
      socket.close(ignored);
      continue;
    }
    if (served->decision) co_return std::move(*served->decision);
  }
}

}  // namespace brimlet::auth::oauth2
