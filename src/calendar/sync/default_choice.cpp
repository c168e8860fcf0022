#include "calendar/sync/default_choice.h"

#include <optional>

#include "ascii/ascii.h"
#include "caldav/client/urls.h"
#include "calendar/storage/folders.h"
#include "calendar/sync/targets.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kDefaultChoiceLog = "brimlet_desktop_lib::calendar::sync::default_choice";

struct Candidate {
  std::string id, href;
};

// The store's own rule makes a collection named "Default" the default whatever else is listed.
bool named_default(std::string_view url) {
  constexpr std::string_view kSuffix = "/default/";
  if (url.size() < kSuffix.size()) return false;
  return ascii::ieq(url.substr(url.size() - kSuffix.size()), kSuffix);
}

bool in_event_group(const models::Calendar& c) {
  return (c.calendar_type == "event" || c.calendar_type == "mixed") && c.access_level != storage::kRemovedFromServer;
}

}  // namespace

asio::awaitable<void> choose_event_default(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                           std::string account_id,
                                           const std::vector<caldav::client::DavCollection>& collections) {
  auto locals = co_await storage::list_calendars(pool, account_id);
  if (!locals) {
    logging::warn(kDefaultChoiceLog, "[Calendar Default] 캘린더 목록 조회 실패 account={} err={}", account_id, locals.error());
    co_return;
  }
  for (const auto& c : *locals)
    if (in_event_group(c) && (c.is_default || named_default(c.url))) co_return;
  // The listed collections of the event group, in the server's order.
  std::vector<Candidate> candidates;
  for (const auto& listed : collections) {
    const auto full = caldav::client::resolve_full_url(client.base_url(), listed.href);
    for (const auto& c : *locals) {
      if (!in_event_group(c) || !targets::url_collection_equal(c.url, full)) continue;
      candidates.push_back({c.id, listed.href});
      break;
    }
  }
  if (candidates.size() < 2) co_return;

  std::optional<std::string> chosen;
  auto named = co_await client.server_default_calendar();
  if (!named) logging::warn(kDefaultChoiceLog, "[Calendar Default] 서버 기본 캘린더 조회 실패 account={} err={}", account_id, named.error());
  if (named && *named) {
    const auto full = caldav::client::resolve_full_url(client.base_url(), **named);
    for (const auto& c : candidates)
      if (targets::url_collection_equal(caldav::client::resolve_full_url(client.base_url(), c.href), full)) chosen = c.id;
  }
  for (std::size_t i = 0; !chosen && i < candidates.size(); ++i) {
    auto holds = co_await client.holds_events(candidates[i].href);
    if (!holds) {
      logging::warn(kDefaultChoiceLog, "[Calendar Default] 일정 보유 확인 실패 href={} err={}", candidates[i].href, holds.error());
      continue;
    }
    if (*holds) chosen = candidates[i].id;
  }
  if (!chosen) co_return;
  auto assigned = co_await storage::assign_default_in_group(pool, account_id, *chosen, storage::TypeFilter::event);
  if (!assigned)
    logging::warn(kDefaultChoiceLog, "[Calendar Default] 기본 캘린더 지정 실패 account={} err={}", account_id, assigned.error());
  else
    logging::info(kDefaultChoiceLog, "[Calendar Default] account={} 기본 캘린더 calendar_id={}", account_id, *chosen);
}

}  // namespace brimlet::calendar::sync
