/*
 * Wraps each draft call of the client in an operation that `auth_retry` can run more than once.
 * The arguments move from the coroutine's parameters into the operation, and the operation moves
 * into the retry helper, which hands it a client for each run. `tokens` is held by reference
 * across the suspension, so the caller must keep it alive until the awaitable has finished.
 */
#include "gmail/drafts.h"

namespace brimlet::gmail::drafts {

asio::awaitable<std::expected<GmailDraft, GmailError>> create_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                              std::string account_id, std::string raw,
                                                                              std::optional<std::string> thread_id) {
  auto op = [raw = std::move(raw),
             thread_id = std::move(thread_id)](GmailClient c) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
    // `raw` and `thread_id` are passed without a move, so that a second run sends the same message
    // to the same thread.
    auto draft = co_await c.create_draft(raw, thread_id);
    co_return draft;
  };
  // The template argument is the success type. Calls without a result use `with_auth_retry` and
  // the named `Operation` type instead.
  auto draft = co_await auth_retry::with_auth_retry_value<GmailDraft>(tokens, std::move(account_id), "draft.create",
                                                                      std::move(op));
  co_return draft;
}

asio::awaitable<std::expected<GmailDraft, GmailError>> update_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                              std::string account_id,
                                                                              std::string draft_id, std::string raw,
                                                                              std::optional<std::string> thread_id) {
  // `draft_id` and `raw` are both strings, so swapping them in the call below would still compile.
  auto op = [draft_id = std::move(draft_id), raw = std::move(raw),
             thread_id = std::move(thread_id)](GmailClient c) -> asio::awaitable<std::expected<GmailDraft, GmailError>> {
    auto draft = co_await c.update_draft(draft_id, raw, thread_id);
    co_return draft;
  };
  auto draft = co_await auth_retry::with_auth_retry_value<GmailDraft>(tokens, std::move(account_id), "draft.update",
                                                                      std::move(op));
  co_return draft;
}

asio::awaitable<std::expected<void, GmailError>> delete_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                        std::string account_id, std::string draft_id) {
  auth_retry::Operation op = [draft_id = std::move(draft_id)](
                                 GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    auto done = co_await c.delete_draft(draft_id);
    co_return done;
  };
  auto done = co_await auth_retry::with_auth_retry(tokens, std::move(account_id), "draft.delete", std::move(op));
  co_return done;
}

}  // namespace brimlet::gmail::drafts
