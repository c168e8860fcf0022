/*
 * Turns a remote image target into a cache entry and refuses targets that fail its checks. The
 * public entry hands the process cache a loader that runs the uncached path for that target. That
 * path takes a permit, parses and checks the target, resolves its host, and downloads last. A
 * refusal comes back as a Blocked entry, not as an error.
 */
#include "image_proxy/service.h"

#include "logging/log.h"
#include "photo_cache/ssrf.h"
#include "platform/url/url.h"
#include "subscription/address_guard.h"

namespace brimlet::image_proxy::service {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::image_proxy::service";

mem::Entry imgservice_blocked() { return mem::Entry{FetchKind::Blocked, nullptr, {}}; }

}  // namespace

rt::Semaphore& load_semaphore() {
  static rt::Semaphore semaphore(kLoadPermits);
  return semaphore;
}

Deps process_deps() {
  return Deps{&client::shared_client(), platform::net::system_resolver(), &load_semaphore(), &rt::system_clock()};
}

asio::awaitable<mem::Entry> resolve_uncached(std::string target, const Deps& deps) {
  // The permit lives until the coroutine ends, so it also covers the checks and the DNS lookup,
  // and a refused target occupies a slot while it is judged.
  auto permit = co_await deps.loads->acquire();
  auto url = platform::url::parse(target);
  if (!url) {
    logging::warn(kTarget, "[image-proxy] URL 파싱 실패 (host 를 알 수 없어 URL 은 남기지 않음)");
    co_return imgservice_blocked();
  }
  if (url->scheme != "http" && url->scheme != "https") {
    logging::warn(kTarget, "[image-proxy] 비-http(s) scheme 거부 scheme={}", url->scheme);
    co_return imgservice_blocked();
  }
  if (!url->has_host() || url->host.empty()) co_return imgservice_blocked();
  if (subscription::ics_fetcher::is_private_or_local(url->host)) {
    logging::warn(kTarget, "[image-proxy] 사설/로컬 host 거부 host={}", url->host);
    co_return imgservice_blocked();
  }
  auto checked =
      co_await photo_cache::ssrf::check_dns(*url, &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip, *deps.dns);
  if (!checked) {
    logging::warn(kTarget, "[image-proxy] SSRF 차단 host={} reason={}", url->host,
                  photo_cache::ssrf::reject_name(checked.error()));
    co_return imgservice_blocked();
  }
  // Tested after the checks, so a refused target is Blocked even when there is no client to
  // download with.
  if (deps.client == nullptr || !deps.client->http) co_return mem::Entry{FetchKind::Upstream, nullptr, {}};
  // The target as the parser wrote it: the host the checks judged is the host the client is given.
  auto fetched = co_await client::fetch(*deps.client, url->href(), *deps.dns, *deps.clock);
  co_return mem::Entry::from(std::move(fetched));
}

asio::awaitable<mem::Entry> resolve_in(mem::ImageProxyMemCache& cache, std::string target, const Deps& deps) {
  // The loader copies the target but keeps deps by reference, so deps must outlive the load. That
  // is why resolve passes a static one.
  auto loader = [target, &deps]() { return resolve_uncached(target, deps); };
  auto entry = co_await cache.get_or_load(target, std::move(loader));
  co_return entry;
}

asio::awaitable<mem::Entry> resolve(std::string target) {
  static const Deps deps = process_deps();
  auto entry = co_await resolve_in(mem::cache(), std::move(target), deps);
  co_return entry;
}

}  // namespace brimlet::image_proxy::service
