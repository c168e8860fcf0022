#include "mail/opensearch/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/rework/refresh_fn.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/zeph_auth/zeph_auth.h"
#include "platform/environment.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"

namespace brimlet::mail::opensearch::client {
namespace {

constexpr std::string_view kClientTarget = "brimlet_desktop_lib::mail::opensearch::client";
constexpr std::string_view kFailedKey = "error.mail.opensearch_failed";

bool loopback_host(std::string_view authority) {
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (authority == host || (authority.starts_with(host) && authority.size() > host.size() &&
                              authority[host.size()] == ':')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> checked_search_base(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with("https://") && text.size() > 8) return std::string(text);
  if (text.starts_with("http://")) {
    const auto rest = text.substr(7);
    if (loopback_host(rest.substr(0, rest.find('/')))) return std::string(text);
  }
  return std::unexpected("the search service address must be https (http only to a loopback host): " +
                         std::string(text));
}

const std::expected<std::string, std::string>& search_base() {
  static const std::expected<std::string, std::string> base =
      checked_search_base(platform::env_value("BRIMLET_ZEPH_SEARCH_URL").value_or(std::string(kDefaultSearchBase)));
  return base;
}

asio::awaitable<std::expected<OpenSearchResponse, error::IpcError>> search(SearchCallDeps deps, std::string account_id,
                                                                          OpenSearchRequest request) {
  const auto& base = search_base();
  if (!base) co_return std::unexpected(error::IpcError::network_with_detail(std::string(kFailedKey), base.error()));
  if (!deps.http) {
    co_return std::unexpected(
        error::IpcError::network_with_detail(std::string(kFailedKey), "no backend client in this process"));
  }
  const std::string url = *base + "/search";
  auto token = co_await zeph_auth::zeph_access_token(deps.pool, account_id, "opensearch");
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(deps.pool, deps.app, deps.http, account_id);
  logging::debug(kClientTarget, "[OPENSEARCH] POST {} position={} limit={}", url, request.position, request.limit);
  if (logging::enabled(logging::Level::debug, kClientTarget)) {
    nlohmann::ordered_json filter;
    to_json(filter, request.filter);
    logging::debug(kClientTarget, "[OPENSEARCH] filter={}", logging::redact::redact(filter.dump()));
  }
  platform::http::PostOptions options;
  options.auth_scheme = "Bearer ";
  options.max_retries = 3;
  options.idempotent = true;
  platform::http::JsonBody body(std::move(request), [](const OpenSearchRequest& r) -> std::expected<std::string, std::string> {
    return request_body_text(r);
  });
  auto answer = co_await deps.http->post_authed_with_refresh(url, account_id, std::move(*token), std::move(body),
                                                             std::move(options), std::move(refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto status = answer->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(error::IpcError::network_with_detail(std::string(kFailedKey), fmt::format("HTTP {}", status)));
  }
  auto text = co_await answer->read_all(platform::http::kConfigAnswerLimit);
  if (!text) co_return std::unexpected(error::IpcError::network_with_detail(std::string(kFailedKey), text.error().text));
  auto parsed = parse_response(*text);
  if (!parsed) co_return std::unexpected(error::IpcError::network_with_detail(std::string(kFailedKey), parsed.error()));
  logging::info(kClientTarget, "[OPENSEARCH] total={} hits={}", parsed->total, parsed->hits.size());
  co_return std::move(*parsed);
}

}  // namespace brimlet::mail::opensearch::client
