/*
 * Changes labels and messages through the client, each function as one operation run under
 * `auth_retry`. The arguments move into the operation's captures and the operation moves into the
 * retry helper, which calls it with a client. The result, a label or nothing, comes back
 * unchanged, as does the error. `tokens` is only referenced, so it must outlive the awaitable.
 */
#include "gmail/modify.h"

namespace brimlet::gmail::modify {

// Each operation is a coroutine of its own so that the client it is given lives in its frame: the client's
// calls are member coroutines and keep a pointer to it.

asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(const auth_retry::TokenAccess& tokens,
                                                                   std::string account_id, std::string name) {
  // The lambda is not mutable, so its captures stay as they are and a repeated run sends the same
  // name.
  auto op = [name = std::move(name)](GmailClient c) -> asio::awaitable<std::expected<GmailLabel, GmailError>> {
    auto label = co_await c.create_label(name);
    co_return label;
  };
  auto label = co_await auth_retry::with_auth_retry_value<GmailLabel>(tokens, std::move(account_id), "labels.create",
                                                                      std::move(op));
  co_return label;
}

asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(const auth_retry::TokenAccess& tokens,
                                                                   std::string account_id, std::string label_id,
                                                                   std::string new_name) {
  // The id and the new name are both strings; their order in the client call is the only thing
  // that tells them apart.
  auto op = [label_id = std::move(label_id),
             new_name = std::move(new_name)](GmailClient c) -> asio::awaitable<std::expected<GmailLabel, GmailError>> {
    auto label = co_await c.rename_label(label_id, new_name);
    co_return label;
  };
  auto label = co_await auth_retry::with_auth_retry_value<GmailLabel>(tokens, std::move(account_id), "labels.patch",
                                                                      std::move(op));
  co_return label;
}

asio::awaitable<std::expected<void, GmailError>> delete_label(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::string label_id) {
  // Declared as `Operation` and run by `with_auth_retry`, since a deletion yields no value on
  // success.
  auth_retry::Operation op = [label_id = std::move(label_id)](
                                 GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    auto done = co_await c.delete_label(label_id);
    co_return done;
  };
  auto done = co_await auth_retry::with_auth_retry(tokens, std::move(account_id), "labels.delete", std::move(op));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> modify_message(const auth_retry::TokenAccess& tokens,
                                                               std::string account_id, std::string message_id,
                                                               std::vector<std::string> add,
                                                               std::vector<std::string> remove) {
  // `add` and `remove` have the same type, so exchanging them would compile and turn the change
  // round: labels meant to be added would be taken off. Both lists are passed to the client as
  // given, empty ones included.
  auth_retry::Operation op = [message_id = std::move(message_id), add = std::move(add), remove = std::move(remove)](
                                 GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    auto done = co_await c.modify_message(message_id, add, remove);
    co_return done;
  };
  auto done = co_await auth_retry::with_auth_retry(tokens, std::move(account_id), "modify", std::move(op));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> batch_modify(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::vector<std::string> ids,
                                                             std::vector<std::string> add,
                                                             std::vector<std::string> remove) {
  // The ids go to the client in a single call, without a split or a check for an empty list at
  // this level, and the same `add` and `remove` lists apply to all of them.
  auth_retry::Operation op = [ids = std::move(ids), add = std::move(add), remove = std::move(remove)](
                                 GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    auto done = co_await c.batch_modify(ids, add, remove);
    co_return done;
  };
  auto done = co_await auth_retry::with_auth_retry(tokens, std::move(account_id), "batchModify", std::move(op));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> batch_delete(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::vector<std::string> ids) {
  // The list is captured whole, so a repeated run names the same ids again, not just those left
  // over from the first run.
  auth_retry::Operation op = [ids = std::move(ids)](GmailClient c) -> asio::awaitable<std::expected<void, GmailError>> {
    auto done = co_await c.batch_delete(ids);
    co_return done;
  };
  auto done = co_await auth_retry::with_auth_retry(tokens, std::move(account_id), "batchDelete", std::move(op));
  co_return done;
}

}  // namespace brimlet::gmail::modify
