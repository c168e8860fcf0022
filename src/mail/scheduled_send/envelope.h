#pragma once
// The schedule-send service's answer wrapper {code, data, total, message}: read from the body text in one pass
// with its payload (so a bad record is a bad answer), then judged (code 200 with data is the only success).
// Included only by the service's own units.
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/ipc_error.h"
#include "platform/http/transport.h"

namespace brimlet::mail::scheduled_send::service {

template <typename T>
struct ZephEnvelope {
  std::int32_t code = 0;
  std::optional<T> data;
  std::optional<std::int64_t> total;
  std::optional<std::string> message;
};

template <typename T>
using PayloadReader = std::function<std::expected<T, std::string>(const nlohmann::json&)>;

// An optional text in debug notation: None, or Some("…") with quotes, backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& text);
// The first `count` characters (UTF-8 code points, not bytes) of the text; a broken sequence counts as one each.
std::string head_characters(std::string_view text, std::size_t count);

// The envelope with its generic data member; a repeated key, a missing or out-of-range code and trailing text are
// errors.
std::expected<ZephEnvelope<nlohmann::json>, std::string> decode_raw_envelope(std::string_view body);

template <typename T>
std::expected<ZephEnvelope<T>, std::string> decode_envelope(std::string_view body, const PayloadReader<T>& read) {
  auto raw = decode_raw_envelope(body);
  if (!raw) return std::unexpected(std::move(raw.error()));
  ZephEnvelope<T> out{raw->code, std::nullopt, raw->total, std::move(raw->message)};
  if (raw->data) {
    auto payload = read(*raw->data);
    if (!payload) return std::unexpected("data: " + payload.error());
    out.data = std::move(*payload);
  }
  return out;
}

// Reads the whole body (at most `limit` bytes) and decodes it, with the debug line of the body and the warning of
// a failure under `label`.
asio::awaitable<std::expected<std::string, error::IpcError>> read_body_for(platform::http::Response& response,
                                                                           std::string_view label, std::size_t limit);
error::IpcError envelope_parse_failure(std::string_view label, std::string_view body, const std::string& error);

template <typename T>
asio::awaitable<std::expected<ZephEnvelope<T>, error::IpcError>> parse_envelope_with_body_log(
    platform::http::Response response, std::string label, std::size_t limit, PayloadReader<T> read) {
  auto body = co_await read_body_for(response, label, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto envelope = decode_envelope<T>(*body, read);
  if (!envelope) co_return std::unexpected(envelope_parse_failure(label, *body, envelope.error()));
  co_return std::move(*envelope);
}

// The success rule: code 200 with data gives (data, total).
error::IpcError envelope_code_failure(std::int32_t code, const std::optional<std::string>& message);
error::IpcError envelope_missing_data();

template <typename T>
std::expected<std::pair<T, std::optional<std::int64_t>>, error::IpcError> parse_zeph_envelope(
    ZephEnvelope<T> envelope) {
  if (envelope.code != 200) return std::unexpected(envelope_code_failure(envelope.code, envelope.message));
  if (!envelope.data) return std::unexpected(envelope_missing_data());
  return std::pair<T, std::optional<std::int64_t>>{std::move(*envelope.data), envelope.total};
}

}  // namespace brimlet::mail::scheduled_send::service
