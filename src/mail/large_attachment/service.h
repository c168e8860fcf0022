#pragma once
// A file too large for mail goes to the backend's storage service and travels as a download link: the file is
// checked here, prepared on the service, streamed to it with progress events and a cancel, and answered with the
// service's record of the stored file. Main account only (the commands check that first); nothing is kept locally
// but the table of uploads in progress.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/large_attachment/content_type.h"
#include "mail/large_attachment/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::large_attachment::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

inline constexpr std::string_view kProgressEvent = "mail:large_attachment_progress";

struct ServiceContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string base_url;  // the storage service's origin, no trailing slash
  std::optional<std::filesystem::path> attachments_root;  // none: <data root>/attachments
};

// The local checks, in order: a path the user may not attach or that cannot be examined counts as missing, then
// a size above 5 GiB, then an empty file. The size on success.
Result<std::uint64_t> check_local_file(const std::optional<std::uint64_t>& size, const std::string& filename);

asio::awaitable<Result<models::LaRemoteFile>> upload_large_attachment(ServiceContext ctx, std::string account_id,
                                                                      std::string upload_key, std::string path,
                                                                      std::string filename,
                                                                      std::optional<std::string> mime_type);

// Stops the upload of the key: its handle removed and its flag set; the service is told to drop the prepared
// upload when it has an id. A key that is not registered (or still preparing) sends nothing.
asio::awaitable<Result<void>> cancel_large_attachment(ServiceContext ctx, std::string account_id,
                                                      std::string upload_key);

asio::awaitable<Result<void>> delete_large_attachment(ServiceContext ctx, std::string account_id,
                                                      std::string file_id);

// The name the statistics show for a path: its last normal component ("docs/a.pdf/." gives a.pdf), or the whole
// path when it has none (empty, "/", ".", a last component "..").
std::string stat_filename(std::string_view path);
// One row per path, in order; a path the user may not attach is reported as not existing.
asio::awaitable<std::vector<models::LaFileStat>> stat_attachment_files(ServiceContext ctx,
                                                                       std::vector<std::string> paths);

}  // namespace brimlet::mail::large_attachment::service
