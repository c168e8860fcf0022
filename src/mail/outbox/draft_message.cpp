/*
 * Rebuilds the bytes of a stored draft from its database row. The compose request is loaded first,
 * then the account's email and name, from which the sender identity is resolved; the builder turns
 * request and identity into the message. The first step to fail ends the chain, and its error text
 * goes back to the caller.
 */
#include "mail/outbox/draft_message.h"

#include "db/sqlite.h"
#include "mail/compose/builder.h"
#include "mail/outbox/identity.h"
#include "mail/outbox/load_request.h"

namespace brimlet::mail::outbox {

asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> load_account_email_and_display_name(
    db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("error.mail.outbox_failed: identity " + conn.error().text());
  auto stmt = conn->get().prepare("SELECT email, display_name FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected("error.mail.outbox_failed: identity " + stmt.error().text());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected("error.mail.outbox_failed: identity " + row.error().text());
  // A missing account gets its own key, apart from the database failures above.
  if (!*row) co_return std::unexpected("error.mail.not_found: account=" + account_id);
  co_return std::pair{stmt->column_text(0), stmt->column_text(1)};
}

// Parameters are taken by value so that they live in the coroutine frame across the awaits.
asio::awaitable<std::expected<std::string, std::string>> build_draft_message(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            std::string message_id,
                                                                            std::optional<std::string> header_id) {
  auto request = co_await load_compose_request(pool, message_id);
  if (!request) co_return std::unexpected(request.error());
  auto account = co_await load_account_email_and_display_name(pool, account_id);
  if (!account) co_return std::unexpected(account.error());
  // The request takes part in the choice, so the sender need not be the account's own address and
  // name.
  auto from = co_await resolve_from_identity(account->first, account->second, pool, account_id, *request);
  if (!from) co_return std::unexpected(from.error());
  compose::BuildInput input;
  input.from_address = from->address;
  input.from_name = from->name;
  input.keep_bcc = true;
  input.draft = true;
  input.message_id = std::move(header_id);
  // For example, "error.mail.x" passes through unchanged, while "bad header" becomes
  // "error.mail.compose_failed: bad header".
  auto built = compose::build_message(input, *request);
  // The builder's failures are keyed already; anything else gets the compose key.
  if (!built)
    co_return std::unexpected(built.error().starts_with("error.") ? built.error()
                                                                  : "error.mail.compose_failed: " + built.error());
  co_return std::move(built->bytes);
}

// Here the Message-ID is mandatory. Even an empty string reaches build_draft_message as a present
// value, not as "none".
asio::awaitable<std::expected<std::string, std::string>> build_imap_draft_raw(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string message_id,
                                                                             std::string header_id) {
  auto bytes = co_await build_draft_message(std::move(pool), std::move(account_id), std::move(message_id),
                                            std::move(header_id));
  co_return bytes;
}

}  // namespace brimlet::mail::outbox
