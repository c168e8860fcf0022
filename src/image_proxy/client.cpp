/*
 * Downloads remote mail images and turns each result into an ImageFetch. fetch chooses a path by
 * the client's proxy flag: without a proxy, one send is made and the transport asks redirect_rule
 * about each redirect; with one, a loop under a common time limit sends every hop and judges the
 * next target itself. Both paths end in read_image, which checks status, type and size. The flag
 * has to agree with how build_client set the transport up, since the loop depends on receiving
 * redirect answers unfollowed.
 */
#include "image_proxy/client.h"

#include <chrono>
#include <mutex>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "photo_cache/ssrf.h"
#include "platform/http/proxy.h"
#include "platform/url/url.h"
#include "rt/timeout.h"
#include "subscription/address_guard.h"

namespace brimlet::image_proxy::client {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::image_proxy::client";
using namespace std::chrono_literals;
using platform::http::RedirectAction;
using platform::http::RedirectVerdict;

constexpr auto kConnectLimit = 5000ms;
// Serves twice: as the transport's total limit and, in follow_redirects, as the limit over a whole
// chain of hops.
constexpr auto kTotalLimit = 15000ms;
// A redirect is followed while at most four URLs were requested before it: at most four redirects.
constexpr std::size_t kMaxAutomaticVisits = 4;
constexpr int kManualHops = 6;                  // hops 0 to 5: at most five redirects behind a proxy

}  // namespace

SharedClient build_client(const ClientSetup& setup) {
  auto settings = platform::http::settings_from_environment(kConnectLimit, kTotalLimit);
  // Matches redirect_rule and the hop loop, which both accept http as well as https targets.
  settings.allow_http = true;
  settings.http1_only = true;
  if (setup.proxy) {
    // If the transport followed redirects itself, imgclient_hops would not see the 3xx answers and
    // its checks on each target would be bypassed.
    settings.follow_redirects = false;
  } else {
    settings.redirect_rule = &redirect_rule;
    // Filtering at lookup covers redirect targets given by name, which redirect_rule judges only
    // as written.
    settings.resolver = std::make_shared<photo_cache::ssrf::UntrustedHostResolver>(setup.dns);
    settings.reroute_for_tests = setup.reroute_for_tests;
  }
  auto made = platform::http::HttpTransport::create(settings);
  // A failed creation is tried once more with automatic redirects off. The resolver stays in the
  // settings, so the second attempt keeps the address filter.
  if (!made) {
    settings.follow_redirects = false;
    settings.redirect_rule = nullptr;
    made = platform::http::HttpTransport::create(settings);
  }
  if (!made) {
    logging::error(kTarget, "[image-proxy] client 생성 실패 — 외부 이미지 fetch 를 막는다: {}", made.error());
    return SharedClient{nullptr, setup.proxy};
  }
  return SharedClient{std::move(*made), setup.proxy};
}

const SharedClient& shared_client() {
  // Built once, even when first calls run at the same time. A proxy set up later in the process's
  // life is not noticed.
  static const SharedClient client = [] {
    const bool proxy = platform::http::proxy_in_use();
    if (proxy) {
      logging::warn(kTarget,
                    "[image-proxy] proxy 감지(env·시스템) — 접속 단계 사설 IP 차단(resolver)을 끄고 redirect 는 hop 마다 "
                    "DNS 검사");
    }
    return build_client(ClientSetup{.proxy = proxy});
  }();
  return client;
}

// Tests the host as a name first, then as an address. A host that is not an address, such as
// "images.example", passes unless the name test catches it; what it resolves to is checked
// elsewhere.
bool redirect_host_literal_blocked(std::string_view host) {
  if (subscription::ics_fetcher::is_private_or_local(host)) return true;
  // The address parser gets the bare form: "[::1]" becomes "::1".
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  auto ip = platform::net::IpAddress::parse(host);
  return ip && subscription::ics_fetcher::is_blocked_for_untrusted_url_ip(*ip);
}

RedirectVerdict redirect_rule(const platform::http::RedirectAttempt& attempt) {
  auto target = platform::url::parse(attempt.target);
  if (!target || (target->scheme != "http" && target->scheme != "https")) return {RedirectAction::stop, {}};
  if (!target->has_host() || target->host.empty()) return {RedirectAction::stop, {}};
  // Judged before the redirect count, so a private target reached on a fifth redirect is still
  // reported as blocked and not merely stopped.
  if (redirect_host_literal_blocked(target->host)) {
    logging::warn(kTarget, "[image-proxy] redirect 차단 (사설 host) → {}", target->host);
    // The marker at the front is what lets send recognise this failure and report Blocked instead
    // of Upstream.
    return {RedirectAction::fail, std::string(photo_cache::ssrf::kRejectMarker) + " redirect 목적지가 사설/ZTNA host"};
  }
  // With `visited` at 4 the redirect is still followed; at 5 it is not.
  if (attempt.visited > kMaxAutomaticVisits) return {RedirectAction::stop, {}};
  return {RedirectAction::follow, {}};
}

std::string log_host(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed || !parsed->has_host()) return {};
  return parsed->host;
}

// Returns one of a fixed set of words, so text chosen by the remote host stays out of the log.
// "Text/HTML; charset=utf-8" gives "text"; an unlisted type gives the catch-all word.
std::string content_type_category(const std::optional<std::string>& content_type) {
  if (!content_type) return "(없음)";
  std::string_view head = *content_type;
  // A value without a slash is taken whole, because find then gives npos.
  head = head.substr(0, head.find('/'));
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  const std::string lower = ascii::lower(head);
  for (const char* known : {"text", "application", "audio", "video", "font", "multipart", "message", "model"}) {
    if (lower == known) return lower;
  }
  return "(기타)";
}

asio::awaitable<std::expected<platform::http::Response, FetchKind>> send(const SharedClient& client,
                                                                          const std::string& url,
                                                                          const std::string& host) {
  platform::http::Request request;
  request.url = url;
  auto sent = co_await client.http->send(std::move(request));
  if (sent) co_return std::move(*sent);
  // The transport's texts carry causes, not the URL.
  const std::string& text = sent.error().text;
  // Refusals by the resolver or the redirect rule arrive as ordinary transport errors, so only
  // their text tells them from a network fault.
  if (photo_cache::ssrf::is_reject_text(text)) {
    logging::warn(kTarget, "[image-proxy] SSRF 차단(resolver/redirect) host={}", host);
    co_return std::unexpected(FetchKind::Blocked);
  }
  logging::warn(kTarget, "[image-proxy] 네트워크 오류 host={} err={}", host, text);
  co_return std::unexpected(FetchKind::Upstream);
}

asio::awaitable<ImageFetch> read_image(platform::http::Response& response, const std::string& host) {
  logging::debug(kTarget, "[image-proxy] host={} status={}", host, response.status());
  // A redirect answer that was not followed ends here too, as NotImage.
  if (response.status() < 200 || response.status() > 299) co_return ImageFetch{FetchKind::NotImage, {}, {}};
  std::optional<std::string> content_type = platform::http::visible_header(response.headers(), "Content-Type");
  // The comparison ignores case, so "Image/PNG" passes, and the header is later returned in its
  // original spelling.
  if (!content_type || !ascii::lower(*content_type).starts_with("image/")) {
    logging::warn(kTarget, "[image-proxy] 비이미지 content-type={} host={}", content_type_category(content_type), host);
    co_return ImageFetch{FetchKind::NotImage, {}, {}};
  }
  // Refuses early when the length is announced; without one, the loop below enforces the same
  // limit.
  const auto length = platform::http::declared_length(response.headers());
  if (length && *length > kMaxImageBytes) {
    logging::warn(kTarget, "[image-proxy] Content-Length 상한 초과 host={}", host);
    co_return ImageFetch{FetchKind::NotImage, {}, {}};
  }
  // The body is kept as read for as long as the cache holds it, and the cache weighs it by its size: room grown
  // by doubling would hold up to twice that.
  std::string body;
  // The check above bounds what an announced length can make this allocate.
  if (length) body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) {
      logging::warn(kTarget, "[image-proxy] body 읽기 실패 host={} err={}", host, chunk.error().text);
      co_return ImageFetch{FetchKind::Upstream, {}, {}};
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Comparing with the room left avoids adding sizes, and the body never exceeds the limit, so
    // the subtraction cannot wrap. With 5,242,000 bytes held, a chunk of 880 is taken and one of
    // 881 refused.
    if (chunk->size() > kMaxImageBytes - body.size()) {
      logging::warn(kTarget, "[image-proxy] body 상한 초과 host={}", host);
      co_return ImageFetch{FetchKind::NotImage, {}, {}};
    }
    body.append(*chunk);
  }
  // Keeps the rule that an Image has at least one byte.
  if (body.empty()) co_return ImageFetch{FetchKind::NotImage, {}, {}};
  if (body.capacity() > body.size()) body.shrink_to_fit();
  co_return ImageFetch{FetchKind::Image, std::move(body), std::move(*content_type)};
}

// `host` is taken from the first target, so log lines name it even when the transport has followed
// redirects elsewhere.
asio::awaitable<ImageFetch> fetch_with(const SharedClient& client, const std::string& target) {
  const std::string host = log_host(target);
  auto sent = co_await send(client, target, host);
  if (!sent) co_return ImageFetch{sent.error(), {}, {}};
  auto image = co_await read_image(*sent, host);
  co_return image;
}

namespace {

// Requests one URL at a time and checks each Location before asking it. The starting target gets
// no address check here, so it must have passed one already.
asio::awaitable<ImageFetch> imgclient_hops(const SharedClient& client, std::string target,
                                           const platform::net::HostResolver& dns) {
  auto current = platform::url::parse(target);
  if (!current) co_return ImageFetch{FetchKind::NotImage, {}, {}};
  for (int hop = 0; hop < kManualHops; ++hop) {
    const std::string href = current->href();
    const std::string host = log_host(href);
    auto sent = co_await send(client, href, host);
    if (!sent) co_return ImageFetch{sent.error(), {}, {}};
    // Any status outside 3xx is final and goes to read_image, errors included. Every 3xx needs a
    // usable Location, or the load ends as NotImage.
    if (sent->status() < 300 || sent->status() > 399) {
      auto image = co_await read_image(*sent, host);
      co_return image;
    }
    // Hop 5 may still deliver an image, but a redirect from it ends the chain before its Location
    // is read.
    if (hop == kManualHops - 1) {
      logging::warn(kTarget, "[image-proxy] redirect hop 상한 초과 host={}", host);
      co_return ImageFetch{FetchKind::NotImage, {}, {}};
    }
    const auto location = platform::http::find_header(sent->headers(), "Location");
    if (!location || !platform::http::is_visible_ascii(*location)) co_return ImageFetch{FetchKind::NotImage, {}, {}};
    auto next = platform::url::parse(*location, &*current);
    if (!next || (next->scheme != "http" && next->scheme != "https") || !next->has_host() || next->host.empty()) {
      co_return ImageFetch{FetchKind::NotImage, {}, {}};
    }
    if (redirect_host_literal_blocked(next->host)) {
      logging::warn(kTarget, "[image-proxy] redirect 차단 (사설 host) → {}", next->host);
      co_return ImageFetch{FetchKind::Blocked, {}, {}};
    }
    // Looks the name up, since a public-looking host can resolve to a private address. A failed
    // check blocks the hop.
    auto checked =
        co_await photo_cache::ssrf::check_dns(*next, &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, dns);
    if (!checked) {
      logging::warn(kTarget, "[image-proxy] redirect 차단 (DNS 사설/ZTNA·해석 실패) → {}", next->host);
      co_return ImageFetch{FetchKind::Blocked, {}, {}};
    }
    // Replaced only after all checks, so the next round requests exactly the URL that was checked.
    current = std::move(next);
  }
  co_return ImageFetch{FetchKind::NotImage, {}, {}};
}

}  // namespace

asio::awaitable<ImageFetch> follow_redirects(const SharedClient& client, const std::string& target,
                                             const platform::net::HostResolver& dns, rt::Clock& clock) {
  // One limit around the whole loop: six hops with 15 s each could otherwise take 90 s.
  auto timed = co_await rt::with_timeout(imgclient_hops(client, target, dns), kTotalLimit, clock);
  if (!timed) {
    logging::warn(kTarget, "[image-proxy] redirect 포함 전체 상한 초과 host={}", log_host(target));
    co_return ImageFetch{FetchKind::Upstream, {}, {}};
  }
  co_return std::move(*timed);
}

asio::awaitable<ImageFetch> fetch(const SharedClient& client, const std::string& target,
                                  const platform::net::HostResolver& dns, rt::Clock& clock) {
  if (client.proxy) {
    auto chained = co_await follow_redirects(client, target, dns, clock);
    co_return chained;
  }
  auto direct = co_await fetch_with(client, target);
  co_return direct;
}

}  // namespace brimlet::image_proxy::client
