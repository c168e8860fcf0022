// Scheduling a compose request: the message is built here as an immediate send would build it, but without its Bcc
// header (the Bcc recipients travel apart, in the "bcc" field), and handed to the create call.
#include <fmt/format.h>

#include "appconfig/policy.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/compose/builder.h"
#include "mail/compose/limits.h"
#include "mail/compose/path_guard.h"
#include "mail/outbox/identity.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/service.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

// The email and provider are guaranteed by read_account_row, which refuses a row where either is
// null; only the display name may be absent. The provider serves the log line alone in this file.
struct AccountRow {
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;
};

// The reason goes into the message itself, and the detail is cleared afterwards so the error
// carries one text and no separate, empty detail.
error::IpcError account_read_failure(const std::string& reason) {
  auto failure = error::IpcError::database_with_detail("계정 조회 실패: " + reason, "");
  failure.detail.reset();
  return failure;
}

// Every way this can fail (no connection, a bad prepare or step, no row, a null column) comes back
// through account_read_failure, so the caller sees one kind of error with a different reason. The
// pool and id are taken by value because the coroutine suspends at acquire.
asio::awaitable<Result<AccountRow>> read_account_row(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(account_read_failure(conn.error().text()));
  auto stmt = conn->get().prepare("SELECT email, display_name, provider FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(account_read_failure(stmt.error().text()));
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(account_read_failure(row.error().text()));
  // A step that succeeds without a row means an unknown account id, which is a failure here and
  // not an empty account.
  if (!*row) co_return std::unexpected(account_read_failure("Query returned no rows"));
  // Columns 0 and 2 are tested before they are read as plain text; column 1 is left out because it
  // is read as an optional.
  if (stmt->is_null(0) || stmt->is_null(2)) co_return std::unexpected(account_read_failure("email or provider is null"));
  co_return AccountRow{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2)};
}

// The identity lookup and the message builder report failures as plain text holding a key and
// perhaps a detail. Splitting it here turns both into validation errors, with the detail kept only
// where the text had one.
error::IpcError keyed_validation(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? error::IpcError::validation_with_detail(keyed.key, *keyed.detail)
                      : error::IpcError::validation(keyed.key);
}

// An absent list counts as 0, the same as an empty one, which is enough for the log line that uses
// it.
std::size_t count_of(const std::optional<std::vector<compose::AddrEntry>>& list) { return list ? list->size() : 0; }

}  // namespace

// The steps run from refusals to work: attachment paths, policy, account, sender identity,
// attachment size, then the build. The first failure ends the call with its error, so the create
// call is reached only by a message that passed them all.
asio::awaitable<Result<models::ScheduledEmail>> create_scheduled_email_from_draft(ServiceContext ctx,
                                                                                 std::string account_id,
                                                                                 compose::ComposeRequest request,
                                                                                 DraftSchedule schedule) {
  // This comes first so that the path check, the size check and the builder all work on the same
  // set of inline images.
  request = compose::with_deduped_inline_images(std::move(request));
  logging::info(kLogTarget, "[SCHEDULED_SEND] create_from_draft account={} scheduled_time={} send_mode={}",
                account_id, schedule.scheduled_time, debug_optional(schedule.send_mode));
  // The page names the files to attach; only those the user may attach are read.
  auto paths_allowed = co_await compose::check_attachment_paths(ctx.pool, account_id, request, std::nullopt);
  if (!paths_allowed) co_return std::unexpected(std::move(paths_allowed.error()));
  auto allowed = co_await appconfig::policy::ensure_email_sync_allowed(ctx.pool);
  if (!allowed) {
    logging::warn(kLogTarget, "[SCHEDULED_SEND] 관리자 정책 거부 — 예약 등록(초안) 차단 account={}", account_id);
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto account = co_await read_account_row(ctx.pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  // The stored email and name are the starting point, and the request is passed along because it
  // may name another sender. Its error is plain text, hence keyed_validation below.
  auto from = co_await outbox::resolve_from_identity(account->email, account->display_name, ctx.pool, account_id,
                                                     request);
  if (!from) co_return std::unexpected(keyed_validation(std::move(from.error())));
  auto reply_to = co_await outbox::load_reply_to_setting(ctx.pool, account_id);
  logging::info(kLogTarget,
                "[SCHEDULED_SEND] create_from_draft 발신 준비 account={} provider={} send_as={} reply_to={} to={} cc={} bcc={}",
                account_id, account->provider, request.from.has_value(), reply_to.has_value(), request.to_addr.size(),
                count_of(request.cc_addr), count_of(request.bcc_addr));
  if (request.attachments) {
    // The empty static list lets the reference bind to a real vector in both cases, without
    // copying the images. Inline images count towards the same total as the attachments.
    static const std::vector<compose::InlineImageEntry> kNoImages;
    const auto& images = request.inline_images ? *request.inline_images : kNoImages;
    auto within = compose::ensure_attachment_total_within_limit(*request.attachments, images);
    if (!within) {
      auto failure = compose::to_ipc_error(within.error());
      logging::warn(kLogTarget, "[SCHEDULED_SEND] create_from_draft 첨부 크기 검증 실패 count={} err={}",
                    request.attachments->size(), failure.display());
      co_return std::unexpected(std::move(failure));
    }
  }
  compose::BuildInput build;
  build.from_address = from->address;
  build.from_name = from->name;
  // With keep_bcc false the built bytes do not show the Bcc recipients, so the loop further down
  // that copies them from the request is their only way to the service.
  build.keep_bcc = false;
  build.draft = false;
  build.reply_to = std::move(reply_to);
  // The request must stay intact here, since its Bcc list is read again after the build.
  auto built = compose::build_message(build, request);
  if (!built) {
    logging::warn(kLogTarget, "[SCHEDULED_SEND] create_from_draft EML 조립 실패 account={} err={}", account_id,
                  built.error());
    co_return std::unexpected(keyed_validation(std::move(built.error())));
  }
  logging::debug(kLogTarget, "[SCHEDULED_SEND] create_from_draft EML 조립 완료 {}B (keep_bcc=false — BCC 는 form 필드)",
                 built->bytes.size());
  models::CreateScheduledEmailInput input;
  input.scheduled_time = std::move(schedule.scheduled_time);
  // The bytes are moved out, so their size has to be logged before this line.
  input.eml_bytes = std::move(built->bytes);
  input.eml_filename = "scheduled.eml";
  input.snippet = std::move(schedule.snippet);
  // An absent Bcc list stays absent in the input, while a present but empty one becomes an empty
  // list. A recipient without a name gets an empty string, as ScheduledRecipient has no optional
  // name.
  if (request.bcc_addr) {
    input.bcc.emplace();
    for (const auto& entry : *request.bcc_addr)
      input.bcc->push_back(models::ScheduledRecipient{entry.email, entry.name.value_or(std::string())});
  }
  input.send_mode = std::move(schedule.send_mode);
  input.secure_options = std::move(schedule.secure_options);
  // The account id is not moved into the call because the completion line still logs it.
  auto created = co_await create_scheduled_email_remote(ctx, account_id, std::move(input));
  if (!created) co_return std::unexpected(std::move(created.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] create_from_draft 완료 account={} id={}", account_id, created->id);
  co_return std::move(*created);
}

}  // namespace brimlet::mail::scheduled_send::service
