/*
 * Serves the operation queue's Gmail interface by building token access for the given pool on each
 * call and passing the work on. Label writes and deletions go to gmail::modify, the label read
 * runs under the shared auth retry, and reapply builds a short-lived sync provider. The object
 * keeps just the app handle and the token factory, so calls share no pool or account state here.
 * Results come back as GmailError, except for reapply, which speaks SyncError.
 */
#include "sync/gmail_provider/real_gmail_api.h"

#include "gmail/modify.h"
#include "sync/gmail_provider/reapply.h"

namespace brimlet::sync::gmail_provider {

// The app handle is copied into the lambda as well as passed on, since stored_tokens needs it each
// time the factory is called.
RealGmailApi::RealGmailApi(std::optional<platform::AppHandle> app)
    : RealGmailApi(app, [app](db::pool::PoolHandle pool) { return gmail::auth_retry::stored_tokens(std::move(pool), app); }) {}

RealGmailApi::RealGmailApi(std::optional<platform::AppHandle> app, TokenSource make_tokens)
    : app_(std::move(app)), make_tokens_(std::move(make_tokens)) {}

// Answers whether a client can be made for the account. The client itself is dropped and an empty
// session stands for success, so later calls get their tokens anew.
asio::awaitable<std::expected<mail::op_queue::GmailSession, gmail::GmailError>> RealGmailApi::client(
    db::pool::PoolHandle pool, std::string account_id) {
  // The token access lives in this coroutine's frame until the awaited call has finished; the
  // other methods hold theirs the same way.
  const auto tokens = make_tokens_(std::move(pool));
  auto made = co_await gmail::auth_retry::client(tokens, std::move(account_id));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return mail::op_queue::GmailSession{};
}

asio::awaitable<std::expected<void, gmail::GmailError>> RealGmailApi::modify(db::pool::PoolHandle pool,
                                                                             std::string account_id, std::string id,
                                                                             std::vector<std::string> add,
                                                                             std::vector<std::string> remove) {
  const auto tokens = make_tokens_(std::move(pool));
  auto done = co_await gmail::modify::modify_message(tokens, std::move(account_id), std::move(id), std::move(add),
                                                     std::move(remove));
  co_return done;
}

// The whole id list goes on in one call, and the same add and remove lists apply to each id. The
// single result covers the list, so a failure does not tell which id caused it.
asio::awaitable<std::expected<void, gmail::GmailError>> RealGmailApi::batch_modify(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::vector<std::string> ids,
                                                                                   std::vector<std::string> add,
                                                                                   std::vector<std::string> remove) {
  const auto tokens = make_tokens_(std::move(pool));
  auto done = co_await gmail::modify::batch_modify(tokens, std::move(account_id), std::move(ids), std::move(add),
                                                   std::move(remove));
  co_return done;
}

// Touches no local rows itself; the result tells how the request to Gmail went.
asio::awaitable<std::expected<void, gmail::GmailError>> RealGmailApi::batch_delete(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::vector<std::string> ids) {
  const auto tokens = make_tokens_(std::move(pool));
  auto done = co_await gmail::modify::batch_delete(tokens, std::move(account_id), std::move(ids));
  co_return done;
}

asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, provider::SyncError>> RealGmailApi::reapply(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> ids,
    std::optional<rt::CancellationToken> cancel) {
  // The pool is used twice in this argument list, so it is copied. The provider stays in this
  // frame because reapply takes it by reference.
  GmailApiSyncProvider provider(pool, app_, make_tokens_(pool));
  // The caller's token has to be bound before reapply runs: the first use inside would bind the
  // account's own token, and a later binding would be ignored.
  if (cancel) provider = std::move(provider).with_cancel_token(*cancel);
  auto outcome = co_await gmail_provider::reapply(provider, std::move(account_id), std::move(ids));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The count of failed ids comes first, then whether anything changed: two failures among five
  // ids with the others saved give {2, true}.
  co_return std::pair<std::uint64_t, bool>{outcome->failed, outcome->changed};
}

asio::awaitable<std::expected<std::vector<std::string>, gmail::GmailError>> RealGmailApi::label_ids(
    db::pool::PoolHandle pool, std::string account_id, std::string id) {
  const auto tokens = make_tokens_(std::move(pool));
  // The id is read from the closure and not moved out of it, so a second run after a renewal still
  // finds it. As a coroutine lambda, it needs its closure alive until each run ends.
  auto op = [id = std::move(id)](gmail::GmailClient c) -> asio::awaitable<std::expected<std::vector<std::string>, gmail::GmailError>> {
    auto meta = co_await c.get_message_metadata(id);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return std::move(meta->label_ids);
  };
  auto labels = co_await gmail::auth_retry::with_auth_retry_value<std::vector<std::string>>(
      tokens, std::move(account_id), "labels.read", std::move(op));
  co_return labels;
}

}  // namespace brimlet::sync::gmail_provider
