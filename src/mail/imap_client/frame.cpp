#include "mail/imap_client/frame.h"

#include <fmt/core.h>

#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

struct FrameTimer::State {};
FrameTimer::FrameTimer(ImapSession&, std::chrono::seconds) : state_(std::make_unique<State>()) {}
FrameTimer::~FrameTimer() = default;
bool FrameTimer::fired() const { return false; }

std::string timeout_text(std::string_view label, std::chrono::seconds limit) {
  return fmt::format("error.network.imap_timeout: {} ({}s)", label, limit.count());
}

bool poisons_session(std::string_view error) {
  return error.find("error.network.imap_timeout") != std::string_view::npos ||
         error.find("during parsing of") != std::string_view::npos;
}

std::expected<void, std::string> check_cancel(const rt::CancellationToken* token) {
  if (token != nullptr && token->is_cancelled()) return std::unexpected(std::string(kCancelledText));
  return {};
}

asio::awaitable<std::expected<void, std::string>> logout(ImapSession) {
  co_return std::unexpected(std::string("error.network.imap_connect_failed: logout not built yet"));
}
asio::awaitable<std::expected<void, std::string>> noop(ImapSession&) {
  co_return std::unexpected(std::string("error.network.imap_connect_failed: noop not built yet"));
}

}  // namespace brimlet::mail::imap_client
