/*
 * Runs four coroutines over one HTTP client: send a draft, read a tracked send's status, report a
 * read, and ask for a report's state. A call prepares its request, hands a client error back
 * unchanged, lets read_answer turn the body into a typed model, then logs and sometimes writes the
 * cache. The two account calls get a token through rr_authorize; the two receipt calls use none.
 * Results outlive a call only in the database behind ctx.pool. Cache errors are logged and passed
 * over, so they never replace the service's answer.
 */
#include "mail/read_receipt/service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appconfig/policy.h"
#include "auth/rework/refresh_fn.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/api_envelope/api_envelope.h"
#include "mail/compose/address.h"
#include "mail/compose/limits.h"
#include "mail/compose/path_guard.h"
#include "mail/outbox/identity.h"
#include "mail/outbox/settle.h"
#include "mail/read_receipt/cache.h"
#include "mail/secure_mail/compose_front.h"
#include "mail/zeph_auth/zeph_auth.h"
#include "mime_parser/mail/text_util.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/http/transport_error.h"
#include "platform/url/form_urlencoded.h"

namespace brimlet::mail::read_receipt::service {
namespace {

namespace envelope = api_envelope;
namespace front = secure_mail::front;

std::size_t rr_list_size(const std::optional<std::vector<compose::AddrEntry>>& list) { return list ? list->size() : 0; }

// Both members are moved into a single request, so one value serves one call.
struct RrAuthorization {
  std::string token;
  platform::http::RefreshFn refresh;
};

// The refresh callback is built only once a token was obtained. ctx and account_id are references
// held across the wait, so co_await this directly while the caller's own copies are alive, as both
// callers here do.
asio::awaitable<Result<RrAuthorization>> rr_authorize(const ServiceContext& ctx, const std::string& account_id) {
  auto token = co_await zeph_auth::zeph_access_token(ctx.pool, account_id, "read_receipt");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
  co_return RrAuthorization{std::move(*token), std::move(refresh)};
}

// The service's answer read whole and unwrapped; `label` names the operation in details and warnings.
template <typename T, typename Read>
asio::awaitable<Result<T>> read_answer(platform::http::Response response, std::string_view label,
                                       std::optional<std::string_view> account_id, Read read) {
  const std::string status = envelope::http_status_text(response.status());
  auto text = co_await response.read_all(platform::http::kDataAnswerLimit);
  if (!text)
    co_return std::unexpected(
        envelope::wrapper_failure(fmt::format("read_receipt {} 응답 read 실패: {}", label, text.error().text)));
  auto parsed = json_input::parse_unique_keys(*text);
  // The leading space is part of the text: account "a1" gives "json_failed account_id=a1
  // http_status=", and no account leaves nothing between the words.
  const std::string who = account_id ? fmt::format(" account_id={}", *account_id) : std::string();
  if (!parsed) {
    const auto preview = envelope::error_body_preview(*text);
    logging::warn(kLogTarget, "read_receipt::{} json_failed{} http_status={} err={} body_preview={}", label, who,
                  status, parsed.error(), preview);
    co_return std::unexpected(envelope::wrapper_failure(fmt::format(
        "read_receipt {} 응답 JSON 파싱 실패: {} | http_status={} | body={}", label, parsed.error(), status, preview)));
  }
  // Text that is not JSON was handled above; this step catches valid JSON whose wrapper or data
  // does not fit. Its error keeps the wrapper's own detail and adds the status and a body preview,
  // so the caller sees the same evidence as the log.
  auto record = envelope::parse_api_wrapper_data<T>(*parsed, "read_receipt", label, read);
  if (!record) {
    const auto preview = envelope::error_body_preview(*text);
    logging::warn(kLogTarget, "read_receipt::{} wrapper_failed{} http_status={} body_preview={}", label, who, status,
                  preview);
    co_return std::unexpected(envelope::wrapper_failure(
        fmt::format("{} | http_status={} | body={}", record.error().detail.value_or(""), status, preview)));
  }
  co_return std::move(*record);
}

}  // namespace

// Absent and empty lists both become nullopt, so the request never holds an empty address array.
// Order is kept and duplicates are not merged: two equal entries go in, two come out.
std::optional<std::vector<models::RrEmailAddress>> to_rr_addresses(
    const std::optional<std::vector<compose::AddrEntry>>& list) {
  if (!list || list->empty()) return std::nullopt;
  std::vector<models::RrEmailAddress> out;
  out.reserve(list->size());
  for (const auto& entry : *list) out.push_back(models::RrEmailAddress{entry.email, entry.name});
  return out;
}

// The values passed by value are moved into the result, while the draft is only copied from,
// because send_read_receipt_mail_from_draft still needs it for the follow-up tasks.
models::SendReadReceiptRequest build_read_receipt_request(
    std::string sender_email, std::string sender_name, const compose::ComposeRequest& request,
    std::optional<std::vector<secure_mail::models::AttachmentItem>> attachments,
    const std::optional<std::string>& reply_to) {
  models::SendReadReceiptRequest out;
  out.sender.email = std::move(sender_email);
  if (!sender_name.empty()) out.sender.display_name = std::move(sender_name);
  // to_addr is a plain list, unlike cc and bcc, and is wrapped in a filled optional here; an empty
  // one still ends as nullopt.
  out.to = to_rr_addresses(request.to_addr);
  out.cc = to_rr_addresses(request.cc_addr);
  out.bcc = to_rr_addresses(request.bcc_addr);
  out.subject = request.subject;
  out.html_body = request.body_html;
  if (!request.body_text.empty()) out.text_body = request.body_text;
  out.attachments = std::move(attachments);
  // Blanks alone count as no reply: "  <a@b> " is sent as "<a@b>", while "   " leaves in_reply_to
  // unset.
  if (request.in_reply_to) {
    const auto trimmed = mime_parser::mail::trim_unicode_ws(*request.in_reply_to);
    if (!trimmed.empty()) out.in_reply_to = std::string(trimmed);
  }
  out.references = compose::references_for_api(request.references);
  out.reply_to = front::reply_to_list(reply_to, kLogTarget, "read_receipt::build reply_to 에 제어문자 포함 — Reply-To 미발행");
  return out;
}

// The draft is settled and its attachments collected before a token is asked for, so a draft that
// fails there costs no authorization. An error from the post or from reading its answer does not
// prove that nothing was mailed: the service may have acted before the answer was lost.
asio::awaitable<Result<models::SendReadReceiptResponse>> send_read_receipt_mail_from_draft(
    ServiceContext ctx, std::string account_id, compose::ComposeRequest request) {
  auto front_part = co_await front::settle_draft_front(ctx.pool, account_id, std::move(request), kLogTarget, "read_receipt");
  if (!front_part) co_return std::unexpected(std::move(front_part.error()));
  // The settled request replaces the one moved away above, and the later steps, follow-ups
  // included, work from it. from and reply_to are references into front_part, which must stay
  // alive until the message is built.
  request = std::move(front_part->request);
  const auto& from = front_part->from;
  const auto& reply_to = front_part->reply_to;
  auto attachments = front::collect_attachments(request, kLogTarget, "read_receipt");
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  logging::info(kLogTarget, "read_receipt::from_draft 발송 준비 account={} to={} cc={} bcc={} attachments={} reply_to={}",
                account_id, request.to_addr.size(), rr_list_size(request.cc_addr), rr_list_size(request.bcc_addr),
                *attachments ? (*attachments)->size() : 0, reply_to.has_value());
  // The attachments are moved out here, so the log line that counts them has to come first.
  auto built = build_read_receipt_request(from.address, from.name, request, std::move(*attachments), reply_to);
  auto auth = co_await rr_authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  platform::http::PostOptions options;
  // 300'000 ms is 5 minutes; the other three calls set no timeout of their own.
  options.timeout = platform::http::Millis{300'000};
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // A second identical POST could mail the recipients twice, so the client is told that this
  // request is not repeatable. report_read_receipt sets the opposite.
  options.idempotent = false;
  platform::http::JsonBody body(std::move(built),
                                [](const models::SendReadReceiptRequest& r) -> std::expected<std::string, std::string> {
                                  return models::write_send_read_receipt_request(r);
                                });
  auto answer = co_await ctx.client->post_authed_with_refresh(ctx.base_url + "/api/send", account_id,
                                                              std::move(auth->token), std::move(body),
                                                              std::move(options), std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto sent = co_await read_answer<models::SendReadReceiptResponse>(
      std::move(*answer), "send", std::string_view(account_id), models::read_send_read_receipt_response);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  logging::info(kLogTarget, "read_receipt::send account_id={} send_id={} sent_count={} failed_count={}", account_id,
                sent->send_id, sent->sent_count, sent->failed_count);
  // Both tasks are started without waiting for them, and only after the answer was read as a
  // success, so the send's result does not depend on how they end.
  outbox::spawn_collect_sent_recipients(ctx.pool, account_id, request, ctx.app);
  outbox::spawn_sent_folder_resync(ctx.pool, account_id, ctx.app);
  co_return std::move(*sent);
}

// The brackets go on before escaping so that they become part of the segment, and a "/" inside the
// id cannot split the path.
std::string status_url(std::string_view base, std::string_view message_id) {
  const std::string bracketed = "<" + compose::normalize_message_id(message_id) + ">";
  return fmt::format("{}/api/send/message-id/{}", base, platform::url::path_segment(bracketed));
}

asio::awaitable<Result<models::SendStatusResponse>> get_read_receipt_status_by_message_id(ServiceContext ctx,
                                                                                         std::string account_id,
                                                                                         std::string message_id,
                                                                                         bool force) {
  // One clock reading serves the look-up and the store, so a new entry is stamped with the time
  // before the request, not after it.
  const std::int64_t now = cache::now_ms();
  // A forced call drops the entry instead of just skipping it. If the request then fails or the
  // answer is not final, the next unforced call does not find the old answer and asks the service
  // again.
  if (force) {
    auto dropped = co_await cache::delete_cached_status(ctx.pool, account_id, message_id);
    if (!dropped) logging::warn(kLogTarget, "read_receipt::status 캐시 삭제 실패(무시): {}", dropped.error().text());
  } else {
    // Three outcomes: an error is logged and treated as a miss, an empty inner optional is a miss,
    // and a filled one is returned before any token or request is needed.
    auto cached = co_await cache::get_cached_status(ctx.pool, account_id, message_id, now);
    if (!cached) {
      logging::warn(kLogTarget, "read_receipt::status 캐시 조회 실패(무시): {}", cached.error().text());
    } else if (*cached) {
      logging::info(kLogTarget, "read_receipt::status 캐시 hit account_id={} read={} total={}", account_id,
                    (*cached)->read, (*cached)->total);
      co_return std::move(**cached);
    }
  }
  auto auth = co_await rr_authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  logging::info(kLogTarget, "read_receipt::status 요청 account_id={} force={}", account_id, force);
  platform::http::GetOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  auto answer = co_await ctx.client->get_authed_with_refresh(status_url(ctx.base_url, message_id), account_id,
                                                             std::move(auth->token), std::move(options),
                                                             std::move(auth->refresh));
  if (!answer) {
    logging::warn(kLogTarget, "read_receipt::status 요청 실패 account_id={} message={} detail={}", account_id,
                  answer.error().message, answer.error().detail.value_or("None"));
    co_return std::unexpected(std::move(answer.error()));
  }
  auto status = co_await read_answer<models::SendStatusResponse>(std::move(*answer), "status", std::nullopt,
                                                                 models::read_send_status_response);
  if (!status) co_return std::unexpected(std::move(status.error()));
  logging::info(kLogTarget, "read_receipt::status account_id={} send_id={} read={} total={} recipients={}", account_id,
                status->send_id, status->read, status->total, status->recipients.size());
  // Only a complete count is stored, as a partial one can still grow: 3 of 3 is kept, 2 of 3 is
  // not. The zero test matters because 0 of 0 would pass the equality and be cached as final.
  if (status->total != 0 && status->read == status->total) {
    auto stored = co_await cache::put_cached_status(ctx.pool, account_id, message_id,
                                                    models::write_send_status_response(*status), now);
    if (!stored) logging::warn(kLogTarget, "read_receipt::status 캐시 저장 실패(무시): {}", stored.error().text());
  }
  co_return std::move(*status);
}

namespace {

// The service answers a receipt it does not know with 404: the id names nothing, which is the caller's to hear
// as such, not a network failure. The answer is handed through for its status to say so.
constexpr std::uint16_t kUnknownReceipt = 404;

error::IpcError unknown_receipt() { return error::IpcError::not_found("error.read_receipt.not_found"); }

}  // namespace

// report_read_receipt posts to this address as it stands, and get_read_receipt_state appends
// "/state". Escaping the id as one segment keeps that suffix a separate part of the path.
std::string report_url(std::string_view base, std::string_view receipt_id) {
  return fmt::format("{}/api/read/{}", base, platform::url::path_segment(receipt_id));
}

asio::awaitable<Result<models::ReadReportResponse>> report_read_receipt(ServiceContext ctx, std::string receipt_id) {
  platform::http::PostOptions options;
  options.max_retries = 3;
  options.idempotent = true;
  // Lets the 404 arrive as an answer instead of a client error. The status check below must stay
  // ahead of read_answer, which would otherwise try to read that body as a report.
  options.passthrough_statuses = {kUnknownReceipt};
  platform::http::JsonBody empty(std::string("{}"),
                                 [](const std::string& t) -> std::expected<std::string, std::string> { return t; });
  auto answer = co_await ctx.client->post(report_url(ctx.base_url, receipt_id), std::move(empty), std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status() == kUnknownReceipt) co_return std::unexpected(unknown_receipt());
  auto report = co_await read_answer<models::ReadReportResponse>(std::move(*answer), "read_report", std::nullopt,
                                                                 models::read_read_report_response);
  if (!report) co_return std::unexpected(std::move(report.error()));
  logging::info(kLogTarget, "read_receipt::read_report already_reported={} report_count={}", report->already_reported,
                report->report_count);
  // A negative answer is not stored, since a later report would make it wrong.
  if (report->already_reported) {
    auto stored = co_await cache::put_cached_report(ctx.pool, receipt_id, report->first_reported_at, cache::now_ms());
    if (!stored) logging::warn(kLogTarget, "read_receipt::read_report 캐시 저장 실패(무시): {}", stored.error().text());
  }
  co_return std::move(*report);
}

// Looks first in the cache that report_read_receipt also fills, so a receipt already known there
// as reported needs no request.
asio::awaitable<Result<models::ReadReportResponse>> get_read_receipt_state(ServiceContext ctx,
                                                                           std::string receipt_id) {
  const std::int64_t now = cache::now_ms();
  auto cached = co_await cache::get_cached_report(ctx.pool, receipt_id, now);
  if (!cached) {
    logging::warn(kLogTarget, "read_receipt::read_state 캐시 조회 실패(무시): {}", cached.error().text());
  } else if (*cached) {
    logging::info(kLogTarget, "read_receipt::read_state 캐시 hit already_reported=true");
    // Rebuilt from what the cache was given, which is the first report time and no count. The last
    // field is therefore a fixed 0 here, not a number from the service.
    co_return models::ReadReportResponse{"reported", receipt_id, true, (*cached)->first_reported_at, 0};
  }
  platform::http::GetOptions options;
  options.max_retries = 3;
  options.passthrough_statuses = {kUnknownReceipt};
  auto answer = co_await ctx.client->get(report_url(ctx.base_url, receipt_id) + "/state", std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status() == kUnknownReceipt) co_return std::unexpected(unknown_receipt());
  auto state = co_await read_answer<models::ReadReportResponse>(std::move(*answer), "read_state", std::nullopt,
                                                                models::read_read_report_response);
  if (!state) co_return std::unexpected(std::move(state.error()));
  logging::info(kLogTarget, "read_receipt::read_state already_reported={} report_count={}", state->already_reported,
                state->report_count);
  // While this is false nothing is written, so the next call asks the service again.
  if (state->already_reported) {
    auto stored = co_await cache::put_cached_report(ctx.pool, receipt_id, state->first_reported_at, now);
    if (!stored) logging::warn(kLogTarget, "read_receipt::read_state 캐시 저장 실패(무시): {}", stored.error().text());
  }
  co_return std::move(*state);
}

}  // namespace brimlet::mail::read_receipt::service
