#include "calendar/google_sync/calendar_list.h"

#include <nlohmann/json.hpp>

#include <set>

#include "ascii/ascii.h"
#include "calendar/storage/side_columns.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kCalendarListTarget = "brimlet::calendar::google_sync";

bool blank_text(std::string_view s) {
  // Unicode white space of the forms calendar names carry: ASCII blanks, NBSP, ideographic space.
  std::string_view rest = s;
  while (!rest.empty()) {
    if (std::string_view(" \t\r\n\v\f").find(rest.front()) != std::string_view::npos) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xC2\xA0") || rest.starts_with("\xC2\x85")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("\xE3\x80\x80") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9") ||
               (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
                static_cast<unsigned char>(rest[2]) <= 0x8A)) {
      rest.remove_prefix(3);
    } else {
      return false;
    }
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

}  // namespace

std::string google_calendar_name(const gmail::calendar::models::CalendarListEntry& entry,
                                 const std::optional<std::string>& display_name) {
  if (entry.summary_override && !blank_text(*entry.summary_override)) return *entry.summary_override;
  if (entry.summary && !blank_text(*entry.summary) &&
      !(entry.primary && same_ignoring_ascii_case(trim_ascii(*entry.summary), entry.id))) {
    return *entry.summary;
  }
  if (entry.primary && display_name && !blank_text(*display_name)) return *display_name;
  return entry.id;
}

std::string google_access_level(const std::optional<std::string>& role) {
  if (role == "owner") return "owner";
  if (role == "writer") return "writer";
  return "read-only";
}

bool supports_meet(const std::optional<std::string>& conference_properties) {
  if (!conference_properties) return false;
  auto parsed = json_input::parse(*conference_properties);
  if (!parsed || !parsed->is_object()) return false;
  const auto types = parsed->find("allowedConferenceSolutionTypes");
  if (types == parsed->end() || !types->is_array()) return false;
  for (const auto& t : *types) {
    if (t.is_string() && t.get_ref<const std::string&>() == "hangoutsMeet") return true;
  }
  return false;
}

asio::awaitable<GResult<std::vector<CalendarListItem>>> sync_calendar_list(db::pool::PoolHandle pool,
                                                                           const GoogleCalendarClient& client,
                                                                           std::string account_id) {
  std::vector<gmail::calendar::models::CalendarListEntry> entries;
  std::optional<std::string> page_token;
  gmail::PageGuard pages("calendarList.list");
  while (true) {
    auto read_page = [&client, page_token]() { return client.calendar_list(page_token); };
    gmail::retry::RateRetry how{"GCal", "calendarList", client.cancel_token()};
    auto page = co_await gmail::retry::retry_rate_limited_with(std::move(how), read_page);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& item : page->items) {
      if (!item.deleted) entries.push_back(std::move(item));
    }
    if (!page->next_page_token) break;
    auto followed = pages.follow(*page->next_page_token);
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    page_token = std::move(page->next_page_token);
  }

  auto read_display = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    auto stmt = c.prepare("SELECT display_name FROM accounts WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(account_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  };
  auto display = co_await on_connection(pool, read_display);
  if (!display) co_return std::unexpected(std::move(display.error()));

  std::set<std::string> listed;
  std::vector<CalendarListItem> result;
  for (const auto& entry : entries) {
    listed.insert(entry.id);
    const std::string name = google_calendar_name(entry, *display);
    auto read_existing = [&](db::Connection& c) -> db::DbResult<std::optional<bool>> {
      auto stmt = c.prepare("SELECT id, is_sync FROM calendars WHERE account_id = ? AND url = ?");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind_all(account_id, entry.id);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::optional<bool>{};
      return std::optional<bool>{stmt->column_int(1) != 0};
    };
    auto existing = co_await on_connection(pool, read_existing);
    if (!existing) co_return std::unexpected(std::move(existing.error()));

    storage::SaveCalendar folder;
    folder.account_id = account_id;
    folder.name = name;
    folder.url = entry.id;
    folder.color = entry.background_color;
    folder.calendar_type = "event";
    folder.timezone = entry.time_zone;
    auto saved_row = co_await storage::save_calendar(pool, std::move(folder));
    auto saved = from_store(std::move(saved_row));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    auto meta_done =
        co_await storage::set_calendar_google_meta(pool, *saved, google_access_level(entry.access_role), entry.primary);
    auto meta = from_store(std::move(meta_done));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    const bool meet = supports_meet(entry.conference_properties);
    auto write_meet = [&](db::Connection& c) {
      return db::execute(c, "UPDATE calendars SET supports_google_meet = ? WHERE id = ?", meet, *saved);
    };
    auto flagged = co_await on_connection(pool, write_meet);
    if (!flagged) co_return std::unexpected(std::move(flagged.error()));
    bool sync = existing->value_or(false);
    if (!existing->has_value()) {
      auto promote_done = co_await storage::promote_calendar_sync_once(pool, *saved);
      auto promoted = from_store(std::move(promote_done));
      if (!promoted) co_return std::unexpected(std::move(promoted.error()));
      sync = true;
    }
    result.push_back({*saved, entry.id, sync});
  }

  auto remove_done = co_await storage::delete_calendars_absent_from_server(pool, account_id, "event", listed);
  auto removed = from_store(std::move(remove_done));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  for (const auto& url : *removed) {
    logging::info(kCalendarListTarget, "[GCal] account {}: calendar {} is no longer listed by Google; removed",
                  account_id, url);
  }
  co_return result;
}

asio::awaitable<GResult<std::size_t>> discover_calendars_only_inner(db::pool::PoolHandle pool, std::string account_id,
                                                                    std::optional<platform::AppHandle> app) {
  auto made = co_await client(pool, account_id, std::move(app));
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto listed = co_await sync_calendar_list(pool, *made, account_id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  logging::info(kCalendarListTarget, "[GCal Discovery] account {}: {} calendars listed, no events fetched", account_id,
                listed->size());
  co_return listed->size();
}

}  // namespace brimlet::calendar::google_sync

#include "auth/oauth2/valid_token.h"
#include "gmail/auth_retry.h"
#include "sync/locks.h"

namespace brimlet::calendar::google_sync {

asio::awaitable<GResult<std::size_t>> discover_calendars_only(db::pool::PoolHandle pool, std::string account_id,
                                                              std::optional<platform::AppHandle> app) {
  auto lock = sync::locks::domain_sync_lock(account_id, "calendar");
  auto guard = co_await lock->lock();
  // The token the first run goes out with: one another task renewed meanwhile is taken as it is, not renewed again.
  auto sent = co_await auth::oauth2::stored_access_token(pool, account_id, gmail::auth_retry::kService);
  auto first = co_await discover_calendars_only_inner(pool, account_id, app);
  if (first) co_return first;
  if (first.error().kind() != gmail::GmailError::Kind::auth) {
    // A Calendar API switched off for the account, or refused with 403, leaves nothing to list: the (empty) list
    // is what the window shows, not a failure.
    if (const auto reason = gmail::domain_unavailable_reason(first.error())) {
      logging::warn(kCalendarListTarget, "[GCal Discovery] account={} calendar {} — discovery 생략: {}", account_id,
                    *reason, first.error().display());
      co_return std::size_t{0};
    }
    co_return first;
  }
  auto expired = co_await auth::oauth2::force_expire_unless_renewed_since(pool, account_id,
                                                                          gmail::auth_retry::kService, std::move(sent));
  if (!expired) {
    logging::warn(kCalendarListTarget, "[GCal Discovery] force_expire_token 실패 (재시도는 stale 토큰): {}",
                  expired.error().message);
  }
  auto second = co_await discover_calendars_only_inner(pool, account_id, app);
  co_return second;
}

}  // namespace brimlet::calendar::google_sync
