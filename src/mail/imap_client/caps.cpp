#include "mail/imap_client/caps.h"

#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_caps {

CapsTable& caps() {
  static CapsTable table;
  return table;
}

void forget(std::string_view account_id) {
  auto& table = caps();
  std::lock_guard lock(table.mutex);
  if (auto it = table.entries.find(account_id); it != table.entries.end()) table.entries.erase(it);
}

}  // namespace brimlet::mail::imap_caps

namespace brimlet::mail::imap_client {

asio::awaitable<Capabilities> resolve_caps(ImapSession&, std::string) { co_return Capabilities{}; }

asio::awaitable<std::expected<MailboxStatus, std::string>> select_folder(ImapSession&, std::string) {
  co_return std::unexpected(std::string("error.mail.folder_list_failed: not built yet"));
}

asio::awaitable<std::expected<std::pair<MailboxStatus, bool>, std::string>> select_folder_with_condstore_fallback(
    ImapSession&, std::string, bool, const rt::CancellationToken*) {
  co_return std::unexpected(std::string("error.mail.folder_list_failed: not built yet"));
}

}  // namespace brimlet::mail::imap_client
