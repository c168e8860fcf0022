// bench_recipients <folder>: one account of 1,000,000 learned addresses (1,000 of them written to), built once in
// the folder by the received feed's own batches and reused by later runs. Each figure the median of its rounds.
// - suggest_feed_items_per_s: 1,000,000 addresses recorded 500 per batch, as the received feed records them,
//   against bare prepared upserts of the same rows in one transaction (built once, so only on the first run);
// - recent_empty_1m: the empty field's list against the same statement prepared afresh per keystroke;
// - recent_typed_common_1m / recent_typed_rare_1m: a typed text found on many rows / on five rows, the same way;
// - search_contacts_<case>: the pickers' search over 100,000 contacts (built once beside the suggestions)
//   against the plain reading it replaces: every search row read, lowered and matched, then the same join; the
//   contacts imported from vCards by the import's own code, as the program stores them;
// - contacts_find_by_email: the lookup by address against its statement prepared afresh;
// - resolve_recipient_names_50: fifty addresses named by the local directories against their statements;
// - contact_history_page_1m: a contact's first page of mail among 1,000,000 messages against the text test.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "account/ids.h"
#include "contacts/name_resolve.h"
#include "contacts/search.h"
#include "contacts/storage.h"
#include "contacts/suggest.h"
#include "contacts/vcard/vcard.h"
#include "contacts/vcf_import/import_db.h"
#include "contacts/vcf_import/prepare.h"
#include "mime_parser/mail/text_util.h"
#include "db/sqlite.h"
#include "mail/contact_history/contact_history.h"
#include "support/own_store.h"

namespace {

using namespace brimlet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <typename T>
T run_task(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `task` to its end with the time it took, measured inside the runtime it runs on: a runtime set up for each
// call is the bench's cost, not the program's, whose commands run on one that is already up.
template <typename T>
std::pair<T, double> timed_task(asio::awaitable<T> task) {
  auto timed = [](asio::awaitable<T> inner) -> asio::awaitable<std::pair<T, double>> {
    const auto start = Clock::now();
    auto value = co_await std::move(inner);
    const double took = since_ms(start);
    co_return std::pair<T, double>{std::move(value), took};
  };
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, timed(std::move(task)), asio::use_future);
  ctx.run();
  return future.get();
}
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
void print_result(const char* what, double ours, double peer, const char* unit) {
  std::printf("RESULT %s ours=%.1f peer=%.1f ratio=%.3f unit=%s\n", what, ours, peer, ours / peer, unit);
}
// A case's medians with what each side found (`found`: "rows", "named", ...), then its RESULT line in q/s.
void report_case(const char* name, const std::vector<double>& ours, std::size_t ours_found, const std::vector<double>& peer,
                 std::size_t peer_found, const char* found) {
  const double ours_ms = median_of(ours), peer_ms = median_of(peer);
  std::printf("%s: median %.3f ms (%zu %s), peer %.3f ms (%zu %s)\n", name, ours_ms, ours_found, found, peer_ms,
              peer_found, found);
  print_result(name, 1000.0 / ours_ms, 1000.0 / peer_ms, "q/s");
}
// Steps a statement to its end; the rows it gave.
std::size_t count_rows(db::Statement& stmt) {
  std::size_t rows = 0;
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) return rows;
    ++rows;
  }
}

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kBatch = 500;

// Row i: a name on a third of the rows ("Kim <i>"), "quokka" in five addresses, the first 1,000 sent to.
contacts::suggest::RecipientItem recipient_row(std::size_t i) {
  contacts::suggest::RecipientItem item;
  item.email = (i % 200'000 == 7 ? "quokka" : "person") + std::to_string(i) + "@d" + std::to_string(i % 100) + ".test";
  if (i % 3 == 0) item.name = "Kim " + std::to_string(i);
  const auto minutes = static_cast<int>(i % 500'000);
  char at[32];
  std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:00+00:00", 1 + minutes / 43'200 % 12, 1 + minutes / 1440 % 28,
                minutes / 60 % 24, minutes % 60);
  item.at = at;
  return item;
}

double feed_rate(db::pool::PoolHandle pool) {
  const auto start = Clock::now();
  for (std::size_t from = 0; from < kRows; from += kBatch) {
    std::vector<contacts::suggest::RecipientItem> items;
    for (std::size_t i = from; i < from + kBatch; ++i) items.push_back(recipient_row(i));
    const bool sent = from < 1000;
    auto done = run_task(contacts::suggest::upsert_recipients_batch(pool, "acc", std::move(items), sent ? "sent" : "received"));
    if (!done) throw std::runtime_error(done.error());
  }
  return kRows / (since_ms(start) / 1000.0);
}

// The rows' keys are random UUIDs on both sides, as every inserted row's is: keys in order would let the bare
// side append to its key index while the feed writes all over it.
double bare_upsert_rate(db::pool::PoolHandle pool) {
  auto conn = run_task(pool->acquire());
  const auto start = Clock::now();
  (void)conn->get().exec("BEGIN");
  for (std::size_t i = 0; i < kRows; ++i) {
    const auto item = recipient_row(i);
    (void)db::execute(conn->get(),
                      db::Cached{"INSERT INTO suggest_contacts (id, account_id, email, display_name, source, last_used_at, "
                                 "created_at) VALUES (?1, 'acc', ?2, ?3, 'received', ?4, ?4) ON CONFLICT(account_id, email) "
                                 "DO UPDATE SET send_count = send_count + 1, last_used_at = MAX(last_used_at, excluded.last_used_at)"},
                      account::new_uuid_v4(), item.email, item.name, item.at);
  }
  (void)conn->get().exec("COMMIT");
  return kRows / (since_ms(start) / 1000.0);
}

void add_account(db::pool::PoolHandle pool) {
  auto conn = run_task(pool->acquire());
  (void)conn->get().exec("INSERT OR IGNORE INTO accounts (id, email, display_name, provider, created_at, updated_at) "
                         "VALUES ('acc', 'me@d0.test', 'Me', 'imap', 't', 't')");
}

// Ours through the program's read; the peer the same statement prepared for each keystroke.
const char* only_case = nullptr;  // the optional second argument: run only the cases whose names begin so
bool case_wanted(const char* name) { return only_case == nullptr || std::string_view(name).starts_with(only_case); }

void time_case(db::pool::PoolHandle pool, const char* name, const std::string& query, const char* sql) {
  if (!case_wanted(name)) return;
  constexpr int kRounds = 31;
  std::vector<double> ours, peer;
  std::size_t ours_rows = 0, peer_rows = 0;
  const std::string pattern = contacts::suggest::like_pattern(query);
  for (int round = 0; round < kRounds; ++round) {
    auto [found, took] = timed_task(contacts::suggest::search_recent_recipients(pool, "acc", query, 20));
    ours.push_back(took);
    if (found) ours_rows = found->size();
    auto conn = run_task(pool->acquire());
    auto start = Clock::now();
    auto stmt = conn->get().prepare(std::string_view(sql));
    stmt->bind(1, std::string("acc"));
    stmt->bind(2, std::int64_t{20});
    if (!query.empty()) stmt->bind(3, pattern);
    peer_rows = count_rows(*stmt);
    peer.push_back(since_ms(start));
  }
  report_case(name, ours, ours_rows, peer, peer_rows, "rows");
}

// Contact i: a Latin or a Hangul name, one address, a phone on every other one.
std::string contact_name(std::size_t i) {
  static const char* families[] = {"Kim", "Lee", "Park", "Choi", "Jung", "Kang", "Cho", "Yoon", "Jang", "Lim"};
  static const char* givens[] = {"Sora", "Minjun", "Jiwoo", "Anderson", "Hana", "Taeyang", "Yuna"};
  static const char* hangul_families[] = {"김", "이", "박", "최", "정", "강", "조", "윤", "장", "임"};
  static const char* hangul_givens[] = {"지민", "서연", "민준", "하은", "도윤"};
  if (i % 2 == 0) return std::string(families[i % 10]) + " " + givens[i % 7] + " " + std::to_string(i);
  return std::string(hangul_families[i % 10]) + hangul_givens[i % 5];
}

// The contacts arrive as the program stores them: vCards read and imported into the book by the import's own
// code, which writes the rows, their data rows, the search rows and the sort keys.
void add_contacts(db::pool::PoolHandle pool) {
  namespace f = contacts::fields;
  {
    auto conn = run_task(pool->acquire());
    auto done = conn->get().exec("INSERT OR IGNORE INTO address_books (id, account_id, name, url, created_at, updated_at) "
                                 "VALUES ('book', 'acc', 'Contacts', '/dav/acc/book/', 't', 't')");
    if (!done) throw std::runtime_error(done.error().text());
  }
  constexpr std::size_t kContacts = 100'000, kChunk = 10'000;
  for (std::size_t from = 0; from < kContacts; from += kChunk) {
    std::string text;
    for (std::size_t i = from; i < from + kChunk; ++i) {
      std::vector<f::ContactFieldInput> fields{f::Email{"work", {}, "user" + std::to_string(i) + "@d" + std::to_string(i % 50) + ".test"}};
      if (i % 2 == 1) fields.push_back(f::Phone{"mobile", {}, "+82 10-" + std::to_string(1000 + i % 9000) + "-" + std::to_string(i)});
      text += contacts::vcard::to_vcard("u" + std::to_string(i), contact_name(i), fields, std::nullopt, std::nullopt);
    }
    auto prepared = run_task(contacts::vcf_import::prepare_vcards(std::move(text)));
    auto imported = run_task(contacts::vcf_import::import_vcards_into_db(pool, "acc", "book", "https://dav.example",
                                                                        "/dav/acc/book/", std::move(prepared)));
    if (imported.counts.succeeded != kChunk) throw std::runtime_error("the import stored only part of a chunk");
  }
}

// The plain reading: every row of the search table lowered and matched on each call, then the join, driven by
// the hits as ours is (the join as written lets the planner read the hit list once per contact: seconds for a
// common text on both sides, which would hide what the reading costs).
std::size_t literal_search(db::pool::PoolHandle pool, const std::string& query, std::int64_t limit) {
  const std::string q = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(query));
  const std::string w = " " + q;
  auto conn = run_task(pool->acquire());
  auto hits = nlohmann::json::array();
  auto rows = conn->get().prepare("SELECT raw_contact_id, name, email FROM contacts_fts");
  for (;;) {
    auto row = rows->step();
    if (!row || !*row) break;
    const auto id = rows->column_optional_text(0);
    if (!id) continue;
    const auto name = rows->column_optional_text(1);
    const auto email = rows->column_optional_text(2);
    const std::string n = name ? " " + mime_parser::mail::unicode_lower(*name) : std::string();
    const std::string e = email ? " " + mime_parser::mail::unicode_lower(*email) : std::string();
    if (n.find(q) == std::string::npos && e.find(q) == std::string::npos) continue;
    hits.push_back(nlohmann::json::array({*id, n.find(w) != std::string::npos || e.find(w) != std::string::npos ? 0 : 1}));
  }
  if (hits.empty()) return 0;
  auto stmt = conn->get().prepare(
      "WITH hits AS (SELECT json_extract(value, '$[0]') AS raw_contact_id, json_extract(value, '$[1]') AS rank "
      "FROM json_each(?1)) SELECT rc.id, rc.account_id, rc.display_name, rc.display_name_alt, rc.picture_url, "
      "rc.sort_key, rc.has_phone, rc.has_email, rc.starred, rc.categories, "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND d.mime_type = 'email' LIMIT 1), "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND d.mime_type = 'phone' LIMIT 1), "
      "(SELECT d.data1 FROM raw_contacts_data d WHERE d.raw_contact_id = rc.id AND d.mime_type = 'organization' LIMIT 1), "
      "EXISTS(SELECT 1 FROM contact_photos p WHERE p.raw_contact_id = rc.id) "
      "FROM hits CROSS JOIN raw_contacts rc ON rc.id = hits.raw_contact_id "
      "JOIN address_books ab ON ab.id = rc.address_book_id AND ab.is_sync = 1 "
      "WHERE rc.deleted = 0 AND rc.has_email = 1 "
      "ORDER BY hits.rank, COALESCE(rc.sort_key, rc.display_name) COLLATE NOCASE ASC LIMIT ?2");
  const std::string text = hits.dump();
  stmt->bind(1, text);
  stmt->bind(2, limit);
  return count_rows(*stmt);
}

void time_search(db::pool::PoolHandle pool, const char* name, const std::string& query) {
  if (!case_wanted(name)) return;
  constexpr int kRounds = 7;
  std::vector<double> ours, peer;
  std::size_t ours_rows = 0, peer_rows = 0;
  (void)run_task(contacts::search::search_contacts_all_accounts(pool, query, 20));  // the first call loads the rows
  for (int round = 0; round < kRounds; ++round) {
    auto [found, took] = timed_task(contacts::search::search_contacts_all_accounts(pool, query, 20));
    ours.push_back(took);
    if (found) ours_rows = found->size();
    auto start = Clock::now();
    peer_rows = literal_search(pool, query, 20);
    peer.push_back(since_ms(start));
  }
  report_case(name, ours, ours_rows, peer, peer_rows, "rows");
}

// The company directory is never asked: every address of the case is named locally.
class NoCompanyDirectory final : public contacts::name_resolve::CompanyRecipientLookup {
 public:
  asio::awaitable<std::expected<std::vector<contacts::company_recipients::CompanyRecipient>, error::IpcError>> lookup(
      db::pool::PoolHandle, std::string, std::string) override {
    co_return std::vector<contacts::company_recipients::CompanyRecipient>{};
  }
};

// The statement of the personal contacts' lookup by address, as its Part writes it.
constexpr const char* kFindByEmailSql =
    "SELECT r.id, r.display_name, r.picture_url, p.bytes, p.mime_type FROM raw_contacts_data d "
    "JOIN raw_contacts r ON r.id = d.raw_contact_id AND r.deleted = 0 "
    "JOIN address_books b ON b.id = r.address_book_id AND b.is_sync = 1 "
    "LEFT JOIN contact_photos p ON p.raw_contact_id = r.id WHERE d.mime_type = 'email' AND LOWER(d.data1) = ?1 "
    "ORDER BY CASE WHEN r.account_id = ?2 THEN 0 ELSE 1 END, r.starred DESC, r.updated_at DESC LIMIT 1";
constexpr const char* kSuggestionNameSql =
    "SELECT display_name FROM suggest_contacts WHERE account_id = ?1 AND LOWER(email) = LOWER(?2) LIMIT 1";

// Steps a statement prepared afresh to its first row; whether there was one.
bool literal_first_row(db::Connection& conn, const char* sql, const std::string& first, const std::string& second) {
  auto stmt = conn.prepare(std::string_view(sql));
  if (!stmt) throw std::runtime_error(stmt.error().text());
  stmt->bind(1, first);
  stmt->bind(2, second);
  auto row = stmt->step();
  return row && *row;
}

// contacts_find_by_email_cmd's lookup of one contact's address in mixed case.
void time_find_by_email(db::pool::PoolHandle pool) {
  if (!case_wanted("contacts_find_by_email")) return;
  constexpr int kRounds = 31;
  std::vector<double> ours, peer;
  std::size_t ours_found = 0, peer_found = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t i = 2 * static_cast<std::size_t>(round) * 1597 % 100'000;
    const std::string address = "User" + std::to_string(i) + "@D" + std::to_string(i % 50) + ".test";
    // Each round asks for another address, whose pages the first side reads from disk: the sides take turns at
    // going first.
    auto time_ours = [&] {
      auto [found, took] = timed_task(contacts::storage::find_by_email_case_insensitive(pool, address, std::string("acc")));
      ours.push_back(took);
      if (found && *found) ++ours_found;
    };
    auto time_peer = [&] {
      auto conn = run_task(pool->acquire());
      auto start = Clock::now();
      if (literal_first_row(conn->get(), kFindByEmailSql, mime_parser::mail::unicode_lower(address), "acc")) ++peer_found;
      peer.push_back(since_ms(start));
    };
    if (round % 2 == 0) {
      time_ours();
      time_peer();
    } else {
      time_peer();
      time_ours();
    }
  }
  report_case("contacts_find_by_email", ours, ours_found, peer, peer_found, "found");
}

// resolve_recipient_names of 50 addresses: 25 of contacts, 25 only learned from mail, so each walks the local
// directories to the last. The peer asks the same two stores with their Parts' statements prepared afresh (the
// organisation chart and the shared book are empty here; ours still asks them).
void time_resolve_names(db::pool::PoolHandle pool) {
  if (!case_wanted("resolve_recipient_names_50")) return;
  constexpr int kRounds = 5;
  std::vector<double> ours, peer;
  std::size_t ours_named = 0, peer_named = 0;
  NoCompanyDirectory directory;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> addresses;
    for (std::size_t k = 0; k < 25; ++k) {
      const std::size_t c = (k * 3989 + static_cast<std::size_t>(round) * 7) % 100'000;
      addresses.push_back("user" + std::to_string(c) + "@d" + std::to_string(c % 50) + ".test");
      const std::size_t r = (k * 39'989 + static_cast<std::size_t>(round) * 11) % 333'333 * 3;  // a row with a name
      addresses.push_back("person" + std::to_string(r) + "@d" + std::to_string(r % 100) + ".test");
    }
    auto [named, took] = timed_task(contacts::name_resolve::resolve_display_names(directory, pool, "acc", addresses));
    ours.push_back(took);
    ours_named = named.size();
    auto conn = run_task(pool->acquire());
    auto start = Clock::now();
    peer_named = 0;
    for (const auto& address : addresses) {
      if (literal_first_row(conn->get(), kFindByEmailSql, mime_parser::mail::unicode_lower(address), "acc") ||
          literal_first_row(conn->get(), kSuggestionNameSql, "acc", address)) {
        ++peer_named;
      }
    }
    peer.push_back(since_ms(start));
  }
  report_case("resolve_recipient_names_50", ours, ours_named, peer, peer_named, "named");
}

// 1,000,000 messages between the account and 5,000 correspondents, of which 300 with the contact of the history
// case (target@x.test), every one in the inbox; written by plain statements, so the tables' own triggers keep
// the address table as the mail store's writes do.
void add_messages(db::pool::PoolHandle pool) {
  auto conn = run_task(pool->acquire());
  const char* sql[] = {
      "INSERT OR IGNORE INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) "
      "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', 't', 't')",
      "BEGIN",
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
      "INSERT INTO messages (id, account_id, thread_id, subject, date, from_addr, to_addr, created_at, updated_at) "
      "SELECT 'msg' || i, 'acc', 'th' || i, 'Subject ' || i, printf('2026-%02d-%02dT%02d:%02d:00Z', 1 + i % 12, "
      "1 + i % 28, i % 24, i % 60), "
      "json_array(json_object('email', CASE WHEN i % 3333 = 0 THEN 'target@x.test' ELSE 'friend' || (i % 5000) || "
      "'@x.test' END, 'name', 'Friend')), json_array(json_object('email', 'me@d0.test')), 't', 't' FROM n",
      "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'inbox', rowid FROM messages",
      "COMMIT",
  };
  for (const char* s : sql) {
    auto done = conn->get().exec(s);
    if (!done) throw std::runtime_error(done.error().text());
  }
}

// list_contact_messages' first page of the contact's 300 messages against its Part's statement (the same page
// by the address test over every message).
void time_history(db::pool::PoolHandle pool) {
  if (!case_wanted("contact_history_page_1m")) return;
  constexpr int kRounds = 7;
  std::vector<double> ours, peer;
  std::size_t ours_rows = 0, peer_rows = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [page, took] = timed_task(mail::contact_history::list_contact_messages(pool, {{"target@x.test"}, 200, {}, {}}));
    ours.push_back(took);
    if (!page) throw std::runtime_error(page.error().text());
    ours_rows = page->size();
    auto start = Clock::now();
    auto mine = run_task(mail::contact_history::collect_my_addresses(pool));
    if (!mine) throw std::runtime_error(mine.error().text());
    const auto scope = mail::contact_history::scope_clause({"target@x.test"}, *mine);
    auto conn = run_task(pool->acquire());
    auto stmt = conn->get().prepare("SELECT m.id, m.subject, m.from_addr, m.to_addr, m.date FROM messages m WHERE " +
                                    scope.sql + " ORDER BY COALESCE(m.date, '') DESC, m.id DESC LIMIT 200");
    if (!stmt) throw std::runtime_error(stmt.error().text());
    int at = 1;
    for (const auto& v : scope.values) stmt->bind(at++, v);
    peer_rows = count_rows(*stmt);
    peer.push_back(since_ms(start));
  }
  report_case("contact_history_page_1m", ours, ours_rows, peer, peer_rows, "rows");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_recipients <folder> [case name prefix]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path root = argv[1];
  if (argc > 2) only_case = argv[2];
  const bool built = fs::exists(root / "ours" / "built");
  auto ours = bench::fresh_store(root / "ours", 'r');
  if (!built) {
    add_account(ours);
    const double ours_rate = feed_rate(ours);
    auto peer = bench::fresh_store(root / "peer", 's');
    add_account(peer);
    const double peer_rate = bare_upsert_rate(peer);
    print_result("suggest_feed_items_per_s", ours_rate, peer_rate, "items/s");
    std::FILE* mark = std::fopen((root / "ours" / "built").c_str(), "w");
    if (mark) std::fclose(mark);
  }
  if (!fs::exists(root / "ours" / "contacts_imported")) {
    const auto start = Clock::now();
    add_contacts(ours);
    std::printf("100,000 contacts written in %.0f ms\n", since_ms(start));
    std::FILE* mark = std::fopen((root / "ours" / "contacts_imported").c_str(), "w");
    if (mark) std::fclose(mark);
  }
  if (!fs::exists(root / "ours" / "messages")) {
    const auto start = Clock::now();
    add_messages(ours);
    std::printf("1,000,000 messages written in %.0f ms\n", since_ms(start));
    std::FILE* mark = std::fopen((root / "ours" / "messages").c_str(), "w");
    if (mark) std::fclose(mark);
  }
  {
    const auto start = Clock::now();
    (void)run_task(contacts::search::search_contacts_all_accounts(ours, "x", 1));
    std::printf("search rows loaded in %.1f ms\n", since_ms(start));
  }
  time_case(ours, "recent_empty_1m", "", contacts::suggest::kRecentSentSql);
  time_case(ours, "recent_typed_common_1m", "kim", contacts::suggest::kRecentTypedSql);
  time_case(ours, "recent_typed_rare_1m", "quokka", contacts::suggest::kRecentTypedSql);
  // Rare texts first: a common one spends its time in the join of its hits to the contacts, which both sides run.
  time_search(ours, "search_contacts_rare", "user4242@");
  time_search(ours, "search_contacts_5_latin", "derso");
  time_search(ours, "search_contacts_3_hangul", "강지민");
  time_search(ours, "search_contacts_2_hangul", "지민");
  time_search(ours, "search_contacts_3_latin", "kim");
  time_search(ours, "search_contacts_2_latin", "ra");
  time_find_by_email(ours);
  time_resolve_names(ours);
  time_history(ours);
  return 0;
}
