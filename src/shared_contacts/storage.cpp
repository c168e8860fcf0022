/*
 * Keeps the local SQLite copy of the shared address book: contacts, their links to categories, and
 * one sync row naming the account the copy belongs to. Writers covering several rows run in a
 * transaction and reach the commit only after every statement has succeeded. A contact is stored
 * twice over, as plain columns for lookups and as its raw JSON, from which read_contact_detail
 * rebuilds emails, phones, organization and category names. The sync row has the fixed id 1;
 * write_sync and insert_new_contacts_for_main create it, and purge_all removes it with everything
 * else.
 */
#include "shared_contacts/storage.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "db/sqlite.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "shared_contacts/contact_json.h"

namespace brimlet::shared_contacts::storage {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::shared_contacts::storage";

// Gives database failures in this file one common error key, with the driver's text as the detail.
error::IpcError sc_db_error(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

// Dumping through JSON adds the quotes and escapes control characters, so a line break in an
// address cannot split a log line.
std::string sc_quoted(std::string_view text) { return json(std::string(text)).dump(); }
std::string sc_debug_opt(const std::optional<std::string>& v) { return v ? "Some(" + sc_quoted(*v) + ")" : "None"; }

// On a known id every column is overwritten, also with NULL: a contact whose phone is now absent
// loses the stored phone. The placeholders are filled by sc_write_item, so the column order here
// and its argument order have to change together.
constexpr std::string_view kUpsertContact =
    "INSERT INTO shared_contacts (id, display_name, primary_email, primary_phone, organization, avatar_url, favorite, "
    "ai, deleted, recent, raw_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) ON "
    "CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, primary_email = excluded.primary_email, "
    "primary_phone = excluded.primary_phone, organization = excluded.organization, avatar_url = excluded.avatar_url, "
    "favorite = excluded.favorite, ai = excluded.ai, deleted = excluded.deleted, recent = excluded.recent, raw_json = "
    "excluded.raw_json, updated_at = excluded.updated_at";
// Same columns and placeholders as kUpsertContact, so sc_write_item serves both, but a row that
// already exists is left entirely as it was.
constexpr std::string_view kInsertNewContact =
    "INSERT INTO shared_contacts (id, display_name, primary_email, primary_phone, organization, avatar_url, favorite, "
    "ai, deleted, recent, raw_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) ON "
    "CONFLICT(id) DO NOTHING";

// Binds in the order of the SQL column list, where deleted comes before recent; the struct
// declares them the other way round. Both are booleans, so swapping them would compile and store
// wrong flags. The closing reset makes the prepared statement ready for the next item.
db::DbResult<void> sc_write_item(db::Statement& stmt, const models::SharedContactListItem& item, const std::string& raw) {
  stmt.bind_all(item.id, item.display_name, item.primary_email, item.primary_phone, item.organization, item.avatar_url,
                item.favorite, item.ai, item.deleted, item.recent, raw);
  auto ran = stmt.run();
  if (!ran) return std::unexpected(ran.error());
  return stmt.reset();
}

}  // namespace

// Writes one batch of contacts and their category links together. Contacts missing from the batch
// are not deleted.
asio::awaitable<Result<void>> upsert_contacts(db::pool::PoolHandle pool, std::vector<models::SharedContactListItem> items,
                                              std::vector<models::CategoryPair> category_pairs,
                                              std::vector<models::RawPair> raw_pairs) {
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(sc_db_error(tx.error()));
  auto& conn = tx->conn();
  // Holds pointers into raw_pairs to avoid copying the JSON texts. raw_pairs is a by-value
  // parameter, so it lives as long as the coroutine, but it must not be changed while the map is
  // in use.
  std::unordered_map<std::string, const std::string*> raw_by_id;
  for (const auto& [id, raw] : raw_pairs) raw_by_id.emplace(id, &raw);  // the first pair of an id wins
  static const std::string kEmptyObject = "{}";
  {
    auto stmt = conn.prepare(kUpsertContact);
    if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
    for (const auto& item : items) {
      auto it = raw_by_id.find(item.id);
      // Without a raw pair the contact gets "{}" rather than NULL, because read_contact_detail
      // refuses a row whose raw_json is NULL. It also replaces any JSON stored earlier for that
      // contact.
      auto written = sc_write_item(*stmt, item, it == raw_by_id.end() ? kEmptyObject : *it->second);
      if (!written) co_return std::unexpected(sc_db_error(written.error()));
    }
  }
  // Links are replaced per contact. A contact listed with no category ids loses all its links,
  // while one not listed in category_pairs keeps those it has.
  auto clear = conn.prepare("DELETE FROM shared_contact_category_map WHERE contact_id = ?");
  if (!clear) co_return std::unexpected(sc_db_error(clear.error()));
  // The SELECT yields a row only if the category exists in shared_contact_categories, so an
  // unknown id inserts nothing instead of failing. With ids 3 and 9 where only 3 is stored, 3 is
  // linked and 9 is skipped with a debug line. The category rows therefore have to be in place
  // before this runs.
  auto map = conn.prepare(
      "INSERT OR IGNORE INTO shared_contact_category_map (contact_id, category_id) SELECT ?, id FROM "
      "shared_contact_categories WHERE id = ?");
  if (!map) co_return std::unexpected(sc_db_error(map.error()));
  for (const auto& [contact_id, category_ids] : category_pairs) {
    clear->bind_all(contact_id);
    auto cleared = clear->run();
    if (!cleared) co_return std::unexpected(sc_db_error(cleared.error()));
    (void)clear->reset();
    for (auto category_id : category_ids) {
      map->bind_all(contact_id, category_id);
      auto added = map->run();
      if (!added) co_return std::unexpected(sc_db_error(added.error()));
      (void)map->reset();
      if (*added == 0)
        logging::debug(kTarget, "[shared_contacts] 범주 사전에 없는 id 를 매핑에서 스킵 (contact_id={}, category_id={})",
                       contact_id, category_id);
    }
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(sc_db_error(committed.error()));
  co_return Result<void>{};
}

// Combines three sources: the contact's columns, its raw JSON, and the category links. An empty
// optional means the id is not cached, as opposed to a failed read.
asio::awaitable<Result<std::optional<models::SharedContactDetail>>> read_contact_detail(db::pool::PoolHandle pool,
                                                                                        std::string id) {
  using R = Result<std::optional<models::SharedContactDetail>>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sc_db_error(conn.error()));
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT id, display_name, avatar_url, favorite, ai, deleted, recent, raw_json FROM shared_contacts WHERE id = ?"});
  if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(sc_db_error(row.error()));
  if (!*row) co_return R(std::optional<models::SharedContactDetail>{});
  // Columns 0 and 7 are id and raw_json. A row lacking either is reported as an error, so it is
  // not mistaken for a contact that is not cached.
  if (stmt->is_null(0) || stmt->is_null(7))
    co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed",
                                                                    "a cached shared contact cannot be read"));
  models::SharedContactDetail d;
  d.id = stmt->column_text(0);
  d.display_name = stmt->column_optional_text(1);
  d.avatar_url = stmt->column_optional_text(2);
  d.favorite = stmt->column_int(3) != 0;
  d.ai = stmt->column_int(4) != 0;
  d.deleted = stmt->column_int(5) != 0;
  d.recent = stmt->column_int(6) != 0;
  d.raw_json = stmt->column_text(7);
  (void)stmt->reset();
  // Text that does not parse to an object is no error: the contact is returned with its column
  // values and empty lists.
  const json raw = json_input::parse_or_discarded(d.raw_json);
  // Categories found in the raw JSON wait here until the link table has confirmed them.
  std::vector<models::SharedContactCategoryRef> named;
  if (raw.is_object()) {
    if (const json* emails = contact_json::member(raw, "emails"); emails && emails->is_array()) {
      for (const auto& e : *emails) {
        auto address = contact_json::text(contact_json::member(e, "email"));
        // An entry without a usable address is dropped, since email is the one required field of
        // the record. primary becomes true only for a JSON boolean true; a 1 or the text "true"
        // counts as false.
        if (!address) continue;
        const json* primary = contact_json::member(e, "primary");
        d.emails.push_back({contact_json::text(contact_json::member(e, "type")), std::move(*address),
                            primary && primary->is_boolean() && primary->get<bool>()});
      }
    }
    if (const json* phones = contact_json::member(raw, "phones"); phones && phones->is_array()) {
      for (const auto& p : *phones) {
        auto number = contact_json::text(contact_json::member(p, "number"));
        if (!number) continue;
        const json* primary = contact_json::member(p, "primary");
        d.phones.push_back({contact_json::text(contact_json::member(p, "type")), std::move(*number),
                            primary && primary->is_boolean() && primary->get<bool>()});
      }
    }
    // Once the member is found the organization is set, even if none of its four fields could be
    // read; to_json then writes it as an empty object.
    if (const json* org = contact_json::member(raw, "organization")) {
      models::SharedContactOrganization o;
      o.company = contact_json::text(contact_json::member(*org, "company"));
      o.department = contact_json::text(contact_json::member(*org, "department"));
      o.job_title = contact_json::text(contact_json::member(*org, "job_title"));
      o.office = contact_json::text(contact_json::member(*org, "office"));
      d.organization = std::move(o);
    }
    if (const json* categories = contact_json::member(raw, "categories"); categories && categories->is_array()) {
      for (const auto& c : *categories) {
        const json* cid = contact_json::member(c, "id");
        const auto category_id = cid ? json_input::signed_64(*cid) : std::nullopt;
        // Without a 64-bit integer id the entry could not be compared with the link table, so it
        // is left out.
        if (!category_id) continue;
        named.push_back({*category_id, contact_json::text(contact_json::member(c, "name")),
                         contact_json::text(contact_json::member(c, "color"))});
      }
    }
  }
  // The link table decides which categories a contact is in; the raw JSON only supplies their
  // names and colours.
  auto mapped = conn->get().prepare(db::Cached{"SELECT category_id FROM shared_contact_category_map WHERE contact_id = ?"});
  if (!mapped) co_return std::unexpected(sc_db_error(mapped.error()));
  mapped->bind(1, id);
  std::vector<std::int64_t> ids;
  while (true) {
    auto r = mapped->step();
    if (!r) co_return std::unexpected(sc_db_error(r.error()));
    if (!*r) break;
    ids.push_back(mapped->column_int(0));
  }
  // Keeps the order of the raw JSON. If it lists 3 and 9 and the table links 3 and 5, only 3 is
  // returned: 9 is not linked, and 5 has no entry to take a name from.
  for (auto& c : named)
    if (std::find(ids.begin(), ids.end(), c.id) != ids.end()) d.categories.push_back(std::move(c));
  co_return R(std::optional<models::SharedContactDetail>(std::move(d)));
}

asio::awaitable<Result<std::optional<models::SharedContactLite>>> find_by_email_case_insensitive(db::pool::PoolHandle pool,
                                                                                                std::string email) {
  using R = Result<std::optional<models::SharedContactLite>>;
  const std::string normalized = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(email));
  // Returning here keeps a blank input from matching a contact stored with an empty address, and
  // saves taking a connection.
  if (normalized.empty()) {
    logging::trace(kTarget, "[profile-photo][shared_contacts::find_by_email] empty input → None");
    co_return R(std::optional<models::SharedContactLite>{});
  }
  // Read once so that the quoting for the log, and the count on a miss, cost nothing when tracing
  // is off.
  const bool tracing = logging::enabled(logging::Level::trace, kTarget);
  if (tracing)
    logging::trace(kTarget, "[profile-photo][shared_contacts::find_by_email] input={}, normalized={}", sc_quoted(email),
                   sc_quoted(normalized));
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sc_db_error(conn.error()));
  // LOWER is applied to the stored side because addresses are saved as they arrived. LIMIT 1 has
  // no ordering, so callers cannot rely on which contact comes back when several share an address.
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT id, display_name, avatar_url FROM shared_contacts WHERE LOWER(primary_email) = ? AND deleted = 0 LIMIT 1"});
  if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
  stmt->bind(1, normalized);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(sc_db_error(row.error()));
  if (!*row) {
    // The diagnostic count scans the table: only when someone reads the trace.
    if (tracing) {
      (void)stmt->reset();
      // A failed count does not fail the lookup; it is logged as -1.
      auto active = db::query_int(conn->get(), db::Cached{"SELECT COUNT(*) FROM shared_contacts WHERE deleted = 0"});
      logging::trace(kTarget, "[shared_contacts::find_by_email] MISS normalized={} (shared_contacts active 총 {}행)",
                     sc_quoted(normalized), active && *active ? **active : -1);
    }
    co_return R(std::optional<models::SharedContactLite>{});
  }
  models::SharedContactLite lite{stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2)};
  if (tracing)
    logging::trace(kTarget, "[shared_contacts::find_by_email] HIT id={}, display_name={}, avatar_url={}", lite.id,
                   sc_debug_opt(lite.display_name), sc_debug_opt(lite.avatar_url));
  co_return R(std::optional<models::SharedContactLite>(std::move(lite)));
}

// Writes the single sync row, creating it on first use. The account and the time are replaced, but
// COALESCE keeps the stored counts when counts_json is none, so a caller without fresh counts does
// not erase the old ones.
asio::awaitable<Result<void>> write_sync(db::pool::PoolHandle pool, std::string account_id, std::string last_full_sync,
                                         std::optional<std::string> counts_json) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sc_db_error(conn.error()));
  auto done = db::execute(conn->get(),
                          "INSERT INTO shared_contact_sync (id, account_id, counts_json, last_full_sync) VALUES (1, ?, ?, "
                          "?) ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, counts_json = "
                          "COALESCE(excluded.counts_json, shared_contact_sync.counts_json), last_full_sync = "
                          "excluded.last_full_sync",
                          account_id, counts_json, last_full_sync);
  if (!done) co_return std::unexpected(sc_db_error(done.error()));
  co_return Result<void>{};
}

// Goes through write_sync, so now is stored as last_full_sync as well: saving counts also moves
// that time forward.
asio::awaitable<Result<void>> write_counts(db::pool::PoolHandle pool, std::string account_id,
                                           models::SharedContactCounts counts, std::string now) {
  auto done = co_await write_sync(pool, std::move(account_id), std::move(now), models::counts_text(counts));
  co_return done;
}

// Empties all four tables in one transaction, so a failure partway does not commit a partly
// cleared cache. With the sync row gone, read_bound_account returns an empty optional.
asio::awaitable<Result<void>> purge_all(db::pool::PoolHandle pool) {
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(sc_db_error(tx.error()));
  // The link table goes first because its rows name both contacts and categories; where foreign
  // keys are enforced, deleting those earlier could be refused.
  for (const char* sql : {"DELETE FROM shared_contact_category_map", "DELETE FROM shared_contacts",
                          "DELETE FROM shared_contact_categories", "DELETE FROM shared_contact_sync"}) {
    auto done = db::execute(tx->conn(), sql);
    if (!done) co_return std::unexpected(sc_db_error(done.error()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(sc_db_error(committed.error()));
  co_return Result<void>{};
}

// An empty optional means there is no sync row: nothing has bound the cache to an account yet, or
// it was purged.
asio::awaitable<Result<std::optional<std::string>>> read_bound_account(db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sc_db_error(conn.error()));
  auto stmt = conn->get().prepare(
      db::Cached{"SELECT account_id, counts_json, last_full_sync FROM shared_contact_sync WHERE id = 1"});
  if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(sc_db_error(row.error()));
  if (!*row) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(stmt->column_text(0));
}

// The two optional layers mean different things. An empty outer one says there is no sync row; a
// filled outer one with an empty inner one says the row exists but has no counts, the state
// insert_new_contacts_for_main leaves after creating it.
asio::awaitable<Result<std::optional<std::optional<std::string>>>> read_counts_json(db::pool::PoolHandle pool) {
  using R = Result<std::optional<std::optional<std::string>>>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sc_db_error(conn.error()));
  auto stmt = conn->get().prepare(db::Cached{"SELECT counts_json FROM shared_contact_sync WHERE id = 1"});
  if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(sc_db_error(row.error()));
  if (!*row) co_return R(std::optional<std::optional<std::string>>{});
  co_return R(std::optional<std::optional<std::string>>(stmt->column_optional_text(0)));
}

// Adds contacts only while main_account_id is still the main account and the cache is unbound or
// bound to it. The result false means a check failed and nothing was written; true means the
// transaction was committed, even if every contact was already present.
asio::awaitable<Result<bool>> insert_new_contacts_for_main(db::pool::PoolHandle pool, std::string main_account_id,
                                                           std::vector<models::SharedContactListItem> items,
                                                           std::vector<models::RawPair> raw_pairs, std::string now) {
  // An immediate transaction takes SQLite's write lock before the checks are read, so no other
  // connection can change the main account or the binding between the checks and the commit.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(sc_db_error(tx.error()));
  auto& conn = tx->conn();
  auto main = db::query_texts(conn, db::Cached{"SELECT id FROM accounts WHERE is_main = 1 LIMIT 1"});
  if (!main) co_return std::unexpected(sc_db_error(main.error()));
  if (main->empty() || main->front() != main_account_id) co_return false;
  auto bound = db::query_texts(conn, db::Cached{"SELECT account_id FROM shared_contact_sync WHERE id = 1"});
  if (!bound) co_return std::unexpected(sc_db_error(bound.error()));
  // No sync row passes the check, because an unbound cache may be claimed; the row is then created
  // below.
  if (!bound->empty() && bound->front() != main_account_id) co_return false;
  std::unordered_map<std::string, const std::string*> raw_by_id;
  // As in upsert_contacts, emplace keeps the first pair of an id and ignores later ones.
  for (const auto& [id, raw] : raw_pairs) raw_by_id.emplace(id, &raw);
  static const std::string kEmptyObject = "{}";
  {
    // Rows already cached keep their columns and raw JSON, so data from this path never replaces
    // what a sync has stored.
    auto stmt = conn.prepare(kInsertNewContact);
    if (!stmt) co_return std::unexpected(sc_db_error(stmt.error()));
    for (const auto& item : items) {
      auto it = raw_by_id.find(item.id);
      auto written = sc_write_item(*stmt, item, it == raw_by_id.end() ? kEmptyObject : *it->second);
      if (!written) co_return std::unexpected(sc_db_error(written.error()));
    }
  }
  // The first insert into an unbound cache claims it for this account. Counts stay NULL because
  // none are known here, and now becomes last_full_sync. It shares the transaction with the
  // contacts, so they are not committed without an owner.
  if (bound->empty()) {
    auto done = db::execute(conn,
                            "INSERT INTO shared_contact_sync (id, account_id, counts_json, last_full_sync) VALUES (1, ?, "
                            "NULL, ?)",
                            main_account_id, now);
    if (!done) co_return std::unexpected(sc_db_error(done.error()));
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(sc_db_error(committed.error()));
  co_return true;
}

}  // namespace brimlet::shared_contacts::storage
