#include "photo_cache/client.h"

#include <chrono>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "photo_cache/ssrf.h"
#include "platform/url/url.h"
#include "subscription/address_guard.h"

namespace brimlet::photo_cache::client {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::remote_images::photo_cache";
using namespace std::chrono_literals;
using platform::http::RedirectAction;

bool photoclient_header_value_ok(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

platform::http::RedirectVerdict redirect_rule(const platform::http::RedirectAttempt& attempt, const Allowlist& list) {
  auto target = platform::url::parse(attempt.target);
  if (!target || target->scheme != "https") return {RedirectAction::stop, {}};
  if (!target->has_host() || target->host.empty()) return {RedirectAction::stop, {}};
  if (subscription::ics_fetcher::is_private_or_local(target->host)) return {RedirectAction::stop, {}};
  if (!ssrf::host_allowed(target->host, list)) {
    logging::warn(kTarget, "[photo-cache] redirect 차단 (allowlist 밖) → {}", target->host);
    return {RedirectAction::stop, {}};
  }
  if (attempt.visited > 4) return {RedirectAction::stop, {}};
  return {RedirectAction::follow, {}};
}

PhotoClient::PhotoClient(ClientSetup setup) : setup_(std::move(setup)) {
  if (auto logo = platform::url::parse(setup_.logo_base); logo && logo->has_host()) logo_host_ = logo->host;
  auto settings = platform::http::settings_from_environment(5000ms, 15000ms);
  settings.http1_only = true;
  auto list = setup_.allowlist;
  settings.redirect_rule = [list](const platform::http::RedirectAttempt& attempt) {
    return redirect_rule(attempt, *list);
  };
  settings.origin_bound_headers = {"crauth"};
  settings.resolver =
      std::make_shared<ssrf::AllAcceptedResolver>(&subscription::ics_fetcher::is_private_or_local_ip, setup_.dns);
  settings.reroute_for_tests = setup_.reroute_for_tests;
  auto made = platform::http::HttpTransport::create(settings);
  if (!made) {
    settings.follow_redirects = false;
    settings.redirect_rule = nullptr;
    made = platform::http::HttpTransport::create(settings);
  }
  if (made) http_ = std::move(*made);
}

asio::awaitable<FetchOutcome> PhotoClient::fetch(std::string url, std::optional<std::string> etag) const {
  const std::string shown = logging::redact::redact_url(url);
  platform::http::Request request;
  auto parsed = platform::url::parse(url);
  request.url = parsed ? parsed->href() : url;
  if (parsed && parsed->has_host() && !logo_host_.empty() && ascii::lower(parsed->host) == logo_host_) {
    request.headers.push_back({"crauth", setup_.logo_key});
  }
  if (etag && photoclient_header_value_ok(*etag)) request.headers.push_back({"If-None-Match", *etag});
  logging::debug(kTarget, "[photo-cache] GET {} etag={}", shown, etag ? "Some(\"" + *etag + "\")" : "None");
  if (!http_) co_return FetchOutcome{OutcomeKind::Transient, {}, {}, {}};
  auto sent = co_await http_->send(std::move(request));
  if (!sent) {
    logging::warn(kTarget, "[photo-cache] 네트워크 오류 url={} err={}", shown, sent.error().text);
    co_return FetchOutcome{OutcomeKind::Transient, {}, {}, {}};
  }
  auto& response = *sent;
  const int status = response.status();
  logging::debug(kTarget, "[photo-cache] url={} status={}", shown, status);
  if (status == 304 || status == 204) co_return FetchOutcome{OutcomeKind::NotModified, {}, {}, {}};
  if (status >= 500 && status <= 599) co_return FetchOutcome{OutcomeKind::Transient, {}, {}, {}};
  if (status == 429) co_return FetchOutcome{OutcomeKind::Transient, {}, {}, {}};
  if (status < 200 || status > 299) co_return FetchOutcome{OutcomeKind::NotFound, {}, {}, {}};
  auto mime = platform::http::visible_header(response.headers(), "file-content-type");
  if (!mime) mime = platform::http::visible_header(response.headers(), "Content-Type");
  auto tag = platform::http::visible_header(response.headers(), "ETag");
  if (mime && ascii::lower(*mime).starts_with("application/json")) {
    logging::warn(kTarget, "[photo-cache] url={} 에러 JSON 응답 → miss", shown);
    co_return FetchOutcome{OutcomeKind::NotFound, {}, {}, {}};
  }
  const auto length = platform::http::declared_length(response.headers());
  if (length && *length > kMaxPhotoBytes) {
    logging::warn(kTarget, "[photo-cache] url={} Content-Length 상한 초과 → miss", shown);
    co_return FetchOutcome{OutcomeKind::NotFound, {}, {}, {}};
  }
  // Kept as read while the memory cache, which weighs it by its size, holds it: no room grown by doubling.
  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) {
      logging::warn(kTarget, "[photo-cache] body 읽기 실패 url={} err={}", shown, chunk.error().text);
      co_return FetchOutcome{OutcomeKind::Transient, {}, {}, {}};
    }
    if (chunk->empty()) break;
    if (chunk->size() > kMaxPhotoBytes - body.size()) {
      logging::warn(kTarget, "[photo-cache] url={} body 상한 초과 → miss", shown);
      co_return FetchOutcome{OutcomeKind::NotFound, {}, {}, {}};
    }
    body.append(*chunk);
  }
  if (body.empty()) co_return FetchOutcome{OutcomeKind::NotModified, {}, {}, {}};
  if (body.capacity() > body.size()) body.shrink_to_fit();
  co_return FetchOutcome{OutcomeKind::Fresh, std::move(body), std::move(mime), std::move(tag)};
}

const PhotoClient& shared_client() {
  static const PhotoClient client{ClientSetup{}};
  return client;
}

asio::awaitable<FetchOutcome> fetch(std::string url, std::optional<std::string> etag) {
  auto outcome = co_await shared_client().fetch(std::move(url), std::move(etag));
  co_return outcome;
}

}  // namespace brimlet::photo_cache::client
