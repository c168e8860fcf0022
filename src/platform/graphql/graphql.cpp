/*
 * Sends a GraphQL operation and turns the answer into its "data" or an error. post_graphql_authed
 * builds the document, lets the HTTP client send it and renew the token, reads the body up to a
 * limit and hands the text to graphql_data. There "errors" is checked before "data".
 * check_graphql_ok is a separate step that takes a whole answer, with "data" still in it. Full
 * answers go to the debug log, while errors carry short summaries.
 */
#include "platform/graphql/graphql.h"

#include <fmt/core.h>

#include <utility>

#include "json_input/json_input.h"
#include "logging/log.h"
#include "logging/redact.h"

namespace brimlet::platform::graphql {
namespace {

using error::IpcError;

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::graphql";
constexpr const char* kUnexpectedShape = "error.platform.graphql.unexpected_shape";
constexpr const char* kErrors = "error.platform.graphql.errors";
constexpr const char* kOpFailed = "error.platform.graphql.op_failed";

// The first `limit` characters of UTF-8 text (a character is never split).
std::string first_chars(const std::string& text, std::size_t limit) {
  // Counts only bytes that start a character; continuation bytes have the form 10xxxxxx. With two
  // three-byte characters and limit 1, the second start byte at index 3 ends the text, giving the
  // first 3 bytes.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string compact(const nlohmann::json& value) {
  // By default dump throws on invalid UTF-8; the replace handler puts U+FFFD there, so logging a
  // bad answer cannot throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<void, IpcError> check_graphql_no_errors(const nlohmann::json& answer) {
  // An answer that is no object passes here; graphql_data then reports its missing "data".
  if (!answer.is_object()) return {};
  auto it = answer.find("errors");
  if (it == answer.end()) return {};
  const nlohmann::json& errors = *it;
  logging::debug(kTarget, "[platform/graphql] errors[] 원문: {}", compact(errors));
  // A value that is no array, null included, counts as one error. An empty array still fails, with
  // count 0.
  const std::size_t count = errors.is_array() ? errors.size() : 1;
  std::vector<std::string> messages;
  if (errors.is_array()) {
    for (const auto& element : errors) {
      if (!element.is_object()) continue;
      auto message = element.find("message");
      if (message != element.end() && message->is_string())
        messages.push_back(first_chars(message->get_ref<const std::string&>(), 120));
    }
  }
  // The number in this text counts the messages found, not the elements: three errors of which two
  // have a message give 2.
  if (!messages.empty())
    return std::unexpected(IpcError::network_with_detail(
        kErrors, fmt::format("GraphQL errors({}건): {}", messages.size(), joined(messages, "; "))));
  return std::unexpected(IpcError::network_with_detail(
      kErrors, fmt::format("GraphQL errors {}건 (message 필드 없음 — 원문은 debug 로그)", count)));
}

std::expected<void, IpcError> check_graphql_ok(const nlohmann::json& answer, const std::vector<std::string>& path) {
  auto no_errors = check_graphql_no_errors(answer);
  if (!no_errors) return no_errors;
  const nlohmann::json* at = &answer;
  // For path {"a", "b"} the route is data, a, b, ok; an empty path checks data.ok.
  std::vector<std::string> route{"data"};
  route.insert(route.end(), path.begin(), path.end());
  route.push_back("ok");
  for (const auto& name : route) {
    // Tested before each step, so a missing or non-object value midway ends the walk with null
    // instead of calling find on it.
    if (at == nullptr || !at->is_object()) {
      at = nullptr;
      break;
    }
    auto it = at->find(name);
    at = it == at->end() ? nullptr : &*it;
  }
  // The type is tested before get, which throws on a non-boolean; a string "true" or a number 1
  // fails.
  if (at != nullptr && at->is_boolean() && at->get<bool>()) return {};
  const std::string op = joined(path, ".");
  logging::debug(kTarget, "[platform/graphql] ok=false 응답 원문 (op={}): {}", op, compact(answer));
  return std::unexpected(IpcError::network_with_detail(
      kOpFailed, fmt::format("server returned ok=false (op={} — 원문은 debug 로그)", op)));
}

std::expected<nlohmann::json, IpcError> graphql_data(const std::string& body) {
  auto parsed = json_input::parse(body);
  if (!parsed) return std::unexpected(IpcError::network_with_detail(kUnexpectedShape, parsed.error()));
  nlohmann::json answer = std::move(*parsed);
  // Errors win even when "data" is present, so partial data is dropped.
  auto no_errors = check_graphql_no_errors(answer);
  if (!no_errors) return std::unexpected(std::move(no_errors.error()));
  if (answer.is_object()) {
    auto it = answer.find("data");
    // Presence is what counts: a null "data" is returned as a JSON null and is no failure.
    if (it != answer.end()) return *it;
  }
  logging::debug(kTarget, "[platform/graphql] 'data' 필드 없는 응답 원문: {}", compact(answer));
  return std::unexpected(
      IpcError::network_with_detail(kUnexpectedShape, "응답에 'data' 필드 없음 (원문은 debug 로그)"));
}

asio::awaitable<std::expected<nlohmann::json, IpcError>> post_graphql_authed(
    std::shared_ptr<http::ZephHttpClient> client, std::string url, std::string account_id, std::string token,
    std::string operation, nlohmann::json variables, http::RefreshFn refresh, std::optional<http::Millis> timeout,
    std::uint32_t max_retries, bool idempotent) {
  nlohmann::json document = nlohmann::json::object();
  document["query"] = std::move(operation);
  document["variables"] = std::move(variables);
  logging::debug(kTarget, "[platform/graphql] POST {} account={}", logging::redact::redact_url(url), account_id);
  http::PostOptions options;
  options.timeout = timeout.value_or(http::Millis(20'000));
  // The trailing space matters, because the client puts the token directly after this text.
  options.auth_scheme = "JWT ";
  options.max_retries = max_retries;
  options.idempotent = idempotent;
  auto response = co_await client->post_authed_with_refresh(std::move(url), std::move(account_id), std::move(token),
                                                            http::json_body(std::move(document)), std::move(options),
                                                            std::move(refresh));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The cap is 32 * 1024 * 1024 = 33554432 bytes; a body that cannot be read within it fails
  // before anything is parsed.
  auto body = co_await response->read_all(http::kDataAnswerLimit);
  if (!body) co_return std::unexpected(IpcError::network_with_detail(kUnexpectedShape, body.error().text));
  co_return graphql_data(*body);
}

}  // namespace brimlet::platform::graphql
