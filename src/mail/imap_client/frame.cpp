#include "mail/imap_client/frame.h"

#include <fmt/core.h>

#include "mail/connection/connect.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/session.h"
#include "sync/sync_error.h"

namespace brimlet::mail::imap_client {

struct FrameTimer::State {
  connection::DeadlineGuard guard;
};

FrameTimer::FrameTimer(ImapSession& session, std::chrono::seconds limit) : state_(std::make_unique<State>()) {
  auto& clock = session.clock();
  auto executor = session.executor();
  if (!executor) return;  // no connection: the exchange fails on its own at once
  state_->guard = connection::DeadlineGuard(clock, clock.now() + limit, executor, session.aborter());
}

FrameTimer::~FrameTimer() = default;

bool FrameTimer::fired() const { return state_->guard.fired(); }

std::string timeout_text(std::string_view label, std::chrono::seconds limit) {
  return fmt::format("error.network.imap_timeout: {} ({}s)", label, limit.count());
}

bool poisons_session(std::string_view error) {
  return error.find("error.network.imap_timeout") != std::string_view::npos ||
         error.find("during parsing of") != std::string_view::npos;
}

bool over_answer_bounds(std::string_view error) {
  return error.find(kTooMuchUntagged) != std::string_view::npos ||
         error.find("during parsing of response: response too large") != std::string_view::npos ||
         error.find(kTooManyFolders) != std::string_view::npos;
}

std::expected<void, std::string> check_cancel(const rt::CancellationToken* token) {
  if (token != nullptr && token->is_cancelled()) return std::unexpected(sync::provider::SyncError::account_stopped().text());
  return {};
}

asio::awaitable<std::expected<void, std::string>> logout(ImapSession session) {
  auto reply = co_await session.run_framed("logout", std::chrono::seconds(30), CommandLine("LOGOUT"));
  session.close();
  if (!reply) {
    if (reply.error().starts_with("error.network.imap_timeout")) {
      co_return std::unexpected(std::move(reply.error()));
    }
    co_return std::unexpected(fmt::format("error.network.imap_connect_failed: logout {}", reply.error()));
  }
  if (!reply->ok()) {
    co_return std::unexpected(fmt::format("error.network.imap_connect_failed: logout {}", reply->server_text()));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> noop(ImapSession& session) {
  co_return noop_outcome(session, co_await session.run_framed(kNoopLabel, kNoopLimit, CommandLine("NOOP")));
}

std::expected<void, std::string> noop_outcome(ImapSession& session, std::expected<CommandReply, std::string> reply) {
  if (!reply) {
    if (reply.error().starts_with("error.network.imap_timeout")) return std::unexpected(std::move(reply.error()));
    return std::unexpected(fmt::format("error.network.imap_connect_failed: noop {}", reply.error()));
  }
  session.push_unsolicited(std::move(reply->untagged));
  if (!reply->ok()) {
    return std::unexpected(fmt::format("error.network.imap_connect_failed: noop {}", reply->server_text()));
  }
  return {};
}

}  // namespace brimlet::mail::imap_client
