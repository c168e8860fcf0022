#pragma once
// Scheduled mail lives only on the backend's schedule-send service; these calls create, read, change and count it
// for the main account (the commands check that first) and keep nothing locally. Every call fetches the account's
// backend token, goes through the shared backend client with "JWT " authorization and the account's renewal, and
// passes the client's errors on unchanged.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"
#include "mail/scheduled_send/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::scheduled_send::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

struct ServiceContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string base_url;  // the service's origin, no trailing slash
};

// The largest message the service hands back or we hold whole.
inline constexpr std::uint64_t kEmlLimit = 52'428'800;

// The uploaded EML's file name: NUL, CR, LF, "/" and "\" removed, white space trimmed, leading dots removed,
// trimmed again; "scheduled.eml" when nothing is left.
std::string sanitize_eml_filename(std::string_view name);

asio::awaitable<Result<models::ScheduledEmail>> create_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             models::CreateScheduledEmailInput input);

struct DraftSchedule {
  std::string scheduled_time;
  std::optional<std::string> send_mode;
  std::optional<secure_mail::models::SecureMailOptions> secure_options;
  std::optional<std::string> snippet;
};
asio::awaitable<Result<models::ScheduledEmail>> create_scheduled_email_from_draft(ServiceContext ctx,
                                                                                 std::string account_id,
                                                                                 compose::ComposeRequest request,
                                                                                 DraftSchedule schedule);

asio::awaitable<Result<models::ScheduledEmail>> update_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             std::string email_id,
                                                                             models::UpdateScheduledEmailInput input);
asio::awaitable<Result<models::ScheduledEmail>> cancel_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             std::string email_id,
                                                                             std::string scheduled_time);

asio::awaitable<Result<std::vector<models::ScheduledEmail>>> list_scheduled_emails(ServiceContext ctx,
                                                                                  std::string account_id,
                                                                                  models::ListParams params);
asio::awaitable<Result<std::vector<models::ScheduledEmail>>> search_scheduled_emails(ServiceContext ctx,
                                                                                    std::string account_id,
                                                                                    models::SearchParams params);

asio::awaitable<Result<models::ScheduledEmail>> get_scheduled_email(ServiceContext ctx, std::string account_id,
                                                                   std::string email_id);

asio::awaitable<Result<std::string>> download_scheduled_email_eml(ServiceContext ctx, std::string account_id,
                                                                  std::string email_id,
                                                                  std::optional<std::uint64_t> chunk_size);
asio::awaitable<Result<void>> delete_scheduled_email_remote(ServiceContext ctx, std::string account_id,
                                                            std::string email_id);

// Downloads the message and writes attachment `ordinal` (from 1) to
// <attachments_root>/scheduled/<cleaned id>/<ordinal>_<cleaned name>; answers the path.
asio::awaitable<Result<std::filesystem::path>> save_scheduled_email_attachment(
    ServiceContext ctx, std::string account_id, std::string email_id, std::uint32_t ordinal,
    std::optional<std::filesystem::path> data_root);

struct StatusCounts {
  std::int64_t pending = 0;
  std::int64_t queued = 0;
  std::int64_t sent = 0;
  std::int64_t failed = 0;
  std::int64_t partial_failed = 0;
  std::int64_t cancelled = 0;
  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;
};
struct StatusCountsResult {
  StatusCounts counts;
  std::optional<std::string> etag;
  bool is_changed = true;
};
asio::awaitable<Result<StatusCountsResult>> get_status_counts(ServiceContext ctx, std::string account_id,
                                                              std::optional<std::string> etag);

}  // namespace brimlet::mail::scheduled_send::service
