#include "calendar/sync/default_choice.h"

#include <mutex>
#include <optional>
#include <unordered_set>

#include "ascii/ascii.h"
#include "caldav/client/urls.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "db/sqlite.h"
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

namespace {

bool own_todo_list(const models::Calendar& c) {
  return c.calendar_type == "todo" && !c.is_shared && c.access_level != storage::kRemovedFromServer;
}
bool own_mixed(const models::Calendar& c) {
  return c.calendar_type == "mixed" && !c.is_shared && c.access_level != storage::kRemovedFromServer;
}

asio::awaitable<std::expected<bool, std::string>> stored_todos_in(db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto found = db::query_int(conn->get(), "SELECT 1 FROM todos WHERE calendar_id = ? AND deleted = 0 LIMIT 1",
                             calendar_id);
  if (!found) co_return std::unexpected(found.error().text());
  co_return found->has_value();
}

// The accounts whose last to-do default choice could not ask every collection it had to: chosen again at the next
// pass. In memory: after a restart a choice is made again only when new collections appear.
std::mutex unsettled_mutex;
std::unordered_set<std::string> unsettled_accounts;

bool choice_unsettled(const std::string& account_id) {
  std::lock_guard lock(unsettled_mutex);
  return unsettled_accounts.contains(account_id);
}
void note_choice(const std::string& account_id, bool settled) {
  std::lock_guard lock(unsettled_mutex);
  if (settled)
    unsettled_accounts.erase(account_id);
  else
    unsettled_accounts.insert(account_id);
}

asio::awaitable<std::expected<bool, std::string>> mark_default(db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), "UPDATE calendars SET is_default = 1, updated_at = ? WHERE id = ? AND is_default = 0",
                          storage::now_text(), calendar_id);
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done > 0;
}

}  // namespace

asio::awaitable<std::optional<std::string>> choose_todo_default(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, std::string account_id,
    const std::vector<caldav::client::DavCollection>& collections, bool collections_new) {
  if (!collections_new && !choice_unsettled(account_id)) co_return std::nullopt;
  auto locals = co_await storage::list_calendars(pool, account_id);
  if (!locals) {
    logging::warn(kDefaultChoiceLog, "[Todo Default] 캘린더 목록 조회 실패 account={} err={}", account_id, locals.error());
    note_choice(account_id, false);
    co_return std::nullopt;
  }
  bool asked_all = true;
  // A to-do list of the user's own, or a collection named "Default" (which owns the flag of the event group: the
  // store's rule would take it back each pass), leaves nothing to choose.
  for (const auto& c : *locals) {
    if (own_todo_list(c) || (own_mixed(c) && named_default(c.url))) {
      note_choice(account_id, true);
      co_return std::nullopt;
    }
  }
  for (const auto& listed : collections) {
    const auto full = caldav::client::resolve_full_url(client.base_url(), listed.href);
    const models::Calendar* local = nullptr;
    for (const auto& c : *locals)
      if (own_mixed(c) && targets::url_collection_equal(c.url, full)) local = &c;
    if (local == nullptr) continue;
    std::expected<bool, std::string> holds;
    if (local->is_sync) {
      auto stored = co_await stored_todos_in(pool, local->id);
      holds = std::move(stored);
    } else {
      auto asked = co_await client.holds_todos(listed.href);
      if (asked) holds = *asked;
      else holds = std::unexpected(std::move(asked.error().text));
    }
    if (!holds) {
      logging::warn(kDefaultChoiceLog, "[Todo Default] 할일 보유 확인 실패 href={} err={}", listed.href, holds.error());
      asked_all = false;
      continue;
    }
    if (!*holds) continue;
    if (local->is_default) {
      note_choice(account_id, true);
      co_return std::nullopt;
    }
    auto marked = co_await mark_default(pool, local->id);
    if (!marked) {
      logging::warn(kDefaultChoiceLog, "[Todo Default] 기본 할일 목록 지정 실패 account={} err={}", account_id, marked.error());
      note_choice(account_id, false);
      co_return std::nullopt;
    }
    note_choice(account_id, true);
    if (!*marked) co_return std::nullopt;
    logging::info(kDefaultChoiceLog, "[Todo Default] account={} 기본 할일 목록 calendar_id={}", account_id, local->id);
    co_return local->url;
  }
  note_choice(account_id, asked_all);
  co_return std::nullopt;
}

}  // namespace brimlet::calendar::sync
