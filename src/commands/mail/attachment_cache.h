#pragma once
// The attachment download cache: one attachment row made into a file under data root / "attachments" / message
// id, fetched from the server once and recorded on the row, and a row still pointing at a file outside that folder
// (the user's own file of a draft or sent message) brought inside first.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/reading/neighbours.h"
#include "platform/app_handle.h"
#include "sync/sync_error.h"

namespace brimlet::commands::mail {

using sync::provider::SyncError;

// Where a raw message comes from. The Gmail side is replaceable: until the Gmail synchroniser offers raw reads,
// it fails with a connection error naming what is missing.
struct RawMessageSources {
  std::function<asio::awaitable<std::expected<std::string, SyncError>>(
      db::pool::PoolHandle, std::string account_id, std::string folder_id, std::uint32_t uid)>
      imap;
  std::function<asio::awaitable<std::expected<std::string, SyncError>>(
      db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string account_id, std::string gmail_id)>
      gmail;
};
RawMessageSources default_raw_sources();
// The process-wide Gmail raw reader; nullptr puts the failing default back.
using GmailRawReader = decltype(RawMessageSources::gmail);
void install_gmail_raw_reader(GmailRawReader reader);

struct CacheServices {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::optional<std::filesystem::path> data_root;
  RawMessageSources sources = default_raw_sources();
};

asio::awaitable<std::expected<std::string, error::IpcError>> fetch_and_cache_attachment(CacheServices services,
                                                                                        std::string attachment_id);

// The cache the reading commands reach through their seam; built with the handle and the data root of the process.
std::shared_ptr<brimlet::mail::reading::AttachmentCache> disk_attachment_cache(std::optional<platform::AppHandle> app);

}  // namespace brimlet::commands::mail
