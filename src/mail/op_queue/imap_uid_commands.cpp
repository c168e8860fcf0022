/*
 * Sends UID MOVE, UID STORE and UID EXPUNGE on a session the caller has already selected on the
 * right mailbox. Each function checks the UID set, builds the command line and hands it to
 * run_collect with a time limit and an error prefix, then passes back success or the error text.
 * None of them selects a folder, so the UIDs are read against whatever mailbox is selected at that
 * moment.
 */
#include "mail/imap_client/exchange.h"
#include "mail/op_queue/imap_ops.h"

namespace brimlet::mail::op_queue::uid_commands {

using imap_client::CommandLine;
using imap_client::ExchangeErrors;
using imap_client::Keep;

asio::awaitable<std::expected<void, std::string>> uid_move(imap_client::ImapSession& session, std::string uid_set,
                                                           std::string target) {
  // The set is added to the command as raw text, so it is checked first; a bad one returns before
  // the session is touched.
  if (!imap_client::valid_uid_set_text(uid_set)) co_return std::unexpected(std::string("invalid argument: UID set"));
  CommandLine command("UID MOVE");
  command.raw(uid_set).mailbox(target);
  // Both error fields get this prefix. With uids 4:7 and target Archive it reads
  // "error.mail.move_failed: uids=4:7 target=Archive ".
  const std::string prefix = "error.mail.move_failed: uids=" + uid_set + " target=" + target + " ";
  ExchangeErrors errors{prefix, prefix};
  auto done = co_await imap_client::run_collect(session, "uid_move_set", imap_client::kLimit120, std::move(command),
                                                Keep::none, std::move(errors));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> uid_store(imap_client::ImapSession& session, std::string uid_set,
                                                            std::string store_item) {
  if (!imap_client::valid_uid_set_text(uid_set)) co_return std::unexpected(std::string("invalid argument: UID set"));
  CommandLine command("UID STORE");
  // The item is not checked here, so the caller must pass a complete one, such as +FLAGS (\Seen).
  command.raw(uid_set).raw(store_item);
  const std::string prefix = "error.mail.flag_update_failed: ";
  ExchangeErrors errors{prefix, prefix};
  // The FETCH answers reporting the new flags are collected and dropped, so they do not pile up as unsolicited.
  auto done = co_await imap_client::run_collect(session, "uid_store_flags", imap_client::kLimit120, std::move(command),
                                                Keep::fetch, std::move(errors));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> uid_expunge(imap_client::ImapSession& session, std::string uid_set) {
  if (!imap_client::valid_uid_set_text(uid_set)) co_return std::unexpected(std::string("invalid argument: UID set"));
  // UID EXPUNGE removes just those messages of the set that carry \Deleted, so that flag must be
  // stored beforehand.
  CommandLine command("UID EXPUNGE");
  command.raw(uid_set);
  const std::string prefix = "error.mail.expunge_failed: ";
  ExchangeErrors errors{prefix, prefix};
  auto done = co_await imap_client::run_collect(session, "uid_expunge", imap_client::kLimit120, std::move(command),
                                                Keep::none, std::move(errors));
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::op_queue::uid_commands
