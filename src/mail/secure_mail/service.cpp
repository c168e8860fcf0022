/*
 * Sends secure mail through the remote service and asks for its status, renewal or removal. A
 * draft passes through the shared front, has its files collected, is turned into a request record
 * and then goes to send_secure_mail, which can also be called with a ready request. The service
 * calls share one pattern: obtain a token and a refresh function, issue the HTTP call, read the
 * body up to a limit, then unwrap the JSON envelope. Errors are returned as Result values.
 * ServiceContext supplies the pool, client, base URL and app handle, and no state is kept here
 * between calls.
 */
#include "mail/secure_mail/service.h"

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
#include "mail/secure_mail/compose_front.h"
#include "mail/zeph_auth/zeph_auth.h"
#include "mime_parser/mail/text_util.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/url/form_urlencoded.h"

namespace brimlet::mail::secure_mail::service {
namespace {

namespace envelope = api_envelope;

// Good for one request: callers move both members into the HTTP call and authorize again for the
// next one.
struct SecureAuthorization {
  std::string token;
  platform::http::RefreshFn refresh;
};

// Takes references although it is a coroutine, so the caller's ctx and account_id must stay alive
// until it finishes. The callers here await it at once and hold both in their own frames.
asio::awaitable<Result<SecureAuthorization>> secure_authorize(const ServiceContext& ctx, const std::string& account_id) {
  auto token = co_await zeph_auth::zeph_access_token(ctx.pool, account_id, "secure_mail");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
  co_return SecureAuthorization{std::move(*token), std::move(refresh)};
}

// Only the id is passed through path_segment; base and suffix go in as given, so a suffix brings
// its own slash. Id "42" with "/status" gives {base}/api/v1/secure-mail/42/status, and an empty
// suffix addresses the mail itself.
std::string mail_url(std::string_view base, std::string_view id, std::string_view suffix) {
  return fmt::format("{}/api/v1/secure-mail/{}{}", base, platform::url::path_segment(id), suffix);
}

std::size_t secure_count(const std::optional<std::vector<compose::AddrEntry>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

asio::awaitable<Result<models::SendSecureMailResponse>> send_secure_mail(ServiceContext ctx, std::string account_id,
                                                                         models::SendSecureMailRequest request) {
  logging::info(kLogTarget, "secure_mail::send account_id={}", account_id);
  // Checked here as well as in the draft front, because a caller with a ready request does not
  // pass through that front. A draft send is thus checked twice, the second time after its files
  // have been read.
  auto allowed = co_await appconfig::policy::ensure_email_sync_allowed(ctx.pool);
  if (!allowed) {
    logging::warn(kLogTarget, "secure_mail::send 관리자 정책 거부 — 발신 차단 account_id={}", account_id);
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto auth = co_await secure_authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  platform::http::PostOptions options;
  // Five minutes, as the body may carry all attachments inline as base64. The other calls in this
  // file set no timeout of their own.
  options.timeout = platform::http::Millis{300'000};
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // Repeating a send could deliver the mail a second time, so the call is declared non-idempotent,
  // unlike renew and remove.
  options.idempotent = false;
  // The body takes over the request, attachments included, and the lambda turns it into JSON text.
  // `request` is moved from here on and must not be read below.
  platform::http::JsonBody body(std::move(request),
                                [](const models::SendSecureMailRequest& r) -> std::expected<std::string, std::string> {
                                  return models::write_send_secure_mail_request(r);
                                });
  auto answer = co_await ctx.client->post_authed_with_refresh(ctx.base_url + "/api/v1/secure-mail/send", account_id,
                                                              std::move(auth->token), std::move(body),
                                                              std::move(options), std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // In this function the status only enriches messages; whether the send succeeded is decided by
  // the envelope in the body.
  const std::string status = envelope::http_status_text(answer->status());
  auto text = co_await answer->read_all(platform::http::kConfigAnswerLimit);
  if (!text)
    co_return std::unexpected(envelope::wrapper_failure("secure_mail send 응답 read 실패: " + text.error().text));
  auto parsed = json_input::parse_unique_keys(*text);
  if (!parsed) {
    const auto preview = envelope::error_body_preview(*text);
    logging::warn(kLogTarget, "secure_mail::send json_failed account_id={} http_status={} err={} body_preview={}",
                  account_id, status, parsed.error(), preview);
    co_return std::unexpected(envelope::wrapper_failure(fmt::format(
        "secure_mail send 응답 JSON 파싱 실패: {} | http_status={} | body={}", parsed.error(), status, preview)));
  }
  auto response = envelope::parse_api_wrapper_data<models::SendSecureMailResponse>(
      *parsed, "secure_mail", "send", models::read_send_secure_mail_response);
  // The text was valid JSON but the envelope or the record inside it was not accepted. Only the
  // detail of that error is kept, joined with the HTTP status and a body preview, so the caller
  // can see what the service answered. A missing detail leaves that part blank.
  if (!response) {
    const auto preview = envelope::error_body_preview(*text);
    logging::warn(kLogTarget, "secure_mail::send wrapper_failed account_id={} http_status={} body_preview={}",
                  account_id, status, preview);
    co_return std::unexpected(envelope::wrapper_failure(
        fmt::format("{} | http_status={} | body={}", response.error().detail.value_or(""), status, preview)));
  }
  logging::info(kLogTarget, "secure_mail::send account_id={} secure_mail_id={} status={} sent_count={} failed_count={}",
                account_id, response->secure_mail_id, response->status, response->sent_count,
                response->failed_recipients.size());
  co_return std::move(*response);
}

Result<std::optional<std::vector<models::AttachmentItem>>> collect_secure_attachments(
    const compose::ComposeRequest& request) {
  return front::collect_attachments(request, kLogTarget, "secure_mail");
}

std::optional<std::vector<models::RecipientItem>> to_recipient_items(
    const std::optional<std::vector<compose::AddrEntry>>& list) {
  // An empty list and an absent one become the same thing, so the writer leaves out cc_list or
  // bcc_list instead of sending [].
  if (!list || list->empty()) return std::nullopt;
  std::vector<models::RecipientItem> out;
  out.reserve(list->size());
  for (const auto& entry : *list) out.push_back(models::RecipientItem{entry.email, entry.name});
  return out;
}

// Pure assembly with no I/O. `request` is only read, which lets the draft path use it again after
// the send, while the attachments are moved to avoid copying large base64 text.
models::SendSecureMailRequest build_secure_mail_request(std::string sender_email, std::string sender_name,
                                                        const compose::ComposeRequest& request,
                                                        std::optional<std::vector<models::AttachmentItem>> attachments,
                                                        std::optional<std::string> expires_at, bool read_receipt,
                                                        const std::optional<std::string>& reply_to) {
  models::SendSecureMailRequest out;
  out.sender_email = std::move(sender_email);
  // An empty name stays unset, which drops the key from the JSON.
  if (!sender_name.empty()) out.sender_name = std::move(sender_name);
  // recipient_list is a required key, so the "nothing" that to_recipient_items returns for an
  // empty To list is turned back into an empty vector and written as [].
  out.recipient_list = to_recipient_items(request.to_addr).value_or(std::vector<models::RecipientItem>{});
  out.cc_list = to_recipient_items(request.cc_addr);
  out.bcc_list = to_recipient_items(request.bcc_addr);
  out.subject = request.subject;
  // Presence decides: an HTML body that is set but empty is still used, and the plain text stands
  // in only when no HTML body was given. The text is passed on unchanged.
  out.body_html = request.body_html ? *request.body_html : request.body_text;
  out.attachments = std::move(attachments);
  out.options.expires_at = std::move(expires_at);
  // The record defaults this to false, so it has to be set explicitly for each request built from
  // a draft.
  out.secure_send_enabled = true;
  out.read_receipt = read_receipt;
  if (request.in_reply_to) {
    const auto trimmed = mime_parser::mail::trim_unicode_ws(*request.in_reply_to);
    // An id made only of whitespace counts as none, so the key is left out instead of being sent
    // empty.
    if (!trimmed.empty()) out.in_reply_to = std::string(trimmed);
  }
  out.references = compose::references_for_api(request.references);
  out.reply_to = front::reply_to_list(reply_to, kLogTarget, "secure_mail::build reply_to 에 제어문자 포함 — Reply-To 미발행");
  return out;
}

asio::awaitable<Result<models::SendSecureMailResponse>> send_secure_mail_from_draft(ServiceContext ctx,
                                                                                    std::string account_id,
                                                                                    compose::ComposeRequest request,
                                                                                    DraftSend draft) {
  auto front_part = co_await front::settle_draft_front(ctx.pool, account_id, std::move(request), kLogTarget, "secure_mail");
  if (!front_part) co_return std::unexpected(std::move(front_part.error()));
  // The front consumed the request and returns the settled one, which must be used from here on.
  // Moving this one member out leaves `from` and the Reply-To in front_part usable, and the
  // references below point into it.
  request = std::move(front_part->request);
  const auto& from = front_part->from;
  const auto& reply_to = front_part->reply_to;
  // File contents are first read here, after the front has accepted the paths. Swapping the two
  // steps would open files that had not been checked yet.
  auto attachments = collect_secure_attachments(request);
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  // Has to stay ahead of the build step, which moves the attachments and the expiry away; logged
  // later, the attachment count would no longer be reliable.
  logging::info(kLogTarget,
                "secure_mail::from_draft 발송 준비 account={} to={} cc={} bcc={} attachments={} read_receipt={} "
                "expires={} reply_to={}",
                account_id, request.to_addr.size(), secure_count(request.cc_addr), secure_count(request.bcc_addr),
                *attachments ? (*attachments)->size() : 0, draft.read_receipt, draft.expires_at.has_value(),
                reply_to.has_value());
  auto built = build_secure_mail_request(from.address, from.name, request, std::move(*attachments),
                                         std::move(draft.expires_at), draft.read_receipt, reply_to);
  auto sent = co_await send_secure_mail(ctx, account_id, std::move(built));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Reached only after a successful send. Neither follow-up is awaited, so the caller gets the
  // service's answer without waiting for recipient collection or the folder resync.
  outbox::spawn_collect_sent_recipients(ctx.pool, account_id, request, ctx.app);
  outbox::spawn_sent_folder_resync(ctx.pool, account_id, ctx.app);
  co_return std::move(*sent);
}

asio::awaitable<Result<models::SecureMailStatusResponse>> get_secure_mail_status(ServiceContext ctx,
                                                                                 std::string account_id,
                                                                                 std::string secure_mail_id) {
  logging::info(kLogTarget, "secure_mail::status account_id={} secure_mail_id={}", account_id, secure_mail_id);
  auto auth = co_await secure_authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  platform::http::GetOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // The token and the refresh function are moved in, so `auth` is spent after this call.
  auto answer = co_await ctx.client->get_authed_with_refresh(mail_url(ctx.base_url, secure_mail_id, "/status"),
                                                             account_id, std::move(auth->token), std::move(options),
                                                             std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::string status = envelope::http_status_text(answer->status());
  auto text = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  // Starts as an empty error that both branches replace. This folds a failed body read and a
  // failed parse into one path, so both are logged and returned with the parse-failure wording.
  std::expected<nlohmann::json, std::string> parsed = std::unexpected(std::string());
  if (text) parsed = json_input::parse_unique_keys(*text);
  else parsed = std::unexpected(text.error().text);
  if (!parsed) {
    logging::warn(kLogTarget, "secure_mail::status parse_failed account_id={} secure_mail_id={} http_status={} err={}",
                  account_id, secure_mail_id, status, parsed.error());
    co_return std::unexpected(envelope::wrapper_failure("secure_mail status 응답 JSON 파싱 실패: " + parsed.error()));
  }
  auto record = envelope::parse_api_wrapper_data<models::SecureMailStatusResponse>(
      *parsed, "secure_mail", "status", models::read_secure_mail_status_response);
  // Unlike in the send, the envelope error goes back unchanged, without HTTP status or body
  // preview.
  if (!record) co_return std::unexpected(std::move(record.error()));
  // "None" is only the log's word for a missing date; the returned record keeps the field unset.
  logging::info(kLogTarget, "secure_mail::status account_id={} secure_mail_id={} is_secure={} expired={}", account_id,
                secure_mail_id, record->is_secure_mail, record->expired_date.value_or("None"));
  co_return std::move(*record);
}

Result<bool> parse_wrapper_ok_with_preview(int status_code, std::string_view body, std::string_view operation,
                                           std::string_view account_id, std::string_view secure_mail_id) {
  const std::string status = envelope::http_status_text(status_code);
  // A blank body leaves only the HTTP status to go by: 204 gives true, 404 gives false. That false
  // is a normal result, not an error, so callers have to look at the value too.
  if (mime_parser::mail::trim_unicode_ws(body).empty()) return status_code >= 200 && status_code <= 299;
  auto parsed = json_input::parse_unique_keys(body);
  if (!parsed) {
    const auto preview = envelope::error_body_preview(body);
    logging::warn(kLogTarget, "secure_mail::{} json_failed account_id={} secure_mail_id={} http_status={} err={} body_preview={}",
                  operation, account_id, secure_mail_id, status, parsed.error(), preview);
    return std::unexpected(envelope::wrapper_failure(fmt::format("secure_mail {} 응답 JSON 파싱 실패: {} | http_status={} | body={}",
                                                                 operation, parsed.error(), status, preview)));
  }
  // The service may answer with a bare true or false and no envelope. This must be tested before
  // the wrapper code is looked up, since a boolean has no members.
  if (parsed->is_boolean()) return parsed->get<bool>();
  const std::int64_t code = envelope::wrapper_code(*parsed);
  // Compares the code inside the envelope, not the HTTP status: an HTTP 200 whose envelope carries
  // another code fails, with both numbers in the message.
  if (code == 200) return true;
  return std::unexpected(envelope::wrapper_failure(fmt::format("secure_mail {} code={} message={} | http_status={} | body={}",
                                                               operation, code, envelope::wrapper_message(*parsed),
                                                               status, envelope::error_body_preview(body))));
}

namespace {

// Shared course of renew and remove. `operation` selects the HTTP method and also names the log
// lines and errors. It is a view held across suspensions, so its text must outlive the coroutine;
// the callers pass string literals.
asio::awaitable<Result<bool>> secure_change(ServiceContext ctx, std::string account_id, std::string secure_mail_id,
                                            std::string_view operation) {
  logging::info(kLogTarget, "secure_mail::{} account_id={} secure_mail_id={}", operation, account_id, secure_mail_id);
  auto auth = co_await secure_authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis{200};
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  options.idempotent = true;
  // HttpResult is produced inside either branch, so the optional gives both a common place to put
  // it. Below, *answer is the result itself, !*answer means the request failed, and (*answer)->
  // reaches the response.
  std::optional<platform::http::HttpResult> answer;
  // Only the exact text "renew" leads to the PATCH; any other value falls into the branch that
  // deletes the mail. A further operation needs its own branch before it is passed in.
  if (operation == "renew") {
    // Renewal has no parameters but still sends a JSON body, the empty object. The text is already
    // JSON, so the lambda returns it untouched.
    platform::http::JsonBody empty(std::string("{}"),
                                   [](const std::string& t) -> std::expected<std::string, std::string> { return t; });
    auto renewed = co_await ctx.client->patch_authed_with_refresh(mail_url(ctx.base_url, secure_mail_id, "/renew"),
                                                                  account_id, std::move(auth->token), std::move(empty),
                                                                  std::move(options), std::move(auth->refresh));
    answer.emplace(std::move(renewed));
  } else {
    auto removed = co_await ctx.client->delete_authed_with_refresh(mail_url(ctx.base_url, secure_mail_id, ""),
                                                                   account_id, std::move(auth->token),
                                                                   std::move(options), std::move(auth->refresh));
    answer.emplace(std::move(removed));
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  // Kept as a number because the blank-body rule in parse_wrapper_ok_with_preview tests the 200 to
  // 299 range.
  const int status = (*answer)->status();
  auto text = co_await (*answer)->read_all(platform::http::kSmallAnswerLimit);
  if (!text)
    co_return std::unexpected(
        envelope::wrapper_failure(fmt::format("secure_mail {} 응답 read 실패: {}", operation, text.error().text)));
  auto ok = parse_wrapper_ok_with_preview(status, *text, operation, account_id, secure_mail_id);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  logging::info(kLogTarget, "secure_mail::{} account_id={} secure_mail_id={} status={} ok={}", operation, account_id,
                secure_mail_id, envelope::http_status_text(status), *ok);
  // Success here means that the service's answer was understood; the bool inside may still be
  // false.
  co_return *ok;
}

}  // namespace

// The result has the two levels of secure_change: an error when the call or its answer failed,
// otherwise the service's yes or no.
asio::awaitable<Result<bool>> renew_secure_mail(ServiceContext ctx, std::string account_id,
                                                std::string secure_mail_id) {
  co_return co_await secure_change(std::move(ctx), std::move(account_id), std::move(secure_mail_id), "renew");
}

// The word "remove" matches no test in secure_change; it reaches the DELETE through the else
// branch and otherwise serves as the name in logs and errors.
asio::awaitable<Result<bool>> remove_secure_mail(ServiceContext ctx, std::string account_id,
                                                 std::string secure_mail_id) {
  co_return co_await secure_change(std::move(ctx), std::move(account_id), std::move(secure_mail_id), "remove");
}

}  // namespace brimlet::mail::secure_mail::service
