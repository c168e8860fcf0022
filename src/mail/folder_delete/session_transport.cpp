#include "mail/folder_delete/session_transport.h"

#include "mail/imap_client/exchange.h"
#include "mail/imap_client/frame.h"

namespace brimlet::mail::folder_delete {

std::expected<imap_client::CommandLine, std::string> delete_command(std::string_view full_path) {
  const auto form = imap_client::argument_form(full_path);
  if (!form) return std::unexpected("invalid argument: CR, LF or NUL in a mailbox name");
  imap_client::CommandLine command("DELETE");
  if (*form == imap_client::ArgumentForm::literal) {
    command.mailbox(full_path);
  } else {
    command.raw(imap_client::quote(full_path));  // checked above: printable ASCII only
  }
  return command;
}

void SessionTransport::note(const std::string& error) {
  if (imap_client::poisons_session(error)) poisoned_ = true;
}

asio::awaitable<std::expected<std::vector<imap_client::ImapFolder>, std::string>> SessionTransport::list() {
  auto listed = co_await imap_client::list_folders(session_);
  if (!listed) note(listed.error());
  co_return listed;
}

asio::awaitable<std::expected<void, std::string>> SessionTransport::delete_folder(std::string full_path) {
  const std::string prefix(kDeleteFailedPrefix);
  auto command = delete_command(full_path);
  if (!command) co_return std::unexpected(prefix + command.error());
  imap_client::ExchangeErrors errors{prefix, prefix};
  auto done = co_await imap_client::run_collect(session_, "delete_folder", imap_client::kLimit120,
                                                std::move(*command), imap_client::Keep::none, std::move(errors));
  if (!done) {
    note(done.error());
    co_return std::unexpected(std::move(done.error()));
  }
  co_return std::expected<void, std::string>();
}

}  // namespace brimlet::mail::folder_delete
