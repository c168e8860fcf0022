#include "calendar/storage/departed_members.h"

#include "caldav/dav_path.h"
#include "calendar/db_failure.h"
#include "calendar/storage/clock.h"
#include "db/sqlite.h"

namespace brimlet::calendar::storage {
namespace {

// The moves this answers are seen within a pass or two; a day leaves room for a program stopped in between.
constexpr auto kKeptFor = std::chrono::hours(24);

// A key of /dav/work/a.ics gives a.ics; a key without a slash is the name itself.
std::string member_name(std::string_view url) {
  const std::string key = caldav::dav_path::dav_key(url);
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

StoreResult<void> note_departed_members_on(db::Connection& conn, const std::set<DepartedMember>& members) {
  if (members.empty()) return {};
  const auto instant = now();
  // Expired rows go only when there is something new to note. Pruning and stamping share one
  // instant, and a member noted again has its day started anew.
  auto pruned = db::execute(conn, db::Cached{"DELETE FROM departed_members WHERE departed_at < ?"},
                            stamp_text(instant - kKeptFor));
  if (!pruned) return fail(pruned.error());
  for (const auto& m : members) {
    auto noted = db::execute(
        conn,
        db::Cached{"INSERT INTO departed_members (account_id, name, etag, departed_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (account_id, name, etag) DO UPDATE SET departed_at = excluded.departed_at"},
        m.account_id, member_name(m.url), m.etag, stamp_text(instant));
    if (!noted) return fail(noted.error());
  }
  return {};
}

StoreResult<std::set<std::string>> arrived_items_on(
    db::Connection& conn, const std::string& calendar_id,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
  std::set<std::string> out;
  for (const auto& [href, etag] : members) {
    if (!etag) continue;
    const std::string name = member_name(href);
    // A row stored under kAnyVersion matches whatever ETag the member has now.
    auto departed = db::query_int(
        conn,
        db::Cached{"SELECT COUNT(*) FROM departed_members WHERE name = ? AND etag IN (?, ?) AND account_id = "
                   "(SELECT account_id FROM calendars WHERE id = ?)"},
        name, *etag, std::string(kAnyVersion), calendar_id);
    if (!departed) return fail(departed.error());
    bool item = departed->value_or(0) > 0;
    if (!item) {
      // SQL narrows by ETag and the loop compares names, because the url column holds a whole
      // address, not the last segment.
      auto urls = db::query_texts(
          conn,
          db::Cached{"SELECT url FROM events WHERE etag = ?1 AND calendar_id <> ?2 AND url IS NOT NULL AND last_push_at IS NOT NULL "
                     "AND account_id = "
                     "(SELECT account_id FROM calendars WHERE id = ?2) UNION ALL "
                     "SELECT url FROM todos WHERE etag = ?1 AND calendar_id <> ?2 AND url IS NOT NULL AND last_push_at IS NOT NULL "
                     "AND account_id = "
                     "(SELECT account_id FROM calendars WHERE id = ?2)"},
          *etag, calendar_id);
      if (!urls) return fail(urls.error());
      for (const auto& url : *urls) item = item || member_name(url) == name;
    }
    if (item) out.insert(href);
  }
  return out;
}

}  // namespace brimlet::calendar::storage
