#include "calendar/sync/collection_pull.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "caldav/client/urls.h"
#include "caldav/collection_writes.h"
#include "caldav/dav_path.h"
#include "caldav/first_tokens.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/resource_split.h"
#include "caldav/ical/todo_reader.h"
#include "caldav/push_gate.h"
#include "caldav/sync_tokens.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/departed_members.h"
#include "calendar/storage/departed_uids.h"
#include "calendar/storage/events.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/left_out_parts.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/storage/todos.h"
#include "calendar/sync/arrived_items.h"
#include "calendar/sync/changed_members.h"
#include "calendar/sync/held_members.h"
#include "calendar/sync/moves_out_of_listing.h"
#include "calendar/sync/refused_out_of_listing.h"
#include "calendar/sync/out_of_date_members.h"
#include "calendar/sync/row_upkeep.h"
#include "calendar/sync/rows_at_member.h"
#include "calendar/sync/targets.h"
#include "db/sqlite.h"
#include "db/write_slices.h"
#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::calendar::sync::collection_pull {
namespace {

constexpr std::string_view kPullLog = "brimlet_desktop_lib::calendar::sync::collection_pull";

struct KindResult {
  enum class State { Skipped, Success, Failed } state = State::Skipped;
  std::int64_t upserted = 0;
  std::set<std::string> synced;
  caldav::errors::DavFailure error;
};

std::string first_chars(std::string_view text, std::size_t n) {
  // Characters, not bytes: never cut a UTF-8 sequence.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The text a row of this UID keeps: its own part when the resource holds several UIDs, else the resource.
const std::string& text_of_uid(const StagedResource& r, const std::map<std::string, std::string>& parts,
                               const std::string& uid) {
  auto found = parts.find(uid);
  return found == parts.end() ? r.raw : found->second;
}

storage::EventValues event_values(const caldav::ical::ParsedEvent& e, const std::string& calendar_id,
                                  const std::string& account_id, const std::string& href, const StagedResource& r,
                                  const std::map<std::string, std::string>& parts, const std::string& read_at) {
  storage::EventValues v;
  v.read_at = read_at;
  v.calendar_id = calendar_id;
  v.account_id = account_id;
  v.uid = e.uid;
  v.dtstart = e.dtstart;
  v.etag = r.etag;
  v.url = href;
  v.summary = e.summary;
  v.description = e.description;
  v.location = e.location;
  v.dtend = e.dtend;
  v.rrule = e.rrule;
  v.status = e.status;
  v.ical_data = text_of_uid(r, parts, e.uid);
  v.duration = e.duration;
  v.event_timezone = e.event_timezone;
  v.exdate = e.exdate;
  v.rdate = e.rdate;
  v.organizer = e.organizer;
  v.organizer_cn = e.organizer_cn;
  v.color = e.color;
  v.transp = e.transp;
  v.classification = e.classification;
  v.attendees_json = storage::attendees_to_json(e.attendees);
  if (e.ni_author) {
    v.ni_author_email = e.ni_author->email;
    v.ni_author_cn = e.ni_author->cn;
  }
  v.all_day = e.all_day;
  v.dirty = false;
  v.sequence = e.sequence.value_or(0);
  return v;
}

storage::TodoValues todo_values(const caldav::ical::ParsedTodo& t, const std::string& calendar_id,
                                const std::string& account_id, const std::string& href, const StagedResource& r,
                                const std::map<std::string, std::string>& parts, const std::string& read_at) {
  storage::TodoValues v;
  v.read_at = read_at;
  v.calendar_id = calendar_id;
  v.account_id = account_id;
  v.uid = t.uid;
  v.etag = r.etag;
  v.url = href;
  v.summary = t.summary;
  v.description = t.description;
  v.due = t.due;
  v.start_date = t.start_date;
  v.location = t.location;
  v.rrule = t.rrule;
  v.exdate = t.exdate;
  v.status = t.status;
  v.completed = t.completed;
  v.ical_data = text_of_uid(r, parts, t.uid);
  v.priority = t.priority;
  v.dirty = false;
  return v;
}

std::string quoted_head(std::string_view data) {
  return nlohmann::json(first_chars(data, 500)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ResourceUpsert {
  std::int64_t saved = 0;
  std::set<std::string> uids;
};

// The pull writes its rows in slices of a bounded hold (db::pool::WriteSlices), a unit being one series (its
// master and exceptions) or one todo, so that a user's edit waits for at most one unit and a commit. A slice that
// is lost takes its units with it: every resource it held is then a failed one, read again by the next pull.
constexpr auto kPullHoldCap = std::chrono::milliseconds(50);

class PullWrites {
 public:
  explicit PullWrites(db::pool::PoolHandle pool) : slices_(std::move(pool), kPullHoldCap) {}
  asio::awaitable<std::expected<db::Connection*, std::string>> begin_unit(const std::string& href) {
    auto conn = co_await slices_.connection();
    if (!conn) co_return std::unexpected(conn.error().text());
    if (in_slice_.empty() || in_slice_.back() != href) in_slice_.push_back(href);
    co_return *conn;
  }
  void end_unit() { settle(slices_.unit_done()); }
  // Commits the last slice; the hrefs of every lost slice, in the order written.
  std::vector<std::string> finish() {
    settle(slices_.finish());
    return std::move(lost_);
  }

 private:
  void settle(const db::DbResult<bool>& done) {
    if (done && !*done) return;
    if (!done) {
      logging::error(kPullLog, "[Sync] 쓰기 조각 유실 — 리소스 {}건 실패 처리: {}", in_slice_.size(), done.error().text());
      lost_.insert(lost_.end(), in_slice_.begin(), in_slice_.end());
    }
    in_slice_.clear();
  }
  db::pool::WriteSlices slices_;
  std::vector<std::string> in_slice_, lost_;
};

// The attachments stand or fall together, as in a transaction of their own.
std::expected<void, std::string> replace_attachments_alone(db::Connection& conn, const std::string& event_id,
                                                           const std::vector<caldav::ical::ParsedAttachment>& attachments,
                                                           const std::string& base_url) {
  if (auto opened = conn.exec("SAVEPOINT pull_attachments"); !opened) return std::unexpected(opened.error().text());
  auto replaced = storage::replace_event_attachments_on_conn(conn, event_id, attachments, base_url);
  if (!replaced) (void)conn.exec("ROLLBACK TO pull_attachments");
  (void)conn.exec("RELEASE pull_attachments");
  return replaced;
}

// Every unit on one connection, in its caller's transaction.
class OneConnection {
 public:
  explicit OneConnection(db::Connection& conn) : conn_(conn) {}
  asio::awaitable<std::expected<db::Connection*, std::string>> begin_unit(const std::string&) { co_return &conn_; }
  void end_unit() {}

 private:
  db::Connection& conn_;
};

// A copy of a shared address read before a write of ours there was answered is older than the rows that write left.
bool older_than_own_write(const std::string& calendar_id, const std::string& href, const StagedResource& r,
                          std::uint64_t answered_before) {
  if (!r.etag || !storage::replaced_by_own_write_since(calendar_id, href, *r.etag, answered_before)) return false;
  logging::info(kPullLog, "[Sync] 우리 쓰기 이전에 읽은 공유 리소스 사본 — skip href={} etag={}", href, *r.etag);
  return true;
}

// Every row of a series holds the resource's whole text, and a push sends its master's: while an occurrence's edit
// waits to be sent beside a clean master, that master's text is the edit's, and the server's copy laid over it
// would send the copy in the edit's place. The push judges the copy (412) instead. A version refused for good has no
// push on its way and takes the copy.
std::expected<bool, std::string> series_text_holds_unsent_edit(db::Connection& conn, const std::string& calendar_id,
                                                               const std::string& uid) {
  auto held = db::query_bool(conn,
                             "SELECT EXISTS (SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND "
                             "recurrence_id IS NOT NULL AND dirty = 1 AND deleted = 0 AND COALESCE(push_status, '') <> ?) "
                             "AND NOT EXISTS (SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND "
                             "recurrence_id IS NULL AND dirty = 1)",
                             calendar_id, uid, std::string(caldav::push_gate::kRefusedForGood), calendar_id, uid);
  if (!held) return std::unexpected(held.error().text());
  return *held;
}

// `Writes`: PullWrites or OneConnection.
template <class Writes>
asio::awaitable<std::expected<ResourceUpsert, std::string>> upsert_events_for_resource(
    Writes& writes, const std::string& calendar_id, const std::string& account_id, const std::string& href,
    const std::string& base_url, const StagedResource& r, const std::string& read_at, std::uint64_t answered_before) {
  ResourceUpsert out;
  // A resource of many UIDs gives each row its own part: n events cost their text once, not n times.
  const auto parts = caldav::ical::split_resource_by_uid(r.raw);
  std::vector<const caldav::ical::ParsedEvent*> masters, exceptions;
  std::multimap<std::string_view, const caldav::ical::ParsedEvent*> exceptions_of;
  for (const auto& e : r.events) (e.recurrence_id ? exceptions : masters).push_back(&e);
  for (const auto* ex : exceptions) exceptions_of.emplace(ex->uid, ex);
  for (const auto* master : masters) {
    out.uids.insert(master->uid);
    auto unit = co_await writes.begin_unit(href);
    if (!unit) co_return std::unexpected(unit.error());
    // Asked once the unit is ours, with no wait before its writes: a write of ours answered later finds them made.
    if (older_than_own_write(calendar_id, href, r, answered_before)) {
      writes.end_unit();
      continue;
    }
    db::Connection& conn = **unit;
    auto held = series_text_holds_unsent_edit(conn, calendar_id, master->uid);
    if (!held) co_return std::unexpected(held.error());
    if (*held) {
      logging::info(kPullLog, "[Sync] 보내지 않은 발생 편집이 있는 시리즈 — 서버 사본 보류 uid={} href={}", master->uid, href);
      writes.end_unit();
      continue;
    }
    if (!exceptions.empty() || master->rrule) {
      // The resource's exceptions replace the stored ones; exceptions with unsent local edits stay. A stored
      // exception the resource still holds is updated in place below, so that it keeps its id (the one a command
      // answered, or a reminder points at); only those the resource no longer holds go.
      nlohmann::json kept = nlohmann::json::array();
      for (const auto* ex : exceptions)
        if (ex->uid == master->uid) kept.push_back(*ex->recurrence_id);
      auto cleared = db::execute(conn,
                                 "DELETE FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NOT NULL "
                                 "AND dirty = 0 AND updated_at < ? AND recurrence_id NOT IN (SELECT value FROM json_each(?))",
                                 calendar_id, master->uid, read_at,
                                 kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      if (!cleared) co_return std::unexpected(cleared.error().text());
    }
    auto saved = storage::save_event_with_recurrence_on_conn(
        conn, event_values(*master, calendar_id, account_id, href, r, parts, read_at), std::nullopt, std::nullopt);
    if (!saved) co_return std::unexpected(saved.error());
    ++out.saved;
    auto zone = storage::set_event_end_timezone_on_pull_on_conn(conn, *saved, master->event_end_timezone);
    if (!zone) co_return std::unexpected(zone.error());
    // Under a savepoint: a refused attachment leaves the event's other rows of the slice in place.
    auto attached = replace_attachments_alone(conn, *saved, master->attachments, base_url);
    if (!attached)
      logging::warn(kPullLog, "[sync] event_attachments 저장 실패 — event_id={} err={}", *saved, attached.error());
    const auto [first, last] = exceptions_of.equal_range(master->uid);
    for (auto it = first; it != last; ++it) {
      const auto* ex = it->second;
      auto values = event_values(*ex, calendar_id, account_id, href, r, parts, read_at);
      auto exception_saved = storage::save_event_with_recurrence_on_conn(conn, values, ex->recurrence_id, *saved);
      if (!exception_saved) co_return std::unexpected(exception_saved.error());
      ++out.saved;
    }
    writes.end_unit();
  }
  if (masters.empty()) {
    // Single occurrences whose series is not in this resource.
    for (const auto* ex : exceptions) {
      out.uids.insert(ex->uid);
      auto unit = co_await writes.begin_unit(href);
      if (!unit) co_return std::unexpected(unit.error());
      db::Connection& conn = **unit;
      auto saved = storage::save_event_with_recurrence_on_conn(
          conn, event_values(*ex, calendar_id, account_id, href, r, parts, read_at), ex->recurrence_id, std::nullopt);
      if (!saved) co_return std::unexpected(saved.error());
      auto zone = storage::set_event_end_timezone_on_pull_on_conn(conn, *saved, ex->event_end_timezone);
      if (!zone) co_return std::unexpected(zone.error());
      ++out.saved;
      writes.end_unit();
    }
  }
  co_return out;
}

// The resources of lost slices join the failed ones (each once).
void add_lost_resources(const std::vector<std::string>& lost, std::vector<std::string>& unsettled,
                        std::int64_t& failed_resources) {
  for (const auto& href : lost) {
    if (std::find(unsettled.begin(), unsettled.end(), href) != unsettled.end()) continue;
    unsettled.push_back(href);
    ++failed_resources;
  }
}

void log_type_outcome(const std::string& id, std::string_view kind, const KindResult& r, std::int64_t stale) {
  switch (r.state) {
    case KindResult::State::Success:
      logging::info(kPullLog, "[Sync] collection={} type={} outcome=Success upserted={} synced_uids={} stale_deleted={}",
                    id, kind, r.upserted, r.synced.size(), stale);
      break;
    case KindResult::State::Skipped:
      logging::info(kPullLog, "[Sync] collection={} type={} outcome=Skipped stale_deleted=0", id, kind);
      break;
    case KindResult::State::Failed:
      logging::warn(kPullLog, "[Sync] collection={} type={} outcome=Failed error={} stale_delete=skipped ctag=hold", id,
                    kind, r.error);
      break;
  }
}

asio::awaitable<std::expected<void, std::string>> commit_ctag(db::pool::PoolHandle pool, std::string calendar_id,
                                                             std::optional<std::string> ctag,
                                                             std::optional<std::string> changed_type) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(),
                          "UPDATE calendars SET ctag = ?, calendar_type = COALESCE(?, calendar_type), updated_at = ? "
                          "WHERE id = ?",
                          ctag, changed_type, storage::now_text(), calendar_id);
  if (!done) co_return std::unexpected(done.error().text());
  if (changed_type)
    logging::info(kPullLog, "[Sync migrate] collection={} calendar_type 커밋 → {} (ctag 동시 전진)", calendar_id,
                  *changed_type);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> forget_etags(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string href) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (const char* table : {"events", "todos"}) {
    auto rows = RowsByMember::load(conn->get(), table, calendar_id);
    if (!rows) co_return std::unexpected(rows.error().text());
    const std::string sql = std::string("UPDATE ") + table + " SET etag = NULL WHERE id = ? AND dirty = 0";
    for (const auto& row_id : rows->at(href)) {
      auto done = db::execute(conn->get(), sql, row_id);
      if (!done) co_return std::unexpected(done.error().text());
    }
  }
  co_return std::expected<void, std::string>{};
}

// After a ctag commit: the listing's token becomes the collection's when every member it brought was settled;
// otherwise the older one stays, so that the unsettled members come again with the next change.
asio::awaitable<void> keep_token(db::pool::PoolHandle pool, const std::string& calendar_id,
                                 const std::optional<std::string>& ctag, bool settled,
                                 const std::optional<std::string>& next, const std::optional<std::string>& prior) {
  // Named, not braced in the call: GCC 12 destroys a braced temporary argument of a coroutine twice.
  const caldav::sync_tokens::Collection row{caldav::sync_tokens::Store::Calendars, calendar_id};
  const std::optional<std::string> token = settled ? next : prior;
  co_await caldav::sync_tokens::remember(pool, row, ctag, token);
}

}  // namespace

bool type_includes_vevent(std::string_view t) { return t == "event" || t == "mixed" || t == "subscription"; }
bool type_includes_vtodo(std::string_view t) { return t == "todo" || t == "mixed"; }

std::set<std::string> scan_raw_uids(std::string_view text) {
  std::set<std::string> uids;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("UID:")) {
      auto value = line.substr(4);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
      if (!value.empty()) uids.emplace(value);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return uids;
}

void stage_resources(const std::vector<caldav::client::DavResource>& resources, bool is_vevent, StagedMap& staged) {
  for (const auto& resource : resources) {
    if (!resource.data) continue;
    auto [it, inserted] = staged.try_emplace(resource.href);
    auto& entry = it->second;
    if (inserted) {
      entry.raw = *resource.data;
      entry.etag = resource.etag;
    } else if (!entry.etag) {
      entry.etag = resource.etag;
    }
    if (!is_vevent) {
      auto reading = caldav::ical::read_resource_todos(caldav::ical::ensure_vcalendar(*resource.data));
      // A due, start or completion that does not read makes the resource unread, as an event's start does: stored
      // without it, the to-do would count as the server's copy.
      if (reading.unreadable > 0 ||
          (reading.todos.empty() && resource.data->find("BEGIN:VTODO") != std::string::npos)) {
        logging::warn(kPullLog, "[Sync] VTODO 파싱 실패 — skip href={} (읽지 못한 VTODO {}개, 읽은 것 {}개)", resource.href,
                      reading.unreadable, reading.todos.size());
        logging::debug(kPullLog, "[Sync] VTODO 파싱 실패 ical 본문 (앞 500자) href={} body={}", resource.href,
                       quoted_head(*resource.data));
        auto uids = scan_raw_uids(*resource.data);
        entry.raw_todo_uids.insert(uids.begin(), uids.end());
        entry.unreadable_todos = true;
        continue;
      }
      for (auto& t : reading.todos) entry.todos.push_back(std::move(t));
      continue;
    }
    auto reading = caldav::ical::read_resource_events(*resource.data);
    // One VEVENT that does not read (an exception's start or occurrence id) makes the resource unread as a whole: stored in part it
    // would lose that occurrence and count as the server's copy.
    if (reading.unreadable > 0 ||
        (reading.events.empty() && resource.data->find("BEGIN:VEVENT") != std::string::npos)) {
      logging::warn(kPullLog, "[Sync] VEVENT 파싱 실패 — skip href={} (읽지 못한 VEVENT {}개, 읽은 것 {}개)", resource.href,
                    reading.unreadable, reading.events.size());
      logging::debug(kPullLog, "[Sync] VEVENT 파싱 실패 ical 본문 (앞 500자) href={} body={}", resource.href,
                     quoted_head(*resource.data));
      auto uids = scan_raw_uids(*resource.data);
      entry.raw_event_uids.insert(uids.begin(), uids.end());
      entry.unreadable_events = true;
      continue;
    }
    for (auto& e : reading.events) entry.events.push_back(std::move(e));
  }
}

namespace {

// The addresses (as dav_key names them) of `table`'s rows in the calendar holding an edit not yet answered (unsent or
// on its way) whose item the listing no longer names there.
std::expected<std::set<std::string>, std::string> unsettled_edit_urls(db::Connection& conn, const std::string& calendar_id,
                                                                      const std::string& table,
                                                                      const std::set<std::string>& listed) {
  std::set<std::string> out;
  auto stmt = conn.prepare("SELECT uid, url FROM " + table + " WHERE calendar_id = ? AND deleted = 0 AND dirty = 1 AND "
                           "url IS NOT NULL AND COALESCE(push_status, 'pending') = 'pending'");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(calendar_id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    if (!listed.contains(stmt->column_text(0))) out.insert(caldav::dav_path::dav_key(stmt->column_text(1)));
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<std::int64_t, std::string>> delete_stale_rows(db::pool::PoolHandle pool,
                                                                           std::string calendar_id, std::string table,
                                                                           std::optional<std::set<std::string>> synced,
                                                                           std::optional<std::string> read_at,
                                                                           std::set<std::string> kept_rows) {
  if (!synced) co_return 0;
  if (table != "events" && table != "todos") co_return std::unexpected("delete_stale_rows: unknown table " + table);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // A resource another client moved away whole is followed by the unsettled edit of one of its items, which takes
  // the other items' rows along: dropped now, an item whose new copy cannot be read would never be listed again.
  auto followed = unsettled_edit_urls(conn->get(), calendar_id, table, *synced);
  if (!followed) co_return std::unexpected(followed.error());
  bool kept_for_follow = false;
  std::vector<std::string> stale;
  std::set<std::string> stale_uids;
  std::set<storage::DepartedMember> departed;
  {
    auto stmt = conn->get().prepare("SELECT id, uid, dirty, account_id, url, etag, last_push_at IS NOT NULL FROM " + table +
                                    " WHERE calendar_id = ? AND deleted = 0 AND (? IS NULL OR updated_at < ?)");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(calendar_id, read_at, read_at);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      const bool listed = synced->contains(stmt->column_text(1)) || kept_rows.contains(stmt->column_text(0));
      if (stmt->column_int(2) != 0 || listed) continue;
      if (const auto url = stmt->column_optional_text(4); url && followed->contains(caldav::dav_path::dav_key(*url))) {
        kept_for_follow = true;
        continue;
      }
      stale.push_back(stmt->column_text(0));
      stale_uids.insert(stmt->column_text(1));
      auto url = stmt->column_optional_text(4);
      auto etag = stmt->column_optional_text(5);
      // Only a resource a write of ours went to is the user's item wherever it went; another client's is theirs.
      if (url && etag && stmt->column_int(6) != 0) departed.insert({stmt->column_text(3), std::move(*url), std::move(*etag)});
    }
  }
  if (kept_for_follow) {
    // Listed again at the next pass, whatever the version: once the edit has followed or given up, they go.
    auto raised = db::execute(conn->get(), "UPDATE calendars SET unlisted_writes = unlisted_writes + 1 WHERE id = ?",
                              calendar_id);
    if (!raised) co_return std::unexpected(raised.error().text());
  }
  if (stale.empty()) co_return 0;
  // Where the member went, another calendar's pull may find it beside another client's copy of its UID.
  auto noted = storage::note_departed_members_on(conn->get(), departed);
  if (!noted) co_return std::unexpected(noted.error());
  auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), calendar_id, stale_uids);
  if (!relisted) co_return std::unexpected(relisted.error());
  // A copy here that was read without its part of a dropped UID holds that item now.
  auto reread = storage::reread_copies_holding_on(conn->get(), calendar_id, stale_uids);
  if (!reread) co_return std::unexpected(reread.error());
  // One bound JSON array, not a placeholder per id: a large collection would pass SQLite's variable limit and
  // never converge.
  auto done = db::execute(conn->get(),
                          "DELETE FROM " + table + " WHERE id IN (SELECT value FROM json_each(?)) AND dirty = 0 AND "
                          "(? IS NULL OR updated_at < ?)",
                          nlohmann::json(stale).dump(), read_at, read_at);
  if (!done) co_return std::unexpected(done.error().text());
  co_return static_cast<std::int64_t>(stale.size());
}

namespace {

// Whether the collection is pulled: its row's sync mark, switched back on when the collection changed type and
// the stored sync targets list it for the new one.
asio::awaitable<std::expected<bool, std::string>> read_sync_mark(db::pool::PoolHandle pool, const std::string& id,
                                                                 const std::string& account_id,
                                                                 const std::string& full_url, const std::string& type,
                                                                 const std::string& old_type, bool type_changed) {
  bool synced = true;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kPullLog, "[Sync] is_sync 조회 실패 id={} err={} — REPORT 진행 (보수적 fallback)", id, conn.error().text());
    } else {
      auto flag = db::query_int(conn->get(), "SELECT is_sync FROM calendars WHERE id = ?", id);
      if (!flag)
        logging::warn(kPullLog, "[Sync] is_sync 조회 실패 id={} err={} — REPORT 진행 (보수적 fallback)", id,
                      flag.error().text());
      else if (*flag)
        synced = **flag != 0;
    }
  }
  if (!synced && type_changed) {
    auto listed = co_await targets::is_listed_in_sync_targets_for_type(pool, account_id, type, full_url);
    if (listed) {
      auto enabled = co_await storage::set_calendar_sync(pool, id, true);
      if (!enabled) co_return std::unexpected(enabled.error());
      logging::info(kPullLog, "[Sync] collection={} is_sync=0 이지만 서버 타입 {} 의 syncTargets 에 등재 — 동기화 재개 (타입 {} → {})",
                    id, type, old_type, type);
      logging::debug(kPullLog, "[Sync] 재개 대상 url={}", full_url);
      synced = true;
    }
  }
  co_return synced;
}

// What the fetch step brought: the staged resources, each kind's outcome so far and the listing's token.
struct Fetched {
  StagedMap staged;
  KindResult events, todos;
  std::optional<std::string> next_token;
};

// One REPORT for every resource of one component kind.
asio::awaitable<void> read_whole_kind(const caldav::client::DavCalDavClient& client, const std::string& href,
                                      const char* kind, bool is_vevent, StagedMap& staged, KindResult& result) {
  std::vector<std::string> kinds{kind};
  auto resources = co_await client.get_resources(href, std::move(kinds));
  if (!resources) {
    result.state = KindResult::State::Failed;
    result.error = resources.error();
  } else {
    stage_resources(*resources, is_vevent, staged);
    result.state = KindResult::State::Success;
  }
}

// A collection already stored is brought up to date from what changed; the whole collection, one REPORT per kind,
// is the fallback.
asio::awaitable<Fetched> fetch_kinds(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                     const caldav::client::DavCollection& collection, const std::string& id,
                                     bool want_events, bool want_todos, bool type_changed,
                                     std::optional<std::string> prior_token) {
  Fetched out;
  // A changed type reads everything: rows stored under the old type may lack the kind the new one brings.
  std::optional<ChangedMembers> changed;
  // A changed type or a first pull reads everything without a listing; so does a refused listing, but that one would
  // be refused again by the next pass.
  bool listing_failed = false;
  if ((want_events || want_todos) && !type_changed) {
    auto read = co_await read_changed_members(pool, client, collection.href, id, prior_token);
    if (read) changed = std::move(*read);
    else listing_failed = read.error() == caldav::member_delta::WholeRead::ListingFailed;
  }
  if (changed) {
    // A token the server no longer takes is dropped at once: kept, every later pull would offer it again.
    const caldav::sync_tokens::Collection row{caldav::sync_tokens::Store::Calendars, id};
    if (changed->token_refused) co_await caldav::sync_tokens::forget(pool, row);
    out.next_token = changed->token;
    if (want_events) {
      stage_resources(changed->resources, true, out.staged);
      out.events.state = KindResult::State::Success;
      out.events.synced = std::move(changed->kept_event_uids);
    }
    if (want_todos) {
      stage_resources(changed->resources, false, out.staged);
      out.todos.state = KindResult::State::Success;
      out.todos.synced = std::move(changed->kept_todo_uids);
    }
    leave_parts_standing_elsewhere(changed->parts_standing_elsewhere, out.staged);
    co_return out;
  }
  if (!want_events && !want_todos) co_return out;
  // No token is asked for here: some servers build the change history of every member the first time one is asked
  // for, which would hold the first sync for as long. The version read before this pull is stored, so an unchanged
  // collection costs the next pass one version check; only a changed one is listed then.
  if (want_events) co_await read_whole_kind(client, collection.href, "VEVENT", true, out.staged, out.events);
  if (want_todos) co_await read_whole_kind(client, collection.href, "VTODO", false, out.staged, out.todos);
  co_await leave_copies_beside_arrived_items(pool, id, out.staged);
  const bool read_all = out.events.state != KindResult::State::Failed && out.todos.state != KindResult::State::Failed;
  if (read_all && out.staged.empty() && !listing_failed) {
    // An empty collection has no history to build: its listing costs nothing and brings the token now. A member
    // that arrived since the read leaves the token unused.
    auto asking = client;
    asking.set_history_listing(caldav::client::HistoryListing::TokenOnly);
    auto listed = co_await asking.list_members(collection.href, std::nullopt);
    if (listed && listed->members.empty() && listed->sync_token) out.next_token = std::move(listed->sync_token);
  }
  co_return out;
}

struct UpsertTally {
  std::int64_t failed_resources = 0, quarantined = 0;
  std::vector<UnreadableResource> unreadable;
};

asio::awaitable<std::expected<RowsByMember, std::string>> stored_rows_by_member(db::pool::PoolHandle pool,
                                                                                std::string calendar_id,
                                                                                std::string table) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto rows = RowsByMember::load(conn->get(), table, calendar_id);
  if (!rows) co_return std::unexpected(rows.error().text());
  co_return std::move(*rows);
}

// The stored rows of a member that could not be read stay as they are, with the ETag of the version they hold: the
// next listing finds it unequal to the server's and reads the member again, and a user's edit of such a row is sent
// as an update of that version, which the server's newer copy wins.
asio::awaitable<void> note_unreadable(db::pool::PoolHandle pool, const std::string& calendar_id,
                                      const std::vector<std::pair<std::string, bool>>& unread, UpsertTally& tally) {
  std::optional<std::expected<RowsByMember, std::string>> event_rows, todo_rows;
  for (const auto& [href, is_event] : unread) {
    UnreadableResource unreadable{href, is_event ? "event" : "todo", {}};
    const std::string table = is_event ? "events" : "todos";
    auto& rows = is_event ? event_rows : todo_rows;
    if (!rows) {
      auto loaded = co_await stored_rows_by_member(pool, calendar_id, table);
      rows = std::move(loaded);
    }
    if (*rows) {
      auto ids = (**rows).at(href);
      // Their copy is behind the server's until a read replaces it; the record says so.
      auto marked = co_await storage::mark_rows_out_of_date(pool, table, ids);
      if (!marked)
        logging::warn(kPullLog, "[Sync] collection={} 낡은 사본 표시 실패 href={}: {}", calendar_id, href, marked.error());
      unreadable.row_ids = std::move(ids);
    } else {
      logging::warn(kPullLog, "[Sync] collection={} 읽지 못한 리소스의 행 조회 실패 href={}: {}", calendar_id, href,
                    rows->error());
    }
    tally.unreadable.push_back(std::move(unreadable));
  }
}

// What each resource read left out replaces what was kept for it: a later write there carries those parts. A failure
// is only logged: the rows stand, and the next read of the resource keeps them again.
asio::awaitable<void> keep_left_out_parts(db::pool::PoolHandle pool, const std::string& id, const StagedMap& staged) {
  if (staged.empty()) co_return;
  std::vector<storage::LeftOutAt> read;
  read.reserve(staged.size());
  for (const auto& [href, resource] : staged) read.push_back({href, resource.left_out});
  auto tx = co_await db::pool::begin_immediate(pool);
  auto kept = tx ? storage::keep_left_out_parts_on(tx->conn(), id, read)
                 : storage::StoreResult<void>(std::unexpected(tx.error().text()));
  if (kept) {
    auto committed = tx->commit();
    if (!committed) kept = std::unexpected(committed.error().text());
  }
  if (!kept) logging::warn(kPullLog, "[Sync] collection={} 읽지 않은 부분 저장 실패: {}", id, kept.error());
}

// Resources one after another, in href order: a failed one is counted and never stops the others.
asio::awaitable<UpsertTally> upsert_staged_resources(db::pool::PoolHandle pool, const std::string& id,
                                                     const std::string& account_id, const std::string& base_url,
                                                     const StagedMap& staged, const std::string& read_at,
                                                     std::uint64_t answered_before, KindResult& events,
                                                     KindResult& todos) {
  UpsertTally tally;
  std::vector<std::string> unsettled;             // resources whose rows may be half written
  std::vector<std::pair<std::string, bool>> unread;  // (href, as events) of resources that did not parse
  PullWrites writes(pool);
  for (const auto& staged_entry : staged) {
    const auto& href = staged_entry.first;
    const auto& resource = staged_entry.second;
    if (events.state == KindResult::State::Success && !resource.events.empty()) {
      auto upserted =
          co_await upsert_events_for_resource(writes, id, account_id, href, base_url, resource, read_at, answered_before);
      if (upserted) {
        events.upserted += upserted->saved;
        events.synced.insert(upserted->uids.begin(), upserted->uids.end());
      } else {
        logging::error(kPullLog, "[Sync] 이벤트 리소스 upsert 실패 — skip (나머지 리소스 계속 진행) href={} etag={} err={}",
                       href, resource.etag ? "Some(\"" + *resource.etag + "\")" : std::string("None"), upserted.error());
        for (const auto& e : resource.events) events.synced.insert(e.uid);
        ++tally.failed_resources;
        unsettled.push_back(href);
      }
    }
    bool held_back = false;
    if (events.state == KindResult::State::Success && !resource.raw_event_uids.empty()) {
      events.synced.insert(resource.raw_event_uids.begin(), resource.raw_event_uids.end());
      held_back = true;
    }
    if (todos.state == KindResult::State::Success && !resource.raw_todo_uids.empty()) {
      todos.synced.insert(resource.raw_todo_uids.begin(), resource.raw_todo_uids.end());
      held_back = true;
    }
    if (held_back) ++tally.quarantined;
    const bool events_unread = events.state == KindResult::State::Success && resource.unreadable_events;
    const bool todos_unread = todos.state == KindResult::State::Success && resource.unreadable_todos;
    if (events_unread || todos_unread) unread.emplace_back(href, events_unread);
    if (todos.state != KindResult::State::Success || resource.todos.empty()) continue;
    bool todo_failed = false;
    // As for events: each to-do of a resource of many UIDs keeps its own part, not the whole resource.
    const auto parts = caldav::ical::split_resource_by_uid(resource.raw);
    for (const auto& todo : resource.todos) {
      auto unit = co_await writes.begin_unit(href);
      if (unit && older_than_own_write(id, href, resource, answered_before)) {
        writes.end_unit();
        todos.synced.insert(todo.uid);
        continue;
      }
      auto saved = unit ? storage::save_todo_on_conn(**unit, todo_values(todo, id, account_id, href, resource, parts, read_at))
                        : storage::StoreResult<std::string>(std::unexpected(unit.error()));
      if (unit) writes.end_unit();
      todos.synced.insert(todo.uid);
      if (saved) {
        ++todos.upserted;
      } else {
        logging::error(kPullLog, "[Sync] 할일 리소스 upsert 실패 — skip (나머지 계속 진행) href={} uid={} err={}", href,
                       todo.uid, saved.error());
        todo_failed = true;
      }
    }
    if (todo_failed) {
      ++tally.failed_resources;
      unsettled.push_back(href);
    }
  }
  add_lost_resources(writes.finish(), unsettled, tally.failed_resources);
  co_await keep_left_out_parts(pool, id, staged);
  // Read once the slices are committed: no pooled connection is asked for while one holds a write.
  if (!unread.empty()) {
    co_await note_unreadable(pool, id, unread, tally);
  }
  // A resource written in part keeps no ETag, so that the next pull reads it again whatever its listing says.
  for (const auto& href : unsettled) {
    auto forgotten = co_await forget_etags(pool, id, href);
    if (!forgotten) logging::warn(kPullLog, "[Sync] collection={} ETag 지우기 실패 href={}: {}", id, href, forgotten.error());
  }
  co_return tally;
}

// Rows the server no longer has go, for each kind read whole; the outcome line of each kind follows. The rows of a
// member the server still lists but whose text did not read (cut before its UID, say) are not gone: they stay, out
// of date, until the member reads again.
asio::awaitable<std::expected<void, std::string>> delete_stale_and_log(db::pool::PoolHandle pool, const std::string& id,
                                                                      const KindResult& events, const KindResult& todos,
                                                                      const UpsertTally& tally,
                                                                      const std::string& read_at) {
  const auto synced_of = [](const KindResult& r) {
    return r.state == KindResult::State::Success ? std::optional(r.synced) : std::nullopt;
  };
  std::set<std::string> unread_rows;
  for (const auto& unread : tally.unreadable) unread_rows.insert(unread.row_ids.begin(), unread.row_ids.end());
  const std::int64_t quarantined = tally.quarantined;
  auto stale_events = co_await delete_stale_rows(pool, id, "events", synced_of(events), read_at, unread_rows);
  if (!stale_events) co_return std::unexpected(stale_events.error());
  if (*stale_events > 0) logging::info(kPullLog, "[Sync] stale 이벤트 {} 건 삭제 (calendar: {})", *stale_events, id);
  auto stale_todos = co_await delete_stale_rows(pool, id, "todos", synced_of(todos), read_at, unread_rows);
  if (!stale_todos) co_return std::unexpected(stale_todos.error());
  if (*stale_todos > 0) logging::info(kPullLog, "[Sync] 할일 {} 건 삭제 (calendar: {})", *stale_todos, id);
  log_type_outcome(id, "VEVENT", events, *stale_events);
  log_type_outcome(id, "VTODO", todos, *stale_todos);
  if (quarantined > 0)
    logging::warn(kPullLog,
                  "[Sync] collection={} 파싱 불가 리소스 {} 건 — 격리(ctag 전진 허용). 재시도로 풀리지 않는 결정적 실패다: "
                  "서버 데이터를 고치거나 지워야 한다. 본문은 같은 sync 의 `[Sync] VEVENT 파싱 실패 ical 본문` debug 로그 참고",
                  id, quarantined);
  co_return std::expected<void, std::string>{};
}

struct CtagCommit {
  std::string id;
  std::optional<std::string> ctag, changed_type, next_token, prior_token;
  std::int64_t writes_seen = 0;  // the writes of ours counted before the version stored was read
  bool complete = false, settled = false;
};

// The ctag moves with a whole pull. Unsent local edits do not hold it: a push the server acknowledged leaves its
// rows clean, and a conflict (412) clears the ctag itself, so the next pull reads the server's copy either way.
asio::awaitable<std::expected<void, std::string>> decide_and_commit_ctag(db::pool::PoolHandle pool, CtagCommit c,
                                                                        std::int64_t failed_resources) {
  if (!c.complete) {
    logging::warn(kPullLog,
                  "[Sync] collection={} ctag/type 커밋 보류 (부분 실패 (일시 실패 리소스 {} 건)) — pull 미완이라 상한 없이 "
                  "보류한다. 서버 REPORT 또는 DB 저장이 계속 실패하는지 확인할 것",
                  c.id, failed_resources);
    co_return std::expected<void, std::string>{};
  }
  auto committed = co_await commit_ctag(pool, c.id, c.ctag, c.changed_type);
  if (!committed) co_return std::unexpected(committed.error());
  const caldav::sync_tokens::Collection written{caldav::sync_tokens::Store::Calendars, c.id};
  co_await caldav::collection_writes::settle(pool, written, c.writes_seen);
  co_await keep_token(pool, c.id, c.ctag, c.settled, c.next_token, c.prior_token);
  co_return std::expected<void, std::string>{};
}

// An unchanged collection: only its out-of-date members are read, by themselves, and taken as a pull takes them.
asio::awaitable<PullResult> pull_out_of_date_alone(db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client,
                                                   const std::string& href, const std::string& id,
                                                   const std::string& account_id, const std::string& base_url,
                                                   bool want_events, bool want_todos) {
  // Rows written from here on are newer than what is read.
  const std::string read_at = storage::now_text();
  const auto answered_before = storage::own_shared_writes_answered();
  StagedMap staged;
  auto gone = co_await stage_out_of_date_members(pool, client, href, id, want_events, want_todos, staged);
  auto refusals = co_await settle_gone_members(pool, id, std::move(gone), read_at);
  if (staged.empty()) co_return PullResult{{}, {}, id, std::move(refusals)};
  auto conflicts = co_await judge_out_of_date_edits(pool, id, base_url, staged);
  conflicts.insert(conflicts.end(), refusals.begin(), refusals.end());
  KindResult events, todos;
  if (want_events) events.state = KindResult::State::Success;
  if (want_todos) todos.state = KindResult::State::Success;
  auto tally =
      co_await upsert_staged_resources(pool, id, account_id, base_url, staged, read_at, answered_before, events, todos);
  co_return PullResult{{events.upserted, todos.upserted}, std::move(tally.unreadable), id, std::move(conflicts)};
}

}  // namespace

asio::awaitable<std::expected<PullResult, caldav::errors::DavFailure>> sync_one_collection(
    db::pool::PoolHandle pool, const caldav::client::DavCalDavClient& client, caldav::client::DavCollection collection,
    std::string account_id, std::string base_url, rt::CancellationToken cancel, ScopeFlags scope) {
  const auto full_url = caldav::client::resolve_full_url(base_url, collection.href);
  const auto path = caldav::dav_path::to_dav_path(full_url);
  auto local = co_await load_local_calendar_state(pool, account_id, path);
  std::optional<std::string> local_type;
  if (local) local_type = local->calendar_type;
  auto type = resolve_remote_type(full_url, collection.calendar_type, local_type);
  if (!type) co_return PullResult{};
  const bool type_changed = local_type && *local_type != *type;
  std::optional<std::string> local_id;
  if (local) local_id = local->id;
  auto calendar_id = co_await ensure_calendar_row(local_id, pool, account_id, path, *type, collection);
  if (!calendar_id) co_return std::unexpected(caldav::errors::no_answer(calendar_id.error()));
  const std::string& id = *calendar_id;

  const std::string old_type = local_type.value_or("<none>");
  auto synced = co_await read_sync_mark(pool, id, account_id, full_url, *type, old_type, type_changed);
  if (!synced) co_return std::unexpected(caldav::errors::no_answer(synced.error()));
  if (!*synced) {
    logging::trace(kPullLog, "[Sync] collection={} is_sync=0 — REPORT skip (ctag 보류)", id);
    co_return PullResult{};
  }
  const caldav::sync_tokens::Collection token_row{caldav::sync_tokens::Store::Calendars, id};
  const auto prior_token = co_await caldav::sync_tokens::recall(pool, token_row);
  // Writes of ours since the stored version was read make it describe a state the program no longer holds: the
  // collection is listed whatever version the server names, and the version stored then must be read after the
  // writes counted here (the one the listing of the home brought may be older than they are).
  const auto own_writes = co_await caldav::collection_writes::unlisted(pool, token_row);
  const bool written = !own_writes || *own_writes > 0;
  if (written) collection.etag.reset();
  // The version first, whatever is stored: an unchanged collection then costs this one small request, where a
  // listing (even one since a token) makes some servers visit every member.
  if (!collection.etag) {
    // A version that cannot be read only costs the pull its shortcut: the listing below tells what changed.
    auto version = co_await client.collection_version(collection.href);
    if (version) collection.etag = std::move(*version);
    else logging::info(kPullLog, "[Sync] collection={} 버전 조회 실패 — 멤버 목록으로 진행: {}", id, version.error().text);
  }
  const bool ctag_match = local && local->ctag && collection.etag && *local->ctag == *collection.etag && !written;
  const bool want_events = scope.events && (type_includes_vevent(*type) || (local_type && type_includes_vevent(*local_type)));
  const bool want_todos = scope.todos && (type_includes_vtodo(*type) || (local_type && type_includes_vtodo(*local_type)));
  if (ctag_match && !type_changed) {
    logging::debug(kPullLog, "[Sync] collection={} ctag match, type 동일(={}) — skip", id, *type);
    if (cancel.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(kAccountStopped));
    auto alone = co_await pull_out_of_date_alone(pool, client, collection.href, id, account_id, base_url, want_events,
                                                 want_todos);
    // Still without a token (its step failed, or the program restarted since): asked for again without waiting
    // for a change to the collection, which may not come for long.
    if (!prior_token && !cancel.is_cancelled())
      caldav::first_tokens::start(
          pool, client, collection.href, token_row,
          caldav::first_tokens::account_hold(account_id, brimlet::sync::locks::kCalendar, cancel), kPullLog,
          caldav::first_tokens::Start::unchanged);
    co_return alone;
  }
  if (type_changed)
    logging::info(kPullLog, "[Sync migrate] collection={} type {} → {} — ctag 불변이라도 재동기화", id, old_type, *type);

  if (cancel.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(kAccountStopped));

  // Rows written from here on (a local edit, a push the server acknowledged meanwhile) are newer than what the
  // pull reads: neither replaced nor removed by it.
  const std::string read_at = storage::now_text();
  const auto answered_before = storage::own_shared_writes_answered();
  // After writes of ours the members are listed whole, not since the token: a server whose token names its state (as
  // its version does) answers "nothing changed" for a state that came back, though the rows hold our own writes.
  // With a token stored the server's history is built, and the whole listing is the sync report that brings a new one.
  const std::optional<std::string> listed_since = written ? std::nullopt : prior_token;
  auto lister = client;
  if (written && prior_token) lister.set_history_listing(caldav::client::HistoryListing::Allowed);
  auto fetched = co_await fetch_kinds(pool, lister, collection, id, want_events, want_todos, type_changed, listed_since);
  auto& events = fetched.events;
  auto& todos = fetched.todos;
  // Members out of date that the fetch did not bring (a listing since a token leaves unchanged ones out) are read by
  // themselves, and an unsent edit over one that reads now is judged before the upsert offers it the copy.
  auto gone = co_await stage_out_of_date_members(pool, client, collection.href, id,
                                                 events.state == KindResult::State::Success,
                                                 todos.state == KindResult::State::Success, fetched.staged);
  auto refusals = co_await settle_gone_members(pool, id, std::move(gone), read_at);
  auto conflicts = co_await judge_out_of_date_edits(pool, id, base_url, fetched.staged);
  conflicts.insert(conflicts.end(), refusals.begin(), refusals.end());
  // Changes of the user's before and after the writes: a push may settle, or an edit arrive, while they run.
  std::size_t held_members = 0;
  if (!fetched.staged.empty()) {
    auto changed_before = co_await uids_with_local_changes(pool, id);
    held_members += changed_before ? members_holding(fetched.staged, *changed_before) : 1;
  }
  // The UIDs of members left as stored, before the upsert adds those it reads.
  std::set<std::string> kept_uids = events.synced;
  kept_uids.insert(todos.synced.begin(), todos.synced.end());
  auto tally =
      co_await upsert_staged_resources(pool, id, account_id, base_url, fetched.staged, read_at, answered_before, events,
                                       todos);
  if (!fetched.staged.empty()) {
    auto changed_after = co_await uids_with_local_changes(pool, id);
    held_members += changed_after ? members_holding(fetched.staged, *changed_after) : 1;
  }

  if (cancel.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(kAccountStopped));
  // Rows of an item a move of ours may have carried off unseen are placed where it went before any stale deletion.
  {
    std::set<std::string> listed;
    for (const KindResult* kind : {&events, &todos})
      if (kind->state == KindResult::State::Success) listed.insert(kind->synced.begin(), kind->synced.end());
    auto unread = uids_named_only_unread(fetched.staged, kept_uids);
    const auto kept = co_await settle_moves_out_of_listing(pool, client, account_id, id, std::move(listed),
                                                           std::move(unread));
    for (KindResult* kind : {&events, &todos})
      if (kind->state == KindResult::State::Success) kind->synced.insert(kept.begin(), kept.end());
    held_members += kept.size();
  }
  // Edits refused for good whose item the listing lost follow it where another client moved it.
  co_await follow_refused_edits_out_of_listing(
      pool, client, id, events.state == KindResult::State::Success ? &events.synced : nullptr,
      todos.state == KindResult::State::Success ? &todos.synced : nullptr);
  co_await look_again_for_refused_edits_of_arrivals(pool, id, read_at);
  auto stale = co_await delete_stale_and_log(pool, id, events, todos, tally, read_at);
  if (!stale) co_return std::unexpected(caldav::errors::no_answer(stale.error()));
  // Rows the listing did not name and the deletion kept hold the version back as re-read members do.
  for (const KindResult* kind : {&events, &todos}) {
    const char* table = kind == &events ? "events" : "todos";
    const auto* listed = kind->state == KindResult::State::Success ? &kind->synced : nullptr;
    auto kept_out = co_await rows_kept_out_of_listing(pool, id, table, listed, read_at);
    held_members += kept_out ? *kept_out : 1;
  }

  // A member that could not be read, whose copy was not taken over a change of the user's, or whose absence was not
  // taken (a row kept out of the listing), leaves the collection's version unstored: the next pull lists the
  // collection again and reads that member, whose rows still carry the older version's ETag (or, once the push
  // settles, the ETag it was answered with).
  // A member read again by itself while its rows are out of date does not hold the version back: the next pass reads
  // it alone, where a listing of the whole collection at every pass would cost what it holds. One without rows has
  // nothing to mark, and only a listing finds it again.
  const bool unread_unmarked = std::any_of(tally.unreadable.begin(), tally.unreadable.end(),
                                           [](const UnreadableResource& r) { return r.row_ids.empty(); });
  const bool all_taken = !unread_unmarked && held_members == 0;
  const auto ctag = all_taken
                        ? caldav::sync_tokens::version_to_store(collection.etag, local ? local->ctag : std::nullopt,
                                                                fetched.next_token)
                        : std::nullopt;
  CtagCommit commit{.id = id,
                    .ctag = ctag,
                    .changed_type = type_changed ? type : std::nullopt,
                    // A whole listing that brought no token of its own keeps the stored one: changes since it are
                    // still changes since what the rows now hold.
                    .next_token = fetched.next_token || !written ? fetched.next_token : prior_token,
                    .prior_token = prior_token,
                    .writes_seen = own_writes && collection.etag ? *own_writes : 0,
                    .complete = events.state != KindResult::State::Failed &&
                                todos.state != KindResult::State::Failed && tally.failed_resources == 0,
                    .settled = tally.quarantined == 0 && tally.failed_resources == 0 && all_taken};
  // A token asked for now would stand for the unreadable or held member's current version too: the next listing
  // since it would not name that member, and it would never be read again.
  const bool tokenless = commit.complete && all_taken && !(commit.settled ? commit.next_token : commit.prior_token);
  auto committed = co_await decide_and_commit_ctag(pool, std::move(commit), tally.failed_resources);
  if (!committed) co_return std::unexpected(caldav::errors::no_answer(committed.error()));
  // Pulled whole without a token: the token is asked for beside the passes, so the next change is read since it.
  if (tokenless && !cancel.is_cancelled())
    caldav::first_tokens::start(
        pool, client, collection.href, token_row,
        caldav::first_tokens::account_hold(account_id, brimlet::sync::locks::kCalendar, cancel), kPullLog);
  // A REPORT the server refused left that kind unread: the rows and the ctag stay as they were, and the caller
  // learns that this collection did not sync instead of counting it as synced with nothing in it.
  if (events.state == KindResult::State::Failed) co_return std::unexpected(events.error);
  if (todos.state == KindResult::State::Failed) co_return std::unexpected(todos.error);
  co_return PullResult{{events.upserted, todos.upserted}, std::move(tally.unreadable), id, std::move(conflicts)};
}

asio::awaitable<std::expected<void, std::string>> store_resource_on(db::Connection& conn, std::string calendar_id,
                                                                   std::string account_id, std::string base_url,
                                                                   caldav::client::DavResource resource,
                                                                   bool as_events) {
  StagedMap staged;
  stage_resources({resource}, as_events, staged);
  const auto found = staged.find(resource.href);
  if (found == staged.end()) co_return std::unexpected("error.network.response_parse_failed: no text at " + resource.href);
  const StagedResource& r = found->second;
  // Rows written since the copy was read hold a newer local edit (dirty), which the upsert keeps.
  const std::string read_at = storage::now_text();
  if (as_events) {
    if (r.unreadable_events) co_return std::unexpected("error.network.response_parse_failed: " + resource.href);
    OneConnection writes(conn);
    auto upserted = co_await upsert_events_for_resource(writes, calendar_id, account_id, resource.href, base_url, r,
                                                        read_at, storage::own_shared_writes_answered());
    if (!upserted) co_return std::unexpected(upserted.error());
    co_return std::expected<void, std::string>{};
  }
  if (r.unreadable_todos) co_return std::unexpected("error.network.response_parse_failed: " + resource.href);
  const auto parts = caldav::ical::split_resource_by_uid(r.raw);
  for (const auto& todo : r.todos) {
    auto saved = storage::save_todo_on_conn(conn, todo_values(todo, calendar_id, account_id, resource.href, r, parts, read_at));
    if (!saved) co_return std::unexpected(saved.error());
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::calendar::sync::collection_pull
