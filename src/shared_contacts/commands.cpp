/*
 * Answers the address book's read commands by combining the service with the local cache. The
 * list, detail and counts commands first call ensure_main_and_sync, which empties the cache when
 * the main account has changed, and only then fetch. Fresh answers are written back, and detail
 * and counts fall back to the cache when the fetch fails, whereas the list reports the error. The
 * lookup by email reads the cache alone.
 */
#include "shared_contacts/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "config/rfc3339.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "shared_contacts/contact_json.h"
#include "shared_contacts/storage.h"

namespace brimlet::shared_contacts::commands {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::shared_contacts::commands";

error::IpcError no_main() { return error::IpcError::not_found("error.shared_contacts.no_main_account"); }

// Dumping the text as a JSON string adds the quotes and escapes quotes and control characters, so
// a logged value stays on one line.
std::string sc_cmd_quoted(std::string_view text) { return json(std::string(text)).dump(); }

// Runs detached after the list reply, so it takes its arguments by value and can only log a
// failure, having no caller to report to.
asio::awaitable<void> store_search_results(db::pool::PoolHandle pool, std::string main_account_id,
                                           std::vector<models::SharedContactListItem> items,
                                           std::vector<models::RawPair> raw_pairs) {
  auto written = co_await storage::insert_new_contacts_for_main(pool, std::move(main_account_id), std::move(items),
                                                                std::move(raw_pairs), config::rfc3339::now_utc());
  // There are three outcomes: an error, a false that means nothing was saved because the main
  // account had changed meanwhile, and a true that needs no log.
  if (!written) {
    logging::warn(kTarget, "[shared_contacts] 검색 결과 캐시 저장 실패(응답은 반환됨): {}", written.error().debug_text());
  } else if (!*written) {
    logging::info(kTarget, "[shared_contacts] main 계정이 바뀌어 검색 결과 캐시 저장을 건너뜀");
  }
}

}  // namespace

// Compares the current main account with the one the cache is bound to. Having no main account is
// a successful empty result, which each command interprets for itself, and the cache is then left
// alone.
asio::awaitable<Result<std::optional<models::MainContext>>> ensure_main_and_sync(SharedContactsDeps deps) {
  auto context = co_await client::resolve_main_context(deps.client.pool);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::move(*context);
  auto bound = co_await storage::read_bound_account(deps.client.pool);
  if (!bound) co_return std::unexpected(bound.error());
  // An unbound cache is not purged; list_shared_contacts binds it later through write_sync.
  if (!*bound || **bound == (*context)->account_id) co_return std::move(*context);
  // The purge has to succeed before the reset events go out, so listeners that read again do not
  // find the previous account's contacts. If it fails, no event is sent and the command ends with
  // the error.
  auto purged = co_await storage::purge_all(deps.client.pool);
  if (!purged) co_return std::unexpected(purged.error());
  (void)deps.app.emit_all("db:shared_contacts_reset", nullptr);
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
  logging::info(kTarget, "[shared_contacts] main account 교체 감지 → purge + reset emit");
  co_return std::move(*context);
}

// The id is the one the caller asked for, not one read from the answer, so the row lands under the
// same key that get_shared_contact reads back.
models::SharedContactListItem contact_cache_row(const json& value, std::string id) {
  models::SharedContactListItem row;
  row.id = std::move(id);
  const json* person = contact_json::member(value, "person");
  row.display_name = contact_json::text(person ? contact_json::member(*person, "display_name") : nullptr);
  row.primary_email = contact_json::first_entry_text(value, "emails", "email");
  row.primary_phone = contact_json::first_entry_text(value, "phones", "number");
  row.organization = client::organization_summary(value);
  const json* photo = contact_json::member(value, "photo");
  row.avatar_url = contact_json::text(photo ? contact_json::member(*photo, "url") : nullptr);
  row.favorite = contact_json::flag(value, "favorite");
  row.ai = contact_json::flag(value, "ai");
  row.recent = contact_json::flag(value, "recent");
  row.deleted = contact_json::flag(value, "deleted");
  return row;
}

// The next offset counts the items actually returned and is left out once it reaches the total.
// Offset 50 with 25 items of 100 gives next_offset 75; offset 75 with 25 items reaches 100 and
// gives none.
nlohmann::ordered_json page_json(const models::ListPage& page, std::int64_t offset) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : page.items) items.push_back(models::to_json(item));
  out["items"] = std::move(items);
  out["total"] = page.total;
  // An offset near the top of the range plus the page would wrap into a negative "next" page: no next page then.
  const auto count = static_cast<std::int64_t>(page.items.size());
  // Subtracting the count from the maximum cannot overflow, while adding it to the offset could,
  // so the comparison is made before the sum.
  if (offset <= std::numeric_limits<std::int64_t>::max() - count) {
    const std::int64_t next = offset + count;
    if (next < page.total) out["next_offset"] = next;
  }
  return out;
}

asio::awaitable<Result<nlohmann::ordered_json>> list_shared_contacts(SharedContactsDeps deps,
                                                                     models::SharedContactListParams params) {
  // This runs before the fetch so that rows of a former main account are gone before new ones are
  // stored.
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::unexpected(no_main());
  auto page = co_await client::fetch_list(deps.client, **context, params);
  if (!page) co_return std::unexpected(page.error());
  // Items of the favourites section are marked as favourites whatever their own flag says, and
  // this happens before they are cached and returned.
  if (params.section == models::SharedContactSection::my_favorites)
    for (auto& item : page->items) item.favorite = true;
  // A blank search counts as no search, matching list_query, which sends no search term for it;
  // the page is then cached as an ordinary list.
  const bool searching = params.search && !mime_parser::mail::trim_unicode_ws(*params.search).empty();
  if (!searching) {
    // An ordinary page is stored before the reply, and a failed write fails the command. The
    // contacts go first and the account binding second, so a failed upsert leaves the binding
    // unwritten.
    auto stored = co_await storage::upsert_contacts(deps.client.pool, page->items, page->category_pairs, page->raw_pairs);
    if (!stored) co_return std::unexpected(stored.error());
    auto bound = co_await storage::write_sync(deps.client.pool, (*context)->account_id, config::rfc3339::now_utc(),
                                              std::nullopt);
    if (!bound) co_return std::unexpected(bound.error());
  } else {
    // The task gets its own copies, since the page is still needed for the reply and the task may
    // outlive this coroutine. The reply does not wait for the write.
    rt::spawn_detached(store_search_results(deps.client.pool, (*context)->account_id, page->items, page->raw_pairs),
                       "shared contacts search results");
  }
  co_return page_json(*page, params.offset);
}

// Having no main account and a 404 both give an empty success here, unlike the list, which reports
// the missing account as an error.
asio::awaitable<Result<std::optional<models::SharedContactDetail>>> get_shared_contact(SharedContactsDeps deps,
                                                                                       std::string id, bool deleted) {
  using R = Result<std::optional<models::SharedContactDetail>>;
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return R(std::optional<models::SharedContactDetail>{});
  // The cached detail is read before the request because it serves twice: as the answer if the
  // fetch fails, and as the source of the favourite mark if the fetched contact lacks one.
  auto cached = co_await storage::read_contact_detail(deps.client.pool, id);
  if (!cached) co_return std::unexpected(cached.error());
  auto fetched = co_await client::fetch_contact(deps.client, **context, id, deleted);
  if (!fetched) {
    logging::warn(kTarget, "[shared_contacts] 상세 조회 실패 — 캐시로 폴백 (id={}, err={})", id, fetched.error().debug_text());
    // The fallback may itself be empty when the contact was never cached, so the caller then sees
    // none and the fetch error appears only in the log.
    co_return std::move(*cached);
  }
  if (!*fetched) co_return R(std::optional<models::SharedContactDetail>{});
  const json& value = **fetched;
  // The id is copied because it is still needed for the category pair, the raw pair and the final
  // read.
  models::SharedContactListItem row = contact_cache_row(value, id);
  // A detail without its favourite mark keeps the one the cache knows.
  if (const json* favorite = contact_json::member(value, "favorite"); !favorite || !favorite->is_boolean())
    row.favorite = *cached && (*cached)->favorite;
  std::vector<std::int64_t> category_ids = client::category_ids_of(value);
  // This only records which keys did arrive; the contact is stored either way. Keys are collected
  // from objects alone, since iterators over other JSON values have no key.
  if (!value.is_object() || !value.contains("categories")) {
    std::vector<std::string> keys;
    if (value.is_object())
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    logging::debug(kTarget, "[shared_contacts] 상세 응답에 categories 키 없음 (id={}, keys={})", id, json(keys).dump());
  }
  std::vector<models::SharedContactListItem> rows{row};
  std::vector<models::CategoryPair> category_pairs{{id, category_ids}};
  std::vector<models::RawPair> raw_pairs{{id, value.dump()}};
  auto stored = co_await storage::upsert_contacts(deps.client.pool, std::move(rows), std::move(category_pairs),
                                                  std::move(raw_pairs));
  if (!stored) co_return std::unexpected(stored.error());
  // The detail is read back from storage, so a fresh answer and a cached one reach the caller
  // through the same reader.
  auto again = co_await storage::read_contact_detail(deps.client.pool, id);
  co_return again;
}

// Fresh counts win, then the stored ones, then defaults if nothing was stored. A missing main
// account is an error, as in the list.
asio::awaitable<Result<models::SharedContactCounts>> get_shared_contact_counts(SharedContactsDeps deps) {
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::unexpected(no_main());
  auto counts = co_await client::fetch_counts(deps.client, **context);
  if (counts) {
    auto written = co_await storage::write_counts(deps.client.pool, (*context)->account_id, *counts, config::rfc3339::now_utc());
    // The counts are already in hand, so a failed cache write is logged and does not spoil the
    // answer.
    if (!written) logging::warn(kTarget, "[shared_contacts] write_counts 실패: {}", written.error().display());
    co_return *counts;
  }
  logging::warn(kTarget, "[shared_contacts] fetch_counts 실패 → 캐시 fallback: {}", counts.error().display());
  auto stored = co_await storage::read_counts_json(deps.client.pool);
  if (!stored) co_return std::unexpected(stored.error());
  // Two optionals are nested inside the result, and either being empty means there are no stored
  // counts. That is why the next step dereferences three times.
  if (!*stored || !**stored) co_return models::SharedContactCounts{};
  auto read = models::counts_from_text(***stored);
  // Stored text that cannot be read is reported as a database error, so it is not mistaken for
  // having no counts.
  if (!read) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", read.error()));
  co_return *read;
}

// Needs only the pool: it neither contacts the service nor checks the main account, so it finds
// just what earlier commands have cached. No match is an empty success.
asio::awaitable<Result<std::optional<models::SharedContactLite>>> shared_contacts_find_by_email_cmd(
    db::pool::PoolHandle pool, std::string email) {
  logging::trace(kTarget, "[profile-photo][IPC shared_contacts_find_by_email] email={}", sc_cmd_quoted(email));
  auto found = co_await storage::find_by_email_case_insensitive(pool, email);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    logging::trace(kTarget, "[profile-photo][IPC shared_contacts_find_by_email] → None");
  } else {
    logging::trace(kTarget, "[profile-photo][IPC shared_contacts_find_by_email] → Some(id={}, avatar_url={})", (*found)->id,
                   (*found)->avatar_url ? "Some(" + sc_cmd_quoted(*(*found)->avatar_url) + ")" : std::string("None"));
  }
  co_return std::move(*found);
}

}  // namespace brimlet::shared_contacts::commands
