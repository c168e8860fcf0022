#pragma once
// Older mail for one folder on demand: one older window over IMAP, one older round of the Gmail synchroniser, or
// nothing at all for a virtual mailbox.
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "sync/imap_provider/older.h"

namespace brimlet::commands::mail {

using OlderResult = sync::imap_provider::older::FetchOlderResult;
using OlderFetch = std::function<asio::awaitable<std::expected<OlderResult, sync::provider::SyncError>>(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string folder_id)>;

struct OlderMailContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  // One interactive older window under the account's cancellation token.
  OlderFetch imap = imap_older_window();
  // One older round of the Gmail synchroniser once it is installed; until then every call fails naming it.
  OlderFetch gmail = installed_gmail_older();

  static OlderFetch imap_older_window();
  static OlderFetch unavailable_gmail_older();
  static OlderFetch installed_gmail_older();
  // At start, before any command runs.
  static void install_gmail_older(OlderFetch fetch);
};

asio::awaitable<std::expected<OlderResult, error::IpcError>> fetch_older_messages(OlderMailContext ctx,
                                                                                  std::string account_id,
                                                                                  std::string folder_id);

}  // namespace brimlet::commands::mail
