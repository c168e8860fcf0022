/*
 * Gets the notice text for the start gate, over HTTP or from the device-scoped settings. load
 * reads the stored copy first, and its ETag goes into a GET that can answer 304.
 * obtain_notice_text runs that GET under a time budget, then stores and returns a new body or
 * falls back to the stored one. Failures are logged and turned into a fallback value, so callers
 * get no error to handle.
 */
#include "gate/fetcher.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "gate/support.h"
#include "logging/log.h"
#include "platform/http/headers.h"
#include "platform/http/transport.h"
#include "rt/timeout.h"
#include "settings/repo.h"

namespace brimlet::gate {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::gate";
// Bounds the whole fetch, while kClientLimit is the shorter limit handed to the transport. The
// timeout warning below spells out 4s, so change both together.
constexpr std::chrono::seconds kBudget{4};
constexpr std::chrono::milliseconds kClientLimit{3000};

// An empty string counts as absent, like a non-string value. obtain_notice_text relies on this
// when it stores "" for a response without an ETag.
std::optional<std::string> live_text(const std::map<std::string, nlohmann::json>& all, const char* key) {
  auto it = all.find(key);
  if (it == all.end() || !it->second.is_string()) return std::nullopt;
  auto text = it->second.get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_blank_value(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Built once per process; a build failure is retried on the next fetch (the fetch itself fails open).
std::shared_ptr<platform::http::HttpTransport> client() {
  static std::mutex mutex;
  static std::shared_ptr<platform::http::HttpTransport> instance;
  std::lock_guard lock(mutex);
  if (instance) return instance;
  auto built = platform::http::HttpTransport::create(platform::http::settings_from_environment(kClientLimit, kClientLimit));
  if (!built) {
    logging::warn(kTarget, "[GATE] HTTP 클라이언트 생성 실패: {}", built.error());
    return nullptr;
  }
  instance = std::move(*built);
  return instance;
}

}  // namespace

asio::awaitable<GateCache> store::load(db::pool::PoolHandle pool) {
  settings::SettingsRepo repo(std::move(pool));
  auto all = co_await repo.get_all("device");
  if (!all) {
    logging::warn(kTarget, "[GATE] 캐시 로드 실패: {}", all.error());
    co_return GateCache{};
  }
  const auto& values = *all;
  co_return GateCache{live_text(values, "gateNoticeEtag"), live_text(values, "gateNoticeBody"),
                      live_text(values, "gateNoticeDontShowKey"), live_text(values, "gateNoticeDontShowDay")};
}

// Both arguments are taken by value because the coroutine body starts only when awaited: in
// obtain_notice_text the temporary from notice_url() is gone by then.
asio::awaitable<fetcher::NoticeFetchOutcome> fetcher::fetch(std::string url, std::optional<std::string> etag) {
  auto transport = client();
  if (!transport) co_return Failed{};
  platform::http::Request request;
  request.url = std::move(url);
  request.timeout = kClientLimit;
  if (etag && !is_blank_value(*etag)) request.headers.push_back({"If-None-Match", *etag});
  auto answer = co_await transport->send(std::move(request));
  if (!answer) {
    logging::warn(kTarget, "[GATE] 공지 요청 실패: {}", answer.error().text);
    co_return Failed{};
  }
  const int status = answer->status();
  // Tested before the range check, which would otherwise log a 304 as an abnormal status and
  // report Failed.
  if (status == 304) {
    logging::debug(kTarget, "[GATE] 304 Not Modified — 캐시 사용");
    co_return NotModified{};
  }
  if (status < 200 || status > 299) {
    logging::warn(kTarget, "[GATE] 공지 응답 상태 이상: status={}", status);
    co_return Failed{};
  }
  std::optional<std::string> got_etag;
  if (auto value = platform::http::visible_header(answer->headers(), "ETag")) {
    got_etag = std::move(*value);
  }
  auto body = co_await answer->read_all(platform::http::kConfigAnswerLimit);
  if (!body) {
    logging::warn(kTarget, "[GATE] 공지 본문 읽기 실패: {}", body.error().text);
    co_return Failed{};
  }
  if (is_blank_value(*body)) {
    logging::warn(kTarget, "[GATE] 200 이지만 본문이 비어 있음");
    co_return Failed{};
  }
  logging::debug(kTarget, "[GATE] 공지 수신: len={} etag={}", body->size(), got_etag.has_value());
  co_return Fresh{std::move(*body), std::move(got_etag)};
}

// cache is held by reference across suspensions, so the caller must keep it alive until this
// completes.
asio::awaitable<std::optional<std::string>> obtain_notice_text(db::pool::PoolHandle pool, const GateCache& cache,
                                                              rt::Clock& clock) {
  auto request = fetcher::fetch(support::notice_url(), cache.etag);
  auto timed = co_await rt::with_timeout(std::move(request), kBudget, clock);
  fetcher::NoticeFetchOutcome outcome = fetcher::Failed{};
  if (timed) {
    outcome = std::move(*timed);
  } else {
    logging::warn(kTarget, "[GATE] 총 예산 4s 초과 — 캐시 사용");
  }
  if (auto* fresh = std::get_if<fetcher::Fresh>(&outcome)) {
    // A larger body is still used for this start, but the stored body and ETag stay as they were:
    // 15360 bytes are stored, 15361 are not.
    if (fresh->body.size() > kCacheLimitBytes) {
      logging::warn(kTarget, "[GATE] 본문이 캐시 한도 초과 — 캐시 안 함: len={} limit={}", fresh->body.size(),
                    kCacheLimitBytes);
    } else {
      settings::SettingsRepo repo(pool);
      nlohmann::json body_value(fresh->body);
      // The body goes first: if this write fails, the old ETag stays with the old body. The
      // reverse order could pair a new ETag with an old body, and a later 304 would keep the old
      // text in use.
      auto body_written = co_await repo.set("device", "gateNoticeBody", std::move(body_value));
      if (!body_written) {
        logging::warn(kTarget, "[GATE] 캐시 저장 실패: {}", body_written.error());
      } else {
        // Without a new ETag, "" replaces the old one, which belongs to an earlier body.
        nlohmann::json etag_value(fresh->etag.value_or(std::string()));
        auto etag_written = co_await repo.set("device", "gateNoticeEtag", std::move(etag_value));
        if (!etag_written) logging::warn(kTarget, "[GATE] 캐시 저장 실패: {}", etag_written.error());
      }
    }
    co_return fresh->body;
  }
  // A 304, a failure and a timeout all end here; the result is empty if no body was stored.
  co_return cache.body;
}

}  // namespace brimlet::gate
