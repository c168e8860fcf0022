#include "mail/large_attachment/service.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "auth/rework/refresh_fn.h"
#include "logging/log.h"
#include "mail/compose/path_guard.h"
#include "mail/large_attachment/client.h"
#include "mail/large_attachment/registry.h"
#include "mail/zeph_auth/zeph_auth.h"
#include "platform/http/client.h"

namespace brimlet::mail::large_attachment::service {
namespace {

using client::kLogTarget;
using client::kTag;
using models::LaError;
using models::LaErrorKind;

constexpr std::string_view kCancelledKey = "error.mail.large_attachment.cancelled";

asio::awaitable<Result<client::StorageCall>> storage_call(const ServiceContext& ctx, const std::string& account_id) {
  auto token = co_await zeph_auth::zeph_access_token(ctx.pool, account_id, std::string(kTag));
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
  co_return client::StorageCall{ctx.client, ctx.base_url, account_id, std::move(*token), std::move(refresh)};
}

// The size of a path the user may attach, without opening it; none when it may not be read or examined.
asio::awaitable<std::optional<std::uint64_t>> allowed_file_size(const ServiceContext& ctx,
                                                                std::optional<std::string> account_id,
                                                                const std::string& path,
                                                                std::optional<std::filesystem::path>* resolved_out) {
  auto resolved = co_await compose::allowed_attachment_file(ctx.pool, std::move(account_id), path,
                                                            ctx.attachments_root);
  if (!resolved) co_return std::nullopt;
  struct ::stat st {};
  if (::stat(resolved->c_str(), &st) != 0) co_return std::nullopt;
  if (resolved_out) *resolved_out = *resolved;
  co_return static_cast<std::uint64_t>(st.st_size);
}

// Progress events leave the transport's thread at once: each is posted, in order, to a strand of the runtime.
std::shared_ptr<const platform::http::UploadProgress> progress_emitter(const ServiceContext& ctx,
                                                                       asio::any_io_executor executor,
                                                                       std::string upload_key, std::uint64_t total) {
  if (!ctx.app) return nullptr;
  auto strand = asio::make_strand(executor);
  platform::http::UploadProgress emit = [app = *ctx.app, strand, key = std::move(upload_key), total](
                                            std::uint32_t percent, std::uint64_t sent) {
    asio::post(strand, [app, key, percent, sent, total] {
      (void)app.emit_all(kProgressEvent, models::progress_payload(key, percent, sent, total));
    });
  };
  return std::make_shared<const platform::http::UploadProgress>(std::move(emit));
}

asio::awaitable<Result<models::LaRemoteFile>> registered_upload(const ServiceContext& ctx, const std::string& account_id,
                                                                const std::string& upload_key,
                                                                std::shared_ptr<std::atomic<bool>> flag,
                                                                const std::filesystem::path& resolved,
                                                                const std::string& filename,
                                                                const std::string& content_type, std::uint64_t size) {
  auto prepare_call = co_await storage_call(ctx, account_id);
  if (!prepare_call) co_return std::unexpected(std::move(prepare_call.error()));
  auto upload_id = co_await client::prepare_upload(*prepare_call, filename, content_type, size);
  if (!upload_id) co_return std::unexpected(std::move(upload_id.error()));
  if (!registry::attach_upload_id(upload_key, *upload_id)) {
    // Cancelled while the prepare request was out: the service drops the prepared upload, no byte is sent.
    auto dropped = co_await client::cancel_upload(*prepare_call, *upload_id);
    if (!dropped)
      logging::warn(kLogTarget, "{}: 취소 경합 — prepare 후 서버 cancel 실패 account={} code={} message={}", kTag,
                    account_id, error::code_text(dropped.error().code), dropped.error().message);
    co_return std::unexpected(error::IpcError::validation(std::string(kCancelledKey)));
  }
  auto upload_call = co_await storage_call(ctx, account_id);
  if (!upload_call) co_return std::unexpected(std::move(upload_call.error()));
  auto executor = co_await asio::this_coro::executor;
  client::UploadSource source{resolved.string(), size, filename, content_type, flag,
                              progress_emitter(ctx, executor, upload_key, size)};
  co_return co_await client::upload(*upload_call, std::move(*upload_id), std::move(source));
}

}  // namespace

Result<std::uint64_t> check_local_file(const std::optional<std::uint64_t>& size, const std::string& filename) {
  if (!size) return std::unexpected(LaError(LaErrorKind::FileNotFound).with_param("filename", filename).to_ipc_error());
  if (*size > models::kMaxUploadBytes)
    return std::unexpected(
        LaError(LaErrorKind::FileTooLarge).with_param("filename", filename).with_param("limit", "5GB").to_ipc_error());
  if (*size == 0) return std::unexpected(LaError(LaErrorKind::EmptyFile).with_param("filename", filename).to_ipc_error());
  return *size;
}

asio::awaitable<Result<models::LaRemoteFile>> upload_large_attachment(ServiceContext ctx, std::string account_id,
                                                                      std::string upload_key, std::string path,
                                                                      std::string filename,
                                                                      std::optional<std::string> mime_type) {
  const std::string content_type = resolve_content_type(filename, mime_type);
  std::optional<std::filesystem::path> resolved;
  auto measured = co_await allowed_file_size(ctx, account_id, path, &resolved);
  auto size = check_local_file(measured, filename);
  if (!size) {
    logging::warn(kLogTarget, "{}: 로컬 사전 검증 거부 account={} filename={} size={} exists={} code={} message={}",
                  kTag, account_id, filename, measured.value_or(0), measured.has_value(),
                  error::code_text(size.error().code), size.error().message);
    co_return std::unexpected(std::move(size.error()));
  }
  logging::info(kLogTarget, "{}: 업로드 시작 account={} filename={} size={}", kTag, account_id, filename, *size);
  auto flag = registry::register_upload(upload_key);
  auto result = co_await registered_upload(ctx, account_id, upload_key, flag, *resolved, filename, content_type, *size);
  registry::remove_if_owned(upload_key, flag);
  if (!result) {
    logging::warn(kLogTarget, "{}: 업로드 실패 account={} filename={} code={} message={}", kTag, account_id, filename,
                  error::code_text(result.error().code), result.error().message);
  } else {
    logging::info(kLogTarget, "{}: 업로드 완료 account={} filename={} file_id={} size={}", kTag, account_id,
                  result->filename, result->file_id, result->size);
  }
  co_return result;
}

asio::awaitable<Result<void>> cancel_large_attachment(ServiceContext ctx, std::string account_id,
                                                      std::string upload_key) {
  auto handle = registry::remove(upload_key);
  if (handle) handle->cancel_flag->store(true);
  if (!handle || !handle->upload_id) {
    logging::debug(kLogTarget, "{}: 취소 대상 없음 (prepare 전이거나 이미 종료) key={}", kTag, upload_key);
    co_return Result<void>{};
  }
  auto call = co_await storage_call(ctx, account_id);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await client::cancel_upload(*call, *handle->upload_id);
}

asio::awaitable<Result<void>> delete_large_attachment(ServiceContext ctx, std::string account_id,
                                                      std::string file_id) {
  auto call = co_await storage_call(ctx, account_id);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await client::delete_file(*call, std::move(file_id));
}

std::string stat_filename(std::string_view path) {
  std::string_view rest = path;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      rest.remove_suffix(1);
      continue;
    }
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
  }
}

asio::awaitable<std::vector<models::LaFileStat>> stat_attachment_files(ServiceContext ctx,
                                                                       std::vector<std::string> paths) {
  logging::debug(kLogTarget, "[CMD] stat_attachment_files count={}", paths.size());
  std::vector<models::LaFileStat> rows;
  rows.reserve(paths.size());
  for (auto& path : paths) {
    models::LaFileStat row;
    row.filename = stat_filename(path);
    // Only a file the user may attach is described; any other path reads as missing.
    auto size = co_await allowed_file_size(ctx, std::nullopt, path, nullptr);
    if (size) {
      row.exists = true;
      row.size = *size;
    }
    row.path = std::move(path);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace brimlet::mail::large_attachment::service
