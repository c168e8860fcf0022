/*
 * Settles what a draft send needs before its request can be built. settle_draft_front runs the
 * gates in a fixed order: send policy, account row, sender identity, Reply-To setting, inline
 * image deduplication, then the attachment path check. The request it hands back is the one to
 * pass to collect_attachments, which opens the listed paths without checking permission itself.
 * Failures travel as IpcError inside std::expected, and the first one ends the sequence. Nothing
 * is kept between calls apart from two constant empty lists.
 */
#include "mail/secure_mail/compose_front.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "appconfig/policy.h"
#include "db/encryption.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/limits.h"
#include "mail/compose/path_guard.h"
#include "mail/large_attachment/content_type.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::secure_mail::front {
namespace {

// Each way the account lookup can fail goes through here, so the failures share one code and one
// prefix and differ only in the reason after the colon.
error::IpcError sender_row_failure(const std::string& reason) {
  error::IpcError failure;
  failure.code = error::ErrorCode::database;
  failure.message = "계정 조회 실패: " + reason;
  return failure;
}

// Control characters as UTF-8: C0, DEL, and C1 (U+0080..U+009F, written C2 80..C2 9F).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0085 arrives as C2 85 and is caught here, while a no-break space (C2 A0) and "é" (C3 A9)
    // pass. The bound on i + 1 keeps a C2 in last place from reading past the end.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Four base64 characters carry three bytes, so 4000 characters give 3000. Padding is not
// subtracted: "QQ==" decodes to one byte but counts as 3. The figure only feeds a debug line, not
// the size limit.
std::uint64_t approx_inline_bytes(const compose::InlineImageEntry& image) {
  return mime_parser::mail::trim_unicode_ws(image.base64).size() / 4 * 3;
}

}  // namespace

asio::awaitable<std::expected<SenderRow, error::IpcError>> read_account_row(db::pool::PoolHandle pool,
                                                                            std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sender_row_failure(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT email, display_name, provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(sender_row_failure(stmt.error().text()));
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(sender_row_failure(row.error().text()));
  // The step result has two layers: the outer one reports a database error, the inner one whether
  // a row was found. An unknown account id therefore ends here, not in the check above.
  if (!*row) co_return std::unexpected(sender_row_failure("Query returned no rows"));
  // Column 1, the display name, is left out of this check because SenderRow can hold its absence;
  // the other two are plain strings.
  if (stmt->is_null(0) || stmt->is_null(2)) co_return std::unexpected(sender_row_failure("email or provider is null"));
  co_return SenderRow{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2)};
}

error::IpcError keyed_validation(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? error::IpcError::validation_with_detail(keyed.key, *keyed.detail)
                      : error::IpcError::validation(keyed.key);
}

std::optional<std::vector<std::string>> reply_to_list(const std::optional<std::string>& setting,
                                                      std::string_view log_target, std::string_view warning) {
  if (!setting) return std::nullopt;
  const auto trimmed = mime_parser::mail::trim_unicode_ws(*setting);
  if (trimmed.empty()) return std::nullopt;
  // Runs on the trimmed text, so whitespace around the address does not count against it. A
  // rejected setting only drops the Reply-To and logs; the send itself goes on.
  if (holds_control_character(trimmed)) {
    logging::warn(log_target, "{}", warning);
    return std::nullopt;
  }
  return std::vector<std::string>{std::string(trimmed)};
}

std::string standard_base64(std::string_view bytes) { return db::encryption::encode_base64(bytes, true); }

std::expected<std::optional<std::vector<models::AttachmentItem>>, error::IpcError> collect_attachments(
    const compose::ComposeRequest& request, std::string_view log_target, std::string_view log_prefix) {
  static const std::vector<compose::AttachmentEntry> kNoFiles;
  static const std::vector<compose::InlineImageEntry> kNoImages;
  const auto& files = request.attachments ? *request.attachments : kNoFiles;
  const auto& images = request.inline_images ? *request.inline_images : kNoImages;
  // Success with nothing inside: the caller has to test the expected for failure first and then
  // the optional for content.
  if (files.empty() && images.empty()) return std::optional<std::vector<models::AttachmentItem>>{};
  // Sizes first, so a set that is too large is refused before any file is read.
  auto total = compose::ensure_attachment_total_within_limit(files, images);
  if (!total) {
    auto failure = compose::to_ipc_error(total.error());
    logging::warn(log_target, "{}::from_draft 첨부 크기 검증 실패 count={} inline={} err={}", log_prefix, files.size(),
                  images.size(), failure.display());
    return std::unexpected(std::move(failure));
  }
  logging::debug(log_target, "{}::from_draft 첨부 총합 검증 통과 count={} inline={} bytes={}", log_prefix, files.size(),
                 images.size(), *total);
  std::vector<models::AttachmentItem> items;
  items.reserve(files.size() + images.size());
  for (const auto& file : files) {
    std::ifstream in(file.path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets failbit without eofbit, which is the state this test catches. An empty
    // file opens normally and becomes an attachment with empty content.
    if (!in && !in.eof()) {
      // errno is turned into text before the logging call, since later library calls may overwrite
      // it.
      const std::string reason = std::strerror(errno);
      logging::warn(log_target, "{}::from_draft 첨부 read 실패 filename={} err={}", log_prefix, file.filename, reason);
      auto failure = error::IpcError::validation_with_detail("error.mail.attachment_unreadable", reason);
      failure.params = error::IpcError::Params{{"filename", file.filename}};
      return std::unexpected(std::move(failure));
    }
    logging::debug(log_target, "{}::from_draft 첨부 수집 filename={} bytes={}", log_prefix, file.filename, bytes.size());
    // A regular file gets no content id; that field is what marks an inline image for the HTML
    // body.
    items.push_back(models::AttachmentItem{file.filename, standard_base64(bytes),
                                           large_attachment::service::resolve_content_type(file.filename, file.mime_type),
                                           std::nullopt});
  }
  for (const auto& image : images) {
    logging::debug(log_target, "{}::from_draft 인라인 수집 filename={} approx_bytes={}", log_prefix, image.filename,
                   approx_inline_bytes(image));
    // The image already arrives as base64 and is passed on exactly as given; the trimming in
    // approx_inline_bytes does not touch it.
    items.push_back(models::AttachmentItem{image.filename, image.base64, image.mime_type, image.content_id});
  }
  return std::optional<std::vector<models::AttachmentItem>>(std::move(items));
}

// Pool, account id and request are taken by value, so the coroutine frame keeps them across
// suspensions. The two string views own nothing: their text must outlive the whole co_await.
asio::awaitable<std::expected<DraftFront, error::IpcError>> settle_draft_front(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              compose::ComposeRequest request,
                                                                              std::string_view log_target,
                                                                              std::string_view log_prefix) {
  // Policy comes first, so a refused send reads neither the account row nor the identity.
  auto allowed = co_await appconfig::policy::ensure_email_sync_allowed(pool);
  if (!allowed) {
    logging::warn(log_target, "{}::from_draft 관리자 정책 거부 — 발신 차단 account_id={}", log_prefix, account_id);
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto account = co_await read_account_row(pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  auto from = co_await outbox::resolve_from_identity(account->email, account->display_name, pool, account_id, request);
  // The identity error is a keyed text, not an IpcError, so it has to be split into key and detail
  // here.
  if (!from) co_return std::unexpected(keyed_validation(std::move(from.error())));
  auto reply_to = co_await outbox::load_reply_to_setting(pool, account_id);
  // Deduplication has to precede the path check and the return, so that the checked list is the
  // same one the caller later collects.
  request = compose::with_deduped_inline_images(std::move(request));
  // The page names the files; only those the user may attach are read.
  auto paths_allowed = co_await compose::check_attachment_paths(pool, account_id, request, std::nullopt);
  if (!paths_allowed) co_return std::unexpected(std::move(paths_allowed.error()));
  co_return DraftFront{std::move(*from), std::move(reply_to), std::move(request)};
}

}  // namespace brimlet::mail::secure_mail::front
