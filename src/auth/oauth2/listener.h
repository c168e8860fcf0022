#pragma once
// The loopback listener of the sign-in window: bound on 127.0.0.1 before the landing request, served one
// connection at a time (each within 5 s) until one of the window script's requests decides the sign-in.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "error/ipc_error.h"
#include "rt/clock.h"

namespace brimlet::auth::oauth2 {

struct OAuthFlowState {
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
  std::uint16_t port = 0;
  std::string secret;  // 128 random bits in hex: every route of this flow starts with "/<secret>/"
};

struct OAuthCallbackResult {
  enum class Kind { code, token_json, cancelled };
  Kind kind = Kind::cancelled;
  std::string text;                  // the code, or the token message
  std::optional<std::string> state;  // with a code
};

std::expected<OAuthFlowState, error::IpcError> bind_loopback_listener(const asio::any_io_executor& executor);

using ClickCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Ends with the token message, a cancellation, or an error (AUTH "error.auth.oauth_ip_blocked",
// "error.auth.token_parse_failed", NETWORK "error.auth.token_response_read_failed", or NETWORK
// "error.auth.oauth_callback_failed" when accepting fails). Stray, slow and foreign requests leave it waiting.
asio::awaitable<std::expected<OAuthCallbackResult, error::IpcError>> wait_for_callback(const OAuthFlowState& flow,
                                                                                     ClickCounter clicks,
                                                                                     rt::Clock& clock);

}  // namespace brimlet::auth::oauth2
