// The number of the account's scheduled mails in each state, with the entity tag of the answer so that an
// unchanged answer costs one request and no reading.
#include "mail/scheduled_send/counts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "json_input/record_fields.h"
#include "logging/log.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/frame.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/paths.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

std::int64_t count_member(const nlohmann::json& source, const char* key) {
  auto it = source.find(key);
  if (it == source.end()) return 0;
  return json_input::fields::whole_number(*it, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max())
      .value_or(0);
}

// A header tag is kept only when it is a tab or visible ASCII throughout.
std::optional<std::string> header_tag(const platform::http::Response& response) {
  return platform::http::visible_header(response.headers(), "ETag");
}

error::IpcError counts_parse_failure(const std::string& reason) {
  return error::IpcError::network_with_detail("error.platform.server.internal",
                                              "[SCHEDULED_SEND] status_counts 응답 파싱 실패: " + reason);
}

}  // namespace

std::pair<StatusCounts, std::optional<std::string>> parse_status_counts_response(const nlohmann::json& value) {
  std::optional<std::string> tag;
  const nlohmann::json* source = &value;
  if (value.is_object()) {
    if (auto it = value.find("etag"); it != value.end() && it->is_string()) tag = it->get<std::string>();
    if (auto it = value.find("data"); it != value.end()) source = &*it;
  }
  StatusCounts counts;
  if (source->is_object()) {
    counts.pending = count_member(*source, "pending");
    counts.queued = count_member(*source, "queued");
    counts.sent = count_member(*source, "sent");
    counts.failed = count_member(*source, "failed");
    counts.partial_failed = count_member(*source, "partial_failed");
    counts.cancelled = count_member(*source, "cancelled");
  }
  return {counts, std::move(tag)};
}

nlohmann::ordered_json status_counts_json(const StatusCountsResult& r) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  counts["pending"] = r.counts.pending;
  counts["queued"] = r.counts.queued;
  counts["sent"] = r.counts.sent;
  counts["failed"] = r.counts.failed;
  counts["partial_failed"] = r.counts.partial_failed;
  counts["cancelled"] = r.counts.cancelled;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["counts"] = std::move(counts);
  out["etag"] = r.etag ? nlohmann::ordered_json(*r.etag) : nlohmann::ordered_json(nullptr);
  out["is_changed"] = r.is_changed;
  return out;
}

asio::awaitable<Result<StatusCountsResult>> get_status_counts(ServiceContext ctx, std::string account_id,
                                                              std::optional<std::string> etag) {
  logging::debug(kLogTarget, "[SCHEDULED_SEND] get_status_counts account={} etag={}", account_id,
                 debug_optional(etag));
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  std::string url = paths::status_counts_url(ctx.base_url);
  logging::debug(kLogTarget, "[SCHEDULED_SEND] status_counts URL: {}", url);
  auto options = get_options();
  options.if_none_match = etag;
  auto answer = co_await ctx.client->get_authed_with_refresh(std::move(url), account_id, std::move(auth->token),
                                                             std::move(options), std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status() == 304) {
    logging::debug(kLogTarget, "[SCHEDULED_SEND] status_counts 변경 없음 (304)");
    co_return StatusCountsResult{StatusCounts{}, std::move(etag), false};
  }
  auto from_header = header_tag(*answer);
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!body) co_return std::unexpected(counts_parse_failure(body.error().text));
  auto envelope = decode_raw_envelope(*body);
  if (!envelope) co_return std::unexpected(counts_parse_failure(envelope.error()));
  logging::debug(kLogTarget, "[SCHEDULED_SEND] status_counts envelope code={}", envelope->code);
  auto judged = parse_zeph_envelope(std::move(*envelope));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  auto [counts, from_body] = parse_status_counts_response(judged->first);
  StatusCountsResult result{counts, from_body ? std::move(from_body) : std::move(from_header), true};
  logging::debug(kLogTarget, "[SCHEDULED_SEND] status_counts pending={} sent={} failed={} cancelled={}",
                 counts.pending, counts.sent, counts.failed, counts.cancelled);
  co_return result;
}

}  // namespace brimlet::mail::scheduled_send::service
