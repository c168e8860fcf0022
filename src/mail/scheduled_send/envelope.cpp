/*
 * Turns the service's answers into envelopes or errors, in steps that the header's templates join.
 * The body is first read as text, then the wrapper is checked with its data left as generic JSON,
 * and only then does the caller's reader turn that data into records. The body text outlives the
 * decoding because a parse failure quotes its head in the log. A code other than 200 gets its own
 * error key; the other failures built here share one.
 */
#include "mail/scheduled_send/envelope.h"

#include <fmt/format.h>

#include <limits>

#include "json_input/json_input.h"
#include "json_input/record_fields.h"
#include "logging/log.h"
#include "mail/scheduled_send/log_target.h"

namespace brimlet::mail::scheduled_send::service {

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  // Read as unsigned, bytes from 0x80 up stay above the control range and pass through unchanged,
  // so UTF-8 text is kept; as signed values they would be negative and be escaped.
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\")";
  return out;
}

// The position moves by whole sequences, so the cut never splits a valid character: with count 1,
// the bytes C3 A9 61 give C3 A9. A text shorter than count comes back whole.
std::string head_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The top bits of the lead byte give the expected length; a stray continuation byte or an
    // invalid lead counts as 1.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    std::size_t valid = 1;
    while (valid < len && at + valid < text.size() && (static_cast<unsigned char>(text[at + valid]) & 0xC0) == 0x80)
      ++valid;
    // A sequence cut short advances one byte, not the bytes matched so far. For E2 82 41 the
    // length is 3 but only 2 bytes fit, so E2, 82 and 41 count as three characters.
    at += valid == len ? len : 1;
  }
  return std::string(text.substr(0, at));
}

std::expected<ZephEnvelope<nlohmann::json>, std::string> decode_raw_envelope(std::string_view body) {
  namespace f = json_input::fields;
  auto parsed = json_input::parse_unique_keys(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(std::string("invalid type: expected struct ZephEnvelope"));
  ZephEnvelope<nlohmann::json> out;
  const auto* code = f::member(*parsed, "code");
  if (!code) return std::unexpected(f::missing("code"));
  // The range is checked on the wide value, so the cast to 32 bits below cannot change it.
  auto value = f::whole_number(*code, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value) return std::unexpected(f::wrong_type("code", "a 32-bit integer"));
  out.code = static_cast<std::int32_t>(*value);
  // A null data is treated as absent: the payload reader is not run, and a code of 200 then ends
  // in envelope_missing_data.
  if (const auto* data = f::member(*parsed, "data"); data && !data->is_null()) out.data = *data;
  auto total = f::opt_int64(*parsed, "total");
  if (!total) return std::unexpected(std::move(total.error()));
  out.total = *total;
  auto message = f::opt_text(*parsed, "message");
  if (!message) return std::unexpected(std::move(message.error()));
  out.message = std::move(*message);
  return out;
}

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    default: return "";
  }
}

}  // namespace

// The response and label are held by reference across the suspension, so the caller must keep both
// alive until this finishes; parse_envelope_with_body_log does so in its own frame.
asio::awaitable<std::expected<std::string, error::IpcError>> read_body_for(platform::http::Response& response,
                                                                           std::string_view label,
                                                                           std::size_t limit) {
  const int status = response.status();
  auto body = co_await response.read_all(limit);
  if (!body)
    co_return std::unexpected(error::IpcError::network_with_detail(
        "error.platform.server.internal",
        fmt::format("[SCHEDULED_SEND] {} 응답 body 읽기 실패: {}", label, body.error().text)));
  // The level is tested first so that the whole body is not formatted into a line nobody will see.
  if (logging::enabled(logging::Level::debug, kLogTarget))
    logging::write(logging::Level::debug, kLogTarget,
                   fmt::format("[SCHEDULED_SEND] {} response status={} {} body={}", label, status,
                               reason_phrase(status), *body));
  co_return std::move(*body);
}

// The body's head goes to the log only; the returned error carries the label and the parse reason.
error::IpcError envelope_parse_failure(std::string_view label, std::string_view body, const std::string& error) {
  logging::warn(kLogTarget, "[SCHEDULED_SEND] {} envelope 파싱 실패: {} / body(head 256)={}", label, error,
                head_characters(body, 256));
  return error::IpcError::network_with_detail("error.platform.server.internal",
                                              fmt::format("[SCHEDULED_SEND] {} 응답 파싱 실패: {}", label, error));
}

// The code is the one inside the envelope, not the HTTP status.
error::IpcError envelope_code_failure(std::int32_t code, const std::optional<std::string>& message) {
  return error::IpcError::network_with_detail(
      "error.platform.network.http_status",
      fmt::format("ZEPH 응답 실패 code={} message={}", code, debug_optional(message)));
}

error::IpcError envelope_missing_data() {
  return error::IpcError::network_with_detail("error.platform.server.internal", "ZEPH 응답 data 누락");
}

}  // namespace brimlet::mail::scheduled_send::service
