#include "caldav/client/request_frame.h"

#include <array>
#include <chrono>
#include <optional>

#include "ascii/ascii.h"
#include "caldav/client/log_target.h"
#include "caldav/collection_writes.h"
#include "caldav/errors.h"
#include "logging/log.h"
#include "platform/http/headers.h"

namespace brimlet::caldav::client {

namespace {
asio::awaitable<std::expected<platform::http::Response, std::string>> send_with_retries(const DavConnection& connection,
                                                                                      const BuildRequest& build);
}

asio::awaitable<std::expected<platform::http::Response, std::string>> retry_with_backoff(const DavConnection& connection,
                                                                                       BuildRequest build) {
  if (connection.setup_error) co_return std::unexpected(*connection.setup_error);
  // A write is counted against its collection's stored version before it goes out and again once it has ended, so
  // that a pull that read the collection while it was on its way does not take that reading for the state after it.
  std::optional<std::string> written;
  {
    const auto first = build();
    if (collection_writes::is_write(first.method)) written = first.url;
  }
  if (written) {
    co_await collection_writes::note(*written);
  }
  auto answer = co_await send_with_retries(connection, build);
  if (written) {
    co_await collection_writes::note(*written);
  }
  co_return answer;
}

namespace {

bool is_create(const platform::http::Request& request) {
  return ascii::ieq(request.method, "PUT") && platform::http::find_header(request.headers, "If-None-Match") == "*";
}

asio::awaitable<std::expected<platform::http::Response, std::string>> send_with_retries(const DavConnection& connection,
                                                                                      const BuildRequest& build) {
  using namespace std::chrono_literals;
  static constexpr std::array<std::chrono::milliseconds, 3> kWaits{250ms, 500ms, 1000ms};
  const bool create = is_create(build());
  for (std::size_t attempt = 0;; ++attempt) {
    const bool retries_left = attempt < kWaits.size();
    auto sent = co_await connection.send(build());
    if (!sent) {
      if (!retries_left) co_return std::unexpected("error.network.request_failed: " + sent.error().text);
      logging::warn(kLogTarget, "[HTTP retry] 시도 {} 일시 오류 — {}ms 후 재시도: {}", attempt + 1,
                    kWaits[attempt].count(), sent.error().text);
    } else if (sent->status() >= 500 && sent->status() <= 599 && retries_left) {
      // Only a 503 says the server left the request undone. A create stored under another 5xx may be moved or
      // deleted by another client at any moment: sent again to the emptied address it would put the item on the
      // server a second time, and no look at the address first closes that window. Its answer goes back to the
      // push, whose next try finds the text it sent there (and writes over that version) or looks for the UID
      // elsewhere.
      if (create && errors::may_have_been_carried_out(sent->status())) {
        logging::warn(kLogTarget, "[HTTP retry] 생성이 HTTP {} — 저장됐을 수 있어 다시 보내지 않음",
                      errors::status_text(sent->status()));
        co_return std::move(*sent);
      }
      logging::warn(kLogTarget, "[HTTP retry] 시도 {} HTTP {} — {}ms 후 재시도", attempt + 1,
                    errors::status_text(sent->status()), kWaits[attempt].count());
    } else {
      co_return std::move(*sent);
    }
    sent = std::unexpected(platform::http::TransportError{});  // drops the answer before the wait
    co_await connection.time().sleep_for(kWaits[attempt]);
  }
}

}  // namespace

}  // namespace brimlet::caldav::client
