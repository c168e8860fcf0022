// The stored message's bytes, one attachment of it saved to a file, and the removal of the mail.
#include <fmt/format.h>

#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mail/scheduled_send/frame.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/paths.h"
#include "mime_parser/mail/parser.h"
#include "platform/http/client.h"
#include "user_files/user_file.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

error::IpcError eml_too_large(std::uint64_t size) {
  return error::IpcError::network_with_detail(
      "error.platform.server.internal",
      fmt::format("[SCHEDULED_SEND] EML 크기 한도 초과: {}B > {}B", size, kEmlLimit));
}

error::IpcError attachment_write_failure(const std::string& reason) {
  return error::IpcError::internal_with_detail("error.mail.attachment_failed", reason);
}

}  // namespace

asio::awaitable<Result<std::string>> download_scheduled_email_eml(ServiceContext ctx, std::string account_id,
                                                                  std::string email_id,
                                                                  std::optional<std::uint64_t> chunk_size) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] download_scheduled_email_eml account={} id={}", account_id, email_id);
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  std::string url = paths::message_file_url(ctx.base_url, email_id, chunk_size);
  logging::debug(kLogTarget, "[SCHEDULED_SEND] download URL: {}", url);
  auto answer = co_await ctx.client->get_authed_with_refresh(std::move(url), account_id, std::move(auth->token),
                                                             get_options(), std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto length = platform::http::declared_length(answer->headers()); length && *length > kEmlLimit)
    co_return std::unexpected(eml_too_large(*length));
  // The reader stops at the first byte past the limit, with or without a declared length.
  auto body = co_await answer->read_all(kEmlLimit);
  if (!body) {
    if (body.error().text.starts_with(platform::http::kAnswerTooLargeKey))
      co_return std::unexpected(eml_too_large(kEmlLimit + 1));
    co_return std::unexpected(error::IpcError::network_with_detail(
        "error.platform.server.internal",
        fmt::format("[SCHEDULED_SEND] download 바이트 추출 실패: {}", body.error().text)));
  }
  if (body->size() > kEmlLimit) co_return std::unexpected(eml_too_large(body->size()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] download 완료 account={} id={} size={}B", account_id, email_id,
                body->size());
  co_return std::move(*body);
}

asio::awaitable<Result<void>> delete_scheduled_email_remote(ServiceContext ctx, std::string account_id,
                                                            std::string email_id) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] delete_scheduled_email_remote account={} id={}", account_id, email_id);
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  std::string url = paths::one_mail_url(ctx.base_url, email_id);
  logging::debug(kLogTarget, "[SCHEDULED_SEND] delete URL: {}", url);
  auto answer = co_await ctx.client->delete_authed_with_refresh(std::move(url), account_id, std::move(auth->token),
                                                                write_options(true, std::nullopt),
                                                                std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The client lets a 404 through as an answer; here it is the service's refusal, as any other failing status.
  if (answer->status() < 200 || answer->status() >= 300)
    co_return std::unexpected(error::IpcError::network_with_detail(platform::http::kHttpStatusKey,
                                                                   fmt::format("HTTP {}", answer->status())));
  co_return Result<void>{};
}

asio::awaitable<Result<std::filesystem::path>> save_scheduled_email_attachment(
    ServiceContext ctx, std::string account_id, std::string email_id, std::uint32_t ordinal,
    std::optional<std::filesystem::path> data_root) {
  auto raw = co_await download_scheduled_email_eml(ctx, account_id, email_id, std::nullopt);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const auto header = mime_parser::mail::parse_header(*raw);
  if (ordinal == 0)
    co_return std::unexpected(error::IpcError::validation_with_detail(
        "error.mail.attachment_failed", fmt::format("[SCHEDULED_SEND] ordinal 0 은 없다 id={}", email_id)));
  auto bytes = mime_parser::mail::extract_attachment_by_ordinal(*raw, ordinal);
  if (!bytes)
    co_return std::unexpected(error::IpcError::not_found_with_detail(
        "error.mail.attachment_failed",
        fmt::format("[SCHEDULED_SEND] 첨부 파트 없음 id={} ordinal={}", email_id, ordinal)));
  std::string name;
  if (ordinal <= header.attachments.size() && header.attachments[ordinal - 1].filename)
    name = *header.attachments[ordinal - 1].filename;
  if (!data_root)
    co_return std::unexpected(error::IpcError::internal_with_detail("error.mail.attachment_failed",
                                                                    "error.internal: data root not initialized"));
  const auto folder = *data_root / "attachments" / "scheduled" / inline_images::sanitize_attachment_filename(email_id, "unknown");
  const auto target = folder / (std::to_string(ordinal) + "_" + inline_images::sanitize_attachment_filename(name, "attachment"));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(attachment_write_failure(ec.message()));
  auto written = user_files::write_user_file(target, *bytes, 0600, user_files::AtLink::replace);
  if (!written) co_return std::unexpected(attachment_write_failure(written.error().text));
  logging::info(kLogTarget, "[SCHEDULED_SEND] 첨부 저장 account={} id={} ordinal={} size={}B → {}", account_id,
                email_id, ordinal, bytes->size(), target.string());
  co_return target;
}

}  // namespace brimlet::mail::scheduled_send::service
