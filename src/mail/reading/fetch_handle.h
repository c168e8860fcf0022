#pragma once
// Where a message's server copy lives and one download of its body from there. Gmail downloads go through a
// replaceable source; until the Gmail synchroniser is installed, every Gmail download fails naming it.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/bodies.h"
#include "platform/app_handle.h"
#include "sync/imap_provider/foreground.h"

namespace brimlet::mail::reading {

using sync::imap_provider::FetchBodyResult;
using sync::provider::SyncError;

struct ImapHandle {
  std::string folder_id;
  std::uint32_t uid = 0;
  bool operator==(const ImapHandle&) const = default;
};
struct GmailHandle {
  std::string gmail_id;
  bool operator==(const GmailHandle&) const = default;
};
using MessageFetchHandle = std::variant<ImapHandle, GmailHandle>;

// The Gmail side of a body download.
class GmailBodySource {
 public:
  virtual ~GmailBodySource() = default;
  virtual asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_message_body(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
      std::string gmail_id) = 0;
  // The message's header list in metadata form, in the API's order; the failure's display text.
  virtual asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>>
  message_headers(db::pool::PoolHandle pool, std::string account_id, std::string gmail_id) = 0;
  // The whole message as the API gives it in raw form. The default fails as the missing synchroniser.
  virtual asio::awaitable<std::expected<std::string, SyncError>> fetch_message_raw(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
      std::string gmail_id);
};
// Fails every call naming what is missing: "gmail synchroniser not available" (a connection error) or
// "gmail client not available".
std::shared_ptr<GmailBodySource> unavailable_gmail_bodies();
void install_gmail_bodies(std::shared_ptr<GmailBodySource> source);  // nullptr: the unavailable default
std::shared_ptr<GmailBodySource> installed_gmail_bodies();

// The message's Gmail id when stored; otherwise the picked membership's folder and UID; otherwise none.
asio::awaitable<std::optional<MessageFetchHandle>> message_fetch_handle(db::pool::PoolHandle pool,
                                                                        storage::MessageDetail detail);
// The stored Gmail id; a database failure counts as none.
asio::awaitable<std::optional<std::string>> stored_gmail_id(db::pool::PoolHandle pool, std::string message_id);

asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_by_handle(db::pool::PoolHandle pool,
                                                                           std::optional<platform::AppHandle> app,
                                                                           std::string account_id,
                                                                           std::string message_id,
                                                                           MessageFetchHandle handle);

// The message's whole source and, for IMAP, the folder generation seen when its folder was selected.
struct RawFetched {
  std::string bytes;
  std::optional<std::uint32_t> generation;
};
asio::awaitable<std::expected<RawFetched, SyncError>> fetch_message_raw_bytes(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              MessageFetchHandle handle,
                                                                              std::optional<platform::AppHandle> app);

// The guard of every write of what the download brought: the body id seen before it, and the Gmail id or the
// membership with its generation.
storage::ServerWriteGuard write_guard(const MessageFetchHandle& handle, std::optional<std::string> expected_body_id,
                                      const FetchBodyResult& fetched);

// "error.sync.stale_uid" in the display text: NOT_FOUND "error.mail.not_found"; otherwise NETWORK
// "error.mail.body_fetch_failed" with the display text.
error::IpcError body_fetch_error(const SyncError& error);

}  // namespace brimlet::mail::reading
