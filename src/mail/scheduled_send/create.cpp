// Create: the message (EML bytes from the page, or built from a compose request elsewhere) goes to the service as
// one multipart form with its send time; nothing is kept here.
#include <fmt/format.h>

#include "appconfig/policy.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/frame.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/paths.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

// The length of a Unicode White_Space character at `at` in UTF-8 text, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of a White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(s, end - len) == len) return len;
  return 0;
}

std::string_view trim_white(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    const auto n = white_space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::string form_fields_text(const models::CreateScheduledEmailInput& input) {
  std::string out = "[scheduled_time, eml_file";
  if (input.snippet) out += ", snippet";
  if (input.bcc) out += ", bcc";
  if (input.send_mode) out += ", send_mode";
  if (input.secure_options) out += ", secure_options";
  return out + "]";
}

}  // namespace

std::string sanitize_eml_filename(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name)
    if (c != '\0' && c != '\n' && c != '\r' && c != '/' && c != '\\') kept.push_back(c);
  std::string_view rest = trim_white(kept);
  while (rest.starts_with('.')) rest.remove_prefix(1);
  rest = trim_white(rest);
  if (rest.empty()) return "scheduled.eml";
  return std::string(rest);
}

asio::awaitable<Result<models::ScheduledEmail>> create_scheduled_email_remote(ServiceContext ctx,
                                                                             std::string account_id,
                                                                             models::CreateScheduledEmailInput input) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] create_scheduled_email_remote account={} eml_size={}B", account_id,
                input.eml_bytes.size());
  auto allowed = co_await appconfig::policy::ensure_email_sync_allowed(ctx.pool);
  if (!allowed) {
    logging::warn(kLogTarget, "[SCHEDULED_SEND] 관리자 정책 거부 — 예약 등록 차단 account={}", account_id);
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  std::string url = paths::collection_url(ctx.base_url);
  logging::debug(kLogTarget, "[SCHEDULED_SEND] create URL: {} form fields: {}", url, form_fields_text(input));

  std::vector<std::pair<std::string, std::string>> texts;
  texts.emplace_back("scheduled_time", input.scheduled_time);
  if (input.snippet) texts.emplace_back("snippet", *input.snippet);
  if (input.bcc) texts.emplace_back("bcc", models::recipients_text(*input.bcc));
  if (input.send_mode) texts.emplace_back("send_mode", *input.send_mode);
  if (input.secure_options)
    texts.emplace_back("secure_options", secure_mail::models::write_secure_mail_options(*input.secure_options));
  // One immutable copy of the message for all attempts; each attempt's form copies it once.
  auto eml = std::make_shared<const std::string>(std::move(input.eml_bytes));
  auto file_name = sanitize_eml_filename(input.eml_filename);
  platform::http::FormBuilder builder = [eml, file_name, texts]() {
    platform::http::Form form;
    form.bytes("eml_file", *eml, file_name, std::string("message/rfc822"));
    for (const auto& [name, value] : texts) form.text(name, value);
    return form;
  };
  auto options = write_options(false, platform::http::Millis{300'000});
  auto answer = co_await ctx.client->post_multipart_authed_with_refresh(url, account_id, std::move(auth->token),
                                                                       std::move(builder), std::move(auth->refresh),
                                                                       std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  PayloadReader<models::ScheduledEmail> read = models::read_scheduled_email;
  auto envelope = co_await parse_envelope_with_body_log<models::ScheduledEmail>(
      std::move(*answer), "create", platform::http::kConfigAnswerLimit, std::move(read));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  auto judged = parse_zeph_envelope(std::move(*envelope));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] create 완료 account={} id={}", account_id, judged->first.id);
  co_return std::move(judged->first);
}

}  // namespace brimlet::mail::scheduled_send::service
