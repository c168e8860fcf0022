#pragma once
// Where an answer's Google Calendar clients come from: every attempt of the token retry takes a fresh "gmail_api"
// token and builds its own calendar client from it, so a renewed token is never mixed with a refused one.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "gmail/auth_retry.h"
#include "gmail/calendar/client.h"
#include "platform/app_handle.h"

namespace brimlet::calendar::google_rsvp {

using gmail::calendar::client::GoogleCalendarClient;

template <typename T>
using CalendarOp = std::function<asio::awaitable<std::expected<T, gmail::GmailError>>(const GoogleCalendarClient&)>;

struct ClientSource {
  db::pool::PoolHandle pool;
  std::string account_id;
  std::optional<platform::AppHandle> app;
  std::optional<gmail::auth_retry::TokenAccess> token_access{};  // a test's stand-in for the token store

  gmail::auth_retry::TokenAccess tokens() const {
    return token_access ? *token_access : gmail::auth_retry::stored_tokens(pool, app);
  }

  // One attempt: `op` with a calendar client on the attempt's token (no cancellation token, the 60 s limit).
  template <typename T>
  static asio::awaitable<std::expected<T, gmail::GmailError>> run(gmail::GmailClient attempt, CalendarOp<T> op) {
    const GoogleCalendarClient client(attempt.access_token());
    auto done = co_await op(client);
    co_return done;
  }
};

// `op` under the token retry: after a 401, once more on a renewed token.
template <typename T>
asio::awaitable<std::expected<T, gmail::GmailError>> with_calendar_client(const ClientSource& source,
                                                                          std::string label, CalendarOp<T> op) {
  auto attempt = [op](gmail::GmailClient client) { return ClientSource::run<T>(std::move(client), op); };
  const gmail::auth_retry::TokenAccess tokens = source.tokens();
  auto done = co_await gmail::auth_retry::with_auth_retry_value<T>(tokens, source.account_id, std::move(label),
                                                                   std::move(attempt));
  co_return done;
}

}  // namespace brimlet::calendar::google_rsvp
