/*
 * Puts a composed message into the Outbox and leaves its delivery to a detached task, so the
 * caller holds the row's id before anything has gone out. start_send refuses what it can, has
 * prepare_send_row write the row, announces the change and only then spawns send_task, which
 * reports through events. retry_send takes the other route: it runs the send inside the caller's
 * await and returns the failure as a command error. Both fall back to one process-wide transport,
 * kept in a mutex-guarded slot.
 */
#include "commands/compose/send_cmds.h"

#include <mutex>

#include "logging/log.h"
#include "mail/compose/path_guard.h"
#include "mail/outbox/outbox_rows.h"
#include "mail/outbox/retry.h"
#include "mail/outbox/send.h"
#include "mail/outbox/send_error.h"
#include "mail/outbox/unknown_outcome.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::compose {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::compose";
using brimlet::mail::send_transport::SendTransport;

// Guards transport_slot(). Being a function-local static, it is built on first use, so it is ready
// even for a caller that runs during static initialisation.
std::mutex& transport_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot itself, so a caller must hold transport_mutex() for as
// long as it uses that reference.
std::shared_ptr<SendTransport>& transport_slot() {
  static std::shared_ptr<SendTransport> t;
  return t;
}

void emit_mail_changed(const platform::AppHandle& app, const std::string& account_id) {
  platform::emit_scoped_on_handle_with(app, "mail", account_id, nlohmann::json::object());
}

// Runs after start_send has returned, hence the parameters by value: the coroutine frame owns all
// that the send needs.
asio::awaitable<void> send_task(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                std::string message_id, brimlet::mail::compose::ComposeRequest request,
                                std::shared_ptr<SendTransport> transport) {
  // Copied out before `request` is moved into the send below.
  const bool individual = request.individual_send;
  brimlet::mail::outbox::OptApp handle = app;
  std::optional<brimlet::mail::outbox::ClaimGuard> no_guard;
  // `*transport` stays valid across this await because the frame holds its own shared_ptr, even if
  // install_send_transport swaps the slot in the meantime.
  auto outcome = co_await brimlet::mail::outbox::process_send_guarded_outcome_with(handle, pool, account_id, message_id,
                                                                          std::move(request), no_guard, *transport);
  if (outcome.error)
    logging::warn(kTarget, "[Outbox] 백그라운드 발송 실패 msg_id={} persisted={}: {}", message_id, outcome.persisted,
                  *outcome.error);
  // Sent on success and on failure alike, since it comes before any branch on the outcome.
  emit_mail_changed(app, account_id);
  // An individual send stops here: it announces the mail change but no "mail:send_result".
  if (individual) co_return;
  auto emitted = app.emit_all(kSendResultEvent, mail_send_result(account_id, message_id, outcome.error));
  if (!emitted) logging::warn(kTarget, "[Outbox] mail:send_result 전송 실패 msg_id={}: {}", message_id, emitted.error());
}

}  // namespace

void install_send_transport(std::shared_ptr<SendTransport> transport) {
  std::lock_guard lock(transport_mutex());
  transport_slot() = std::move(transport);
}

std::shared_ptr<SendTransport> installed_send_transport() {
  std::lock_guard lock(transport_mutex());
  // The real transport is created on demand, under the same lock as the read, so two first callers
  // share one object. This is also how the real one returns after a null was installed.
  if (!transport_slot()) transport_slot() = std::make_shared<brimlet::mail::send_transport::RealSendTransport>();
  // Returns a copy of the pointer: a send already under way keeps its transport when another is
  // installed.
  return transport_slot();
}

nlohmann::ordered_json mail_send_result(const std::string& account_id, const std::string& message_id,
                                        const std::optional<std::string>& failure) {
  nlohmann::ordered_json out;
  out["account_id"] = account_id;
  out["message_id"] = message_id;
  if (failure) {
    // The classified error is parsed back from its JSON text so that "error" nests as an object
    // and not as a quoted string.
    nlohmann::ordered_json error = nlohmann::ordered_json::parse(brimlet::mail::outbox::classify_send_error(*failure).to_json_text());
    out["error"] = std::move(error);
  } else {
    // The key is written on success too, so a listener tests for null, not for absence.
    out["error"] = nullptr;
  }
  return out;
}

// `request` is a reference, so the caller must keep it alive until this coroutine ends; start_send
// does so by awaiting it directly.
asio::awaitable<std::expected<std::string, error::IpcError>> prepare_send_row(
    db::pool::PoolHandle pool, std::string account_id, const brimlet::mail::compose::ComposeRequest& request,
    std::optional<std::string> draft_id) {
  if (draft_id) {
    auto promoted = co_await brimlet::mail::outbox::promote_draft_for_send(pool, account_id, *draft_id, request);
    if (!promoted) co_return std::unexpected(promoted.error());
    // A promoted draft keeps its id, so the id answered is the one the caller passed in.
    co_return *draft_id;
  }
  auto made = co_await brimlet::mail::outbox::save_to_outbox(pool, account_id, request, "queued", std::nullopt);
  co_return made;
}

// The refusals come before the row is written, so a request turned down for its provider or its
// attachments leaves nothing in the Outbox.
asio::awaitable<std::expected<std::string, error::IpcError>> start_send(
    platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id, brimlet::mail::compose::ComposeRequest request,
    std::optional<std::string> draft_id, std::shared_ptr<SendTransport> transport) {
  if (request.individual_send) {
    std::expected<std::string, std::string> provider = std::unexpected(std::string());
    {
      // The inner block ends the connection's life before the later steps, which are given the
      // pool to work with themselves.
      auto conn = co_await pool->acquire();
      if (!conn) {
        provider = std::unexpected(conn.error().text());
      } else {
        auto rows = db::query_texts(conn->get(), "SELECT provider FROM accounts WHERE id = ?", account_id);
        // Exactly one row counts as an answer: an unknown account yields zero rows and becomes a
        // lookup failure.
        if (!rows) provider = std::unexpected(rows.error().text());
        else if (rows->size() != 1) provider = std::unexpected(std::string("Query returned no rows"));
        else provider = rows->front();
      }
    }
    // An unreadable provider is refused under the same key as an unsupported one; only the
    // "provider lookup" detail tells the two apart.
    if (!provider)
      co_return std::unexpected(error::IpcError::validation_with_detail("error.mail.individual_send_unsupported",
                                                                         "provider lookup " + provider.error()));
    if (*provider == "gmail")
      co_return std::unexpected(error::IpcError::validation_keyed("error.mail.individual_send_unsupported"));
  }
  std::optional<std::filesystem::path> default_root;
  auto allowed = co_await brimlet::mail::compose::check_attachment_paths(pool, account_id, request, default_root);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto row = co_await prepare_send_row(pool, account_id, request, draft_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Announced before the task is spawned, so the event for the new row precedes the one send_task
  // emits when it is done.
  emit_mail_changed(app, account_id);
  // Settled here and not inside the task, so a transport installed later does not affect this
  // send.
  if (!transport) transport = installed_send_transport();
  // `request` may be moved only now, after the path check and prepare_send_row have read it.
  // `*row` is copied because it is also the answer.
  rt::spawn_detached(send_task(app, pool, account_id, *row, std::move(request), std::move(transport)), "send task");
  co_return *row;
}

asio::awaitable<std::expected<void, error::IpcError>> retry_send(platform::AppHandle app, db::pool::PoolHandle pool,
                                                                 std::string account_id, std::string message_id,
                                                                 std::shared_ptr<SendTransport> transport) {
  if (!transport) transport = installed_send_transport();
  brimlet::mail::outbox::OptApp handle = app;
  std::optional<brimlet::mail::outbox::ClaimGuard> no_guard;
  auto failure = co_await brimlet::mail::outbox::retry_send_message_with(handle, pool, account_id, message_id, no_guard,
                                                                *transport);
  // Comes before the failure is looked at, so each return below has already announced the change.
  emit_mail_changed(app, account_id);
  if (!failure) co_return std::expected<void, error::IpcError>{};
  // The failure is text that starts with a key. The prefix tests pick out the keys with an error
  // kind of their own; whatever matches none of them falls through to the classifier at the end.
  if (failure->starts_with("error.mail.not_found")) {
    auto keyed = error::split_keyed_message(*failure);
    co_return std::unexpected(keyed.detail ? error::IpcError::not_found_with_detail(keyed.key, *keyed.detail)
                                           : error::IpcError::not_found(keyed.key));
  }
  constexpr std::string_view kMissing = "error.mail.attachment_missing_local_path";
  constexpr std::string_view kNotEditable = "error.mail.draft_not_editable";
  // Only the text after the key goes into the detail: the key followed by "X" gives a detail
  // ending in ":X".
  if (failure->starts_with(kMissing))
    co_return std::unexpected(error::IpcError::validation_with_detail(
        std::string(kMissing), "재발송에 필요한 첨부 파일 경로 누락:" + failure->substr(kMissing.size())));
  if (failure->starts_with(kNotEditable))
    co_return std::unexpected(error::IpcError::validation(std::string(kNotEditable)));
  // The warning that the server may already hold the message: the user decides, a further retry sends.
  if (failure->starts_with(brimlet::mail::outbox::kOutcomeUnknownKey))
    co_return std::unexpected(error::IpcError::validation_with_detail(
        std::string(brimlet::mail::outbox::kOutcomeUnknownKey),
        "발송 결과 불명: 서버가 이미 받았을 수 있고 보낸 편지함에서 찾지 못함. 다시 재발송하면 보냄"));
  // The same classifier that mail_send_result uses, so an ordinary send failure is described alike
  // in the answer and in the event.
  co_return std::unexpected(brimlet::mail::outbox::classify_send_error(*failure));
}

}  // namespace brimlet::commands::compose
