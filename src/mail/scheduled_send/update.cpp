// Update and cancel: a PUT of the fields given (a cancel is the send time and the status "cancelled"); never
// behind the organisation's mail policy, so a mail already handed over can still be stopped.
#include <fmt/format.h>

#include "logging/log.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/frame.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/paths.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"

namespace brimlet::mail::scheduled_send::service {

// Runs in a fixed order: authorize, gather the fields, send the PUT, read the envelope, judge it.
// The first step that fails ends the call with its own error, and nothing is sent unless
// authorization succeeded.
asio::awaitable<Result<models::ScheduledEmail>> update_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             std::string email_id,
                                                                             models::UpdateScheduledEmailInput input) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] update_scheduled_email_remote account={} id={}", account_id, email_id);
  // An empty input is only warned about; the request still goes out and the service decides.
  if (input.empty())
    logging::warn(kLogTarget, "[SCHEDULED_SEND] update_scheduled_email_remote input empty — 서버가 거부할 수 있음");
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  std::string url = paths::one_mail_url(ctx.base_url, email_id);
  logging::debug(kLogTarget, "[SCHEDULED_SEND] update URL: {}", url);

  // The form's contents live in one shared block owned by the builder, so they outlast this
  // function's locals however often the client asks for a form. The builder only reads them, which
  // makes each form equal to the one before; moving a field out would leave a repeated send
  // without it.
  struct Fields {
    std::optional<std::string> scheduled_time;
    std::shared_ptr<const std::string> eml;
    std::string eml_name;
    std::optional<std::string> status;
    std::optional<std::string> snippet;
    std::optional<std::string> bcc;
  };
  auto fields = std::make_shared<Fields>();
  fields->scheduled_time = std::move(input.scheduled_time);
  // The file name matters only beside new message bytes: given alone it adds no part to the form.
  // Bytes without a name go out as "scheduled.eml".
  if (input.eml_bytes) {
    fields->eml = std::make_shared<const std::string>(std::move(*input.eml_bytes));
    fields->eml_name = input.eml_filename ? sanitize_eml_filename(*input.eml_filename) : "scheduled.eml";
  }
  fields->status = std::move(input.status);
  fields->snippet = std::move(input.snippet);
  // Absent and empty differ here: no list leaves "bcc" out of the form, while an empty list still
  // sends the field.
  if (input.bcc) fields->bcc = models::recipients_text(*input.bcc);
  platform::http::FormBuilder builder = [fields]() {
    platform::http::Form form;
    if (fields->scheduled_time) form.text("scheduled_time", *fields->scheduled_time);
    if (fields->eml) form.bytes("eml_file", *fields->eml, fields->eml_name, std::string("message/rfc822"));
    if (fields->status) form.text("status", *fields->status);
    if (fields->snippet) form.text("snippet", *fields->snippet);
    if (fields->bcc) form.text("bcc", *fields->bcc);
    return form;
  };
  // 300'000 milliseconds are five minutes, leaving time to upload a whole message.
  auto options = write_options(true, platform::http::Millis{300'000});
  // The token and the renewal are moved out of auth, so auth must not be used after this call.
  auto answer = co_await ctx.client->put_multipart_authed_with_refresh(url, account_id, std::move(auth->token),
                                                                      std::move(builder), std::move(auth->refresh),
                                                                      std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  PayloadReader<models::ScheduledEmail> read = models::read_scheduled_email;
  auto envelope = co_await parse_envelope_with_body_log<models::ScheduledEmail>(
      std::move(*answer), "update", platform::http::kConfigAnswerLimit, std::move(read));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  // Reading the envelope and judging it are separate steps: an answer that was read without
  // trouble can still come out as an error here.
  auto judged = parse_zeph_envelope(std::move(*envelope));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] update 완료 account={} id={}", account_id, judged->first.id);
  co_return std::move(judged->first);
}

// A cancel is an ordinary update with two fields set, so it shares the update's authorization,
// form and error handling. The mail returned carries whatever status the service answered, which
// is logged rather than compared with "cancelled".
asio::awaitable<Result<models::ScheduledEmail>> cancel_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             std::string email_id,
                                                                             std::string scheduled_time) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] cancel account={} id={} scheduled_time={} (PUT status=cancelled — DELETE 아님)",
                account_id, email_id, scheduled_time);
  models::UpdateScheduledEmailInput input;
  input.scheduled_time = std::move(scheduled_time);
  input.status = "cancelled";
  // The context and both ids are passed as copies because the log line below still needs the ids;
  // only the input is given away.
  auto updated = co_await update_scheduled_email_remote(ctx, account_id, email_id, std::move(input));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] cancel 완료 account={} id={} status={}", account_id, email_id,
                updated->status);
  co_return std::move(*updated);
}

}  // namespace brimlet::mail::scheduled_send::service
