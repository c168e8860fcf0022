#include "mail/imap_client/session.h"

#include "mail/connection/connect.h"

namespace brimlet::mail::imap_client {

struct ImapResponse::Owned {};
ImapResponse::ImapResponse() = default;
ImapResponse::ImapResponse(ImapResponse&&) noexcept = default;
ImapResponse& ImapResponse::operator=(ImapResponse&&) noexcept = default;
ImapResponse::~ImapResponse() = default;
std::expected<ImapResponse, std::string> ImapResponse::parse(std::string) {
  return std::unexpected(std::string("not built yet"));
}
std::string_view ImapResponse::raw() const { return {}; }
bool ImapResponse::is_tagged() const { return false; }
bool ImapResponse::is_continuation() const { return false; }
std::string CommandReply::server_text() const { return {}; }

struct ImapSession::Core {
  explicit Core(rt::Clock& c) : clock(c) {}
  rt::Clock& clock;
  std::vector<std::string> caps;
};
ImapSession::ImapSession(connection::Stream, rt::Clock& clock) : core_(std::make_shared<Core>(clock)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

asio::awaitable<std::expected<CommandReply, std::string>> ImapSession::run(CommandLine, ContinuationResponder) {
  co_return std::unexpected(std::string("not built yet"));
}
asio::awaitable<std::expected<CommandReply, std::string>> ImapSession::run_framed(std::string_view,
                                                                                  std::chrono::seconds, CommandLine,
                                                                                  ContinuationResponder) {
  co_return std::unexpected(std::string("not built yet"));
}
asio::awaitable<std::expected<std::string, std::string>> ImapSession::send(const CommandLine&) {
  co_return std::unexpected(std::string("not built yet"));
}
asio::awaitable<std::expected<void, std::string>> ImapSession::send_line(std::string_view) {
  co_return std::unexpected(std::string("not built yet"));
}
asio::awaitable<std::expected<ImapResponse, std::string>> ImapSession::next_response() {
  co_return std::unexpected(std::string("not built yet"));
}
std::optional<ImapResponse> ImapSession::try_next_response() { return std::nullopt; }
asio::awaitable<void> ImapSession::response_ready() { co_return; }
std::vector<ImapResponse> ImapSession::take_unsolicited() { return {}; }
void ImapSession::push_unsolicited(std::vector<ImapResponse>) {}
const std::vector<std::string>& ImapSession::capabilities() const { return core_->caps; }
bool ImapSession::has_capability(std::string_view) const { return false; }
void ImapSession::set_capabilities(std::vector<std::string> names) { core_->caps = std::move(names); }
bool ImapSession::poisoned() const { return true; }
void ImapSession::poison() {}
bool ImapSession::closed() const { return true; }
void ImapSession::close() {}
rt::Clock& ImapSession::clock() const { return core_->clock; }
std::optional<std::string> ImapSession::peer() const { return std::nullopt; }

}  // namespace brimlet::mail::imap_client
