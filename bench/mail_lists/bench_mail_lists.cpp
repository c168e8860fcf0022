// Seeds mailboxes of the given sizes once (cached in the folder given as first argument) and times each list
// scenario with the store's statements and with the literal reference statements on the same database; then the
// searches and lists of the program itself on a fresh install, against the same after a restart (fresh_install.h).
// Usage: bench_mail_lists <cache-folder> [size ...]   (sizes default to 100000 1000000)
// BENCH_FRESH_SIZES: the fresh-install sizes, comma-separated (default 10000,100000); BENCH_FRESH_SETTLE times the
// fresh run once the background body fetch has ended; BRIMLET_BENCH_LISTS_IMAP_PORT: its Dovecot's first port.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/search/counts.h"
#include "mail/search/rebuild.h"
#include "mail/search/segment_merge.h"
#include "mail/search/targets.h"
#include "mail/search/threads.h"
#include "mail/storage/common.h"
#include "mail/storage/conversation_display.h"
#include "mail/storage/list_scope.h"
#include "mail_lists/fresh_install.h"
#include "support/list_reference.h"
#include "support/run_sync.h"
#include "support/search_reference.h"
#include "support/seeded_mailbox.h"

using namespace brimlet;
namespace models = mail::models;
using brimlet::testing::run_sync;

namespace {

// Opens the cached mailbox in the folder, or builds it first when the marker is missing.
// Migrations run in both cases, so a mailbox cached by an earlier run is brought up to the current
// schema before it is timed. Any failing step throws, which ends the benchmark.
db::pool::PoolHandle open_or_seed(const std::filesystem::path& folder, std::size_t size) {
  // A mailbox counts as built only once its seeding has ended (a build cut short is thrown away and built again).
  const auto marker = folder / "seeded";
  const bool fresh = !std::filesystem::exists(marker);
  if (fresh) std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The key has to stay the same from run to run, because a cached folder is opened again with it.
  auto pool = db::pool::create_pool(folder, db::encryption::DbKey(std::string(64, 'b')));
  if (!pool) throw std::runtime_error(pool.error().text());
  // A large store misses the connections' default page cache at every index step of the seeding (each miss
  // decrypts a page again), and every one of the Gmail-like saves commits on its own: for building the benchmark's
  // mailbox each connection gets a larger cache and commits without waiting for the disk.
  {
    // Holding the connections until the block ends makes the pool hand out a different one each
    // time; if each were given back at once, the same one could be set up over and over. They must
    // be free again before the migrations ask for one. A negative cache_size counts KiB, so each
    // cache may grow to 512 MiB.
    std::vector<db::pool::PooledConnection> held;
    for (std::size_t i = 0; i < (*pool)->settings().max_connections; ++i) {
      auto conn = run_sync((*pool)->acquire());
      if (!conn) throw std::runtime_error(conn.error().text());
      (void)conn->get().exec("PRAGMA cache_size = -524288");
      // Only for a build: an interruption that damages the database also leaves the marker
      // unwritten, so the next run starts over. The setting belongs to the connection and is not
      // stored in the file.
      if (fresh) (void)conn->get().exec("PRAGMA synchronous = OFF");
      held.push_back(std::move(*conn));
    }
  }
  auto migrated = run_sync(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  if (fresh) {
    auto start = std::chrono::steady_clock::now();
    // A line per 20,000 messages saved: the rate so far, and the slowest batch of the stretch with the pages it read
    // and wrote to the log. A save that reads something growing shows as reads per batch climbing with the count.
    testing::SeedBatch worst;
    // The count at which the next line is due. With 50,000 messages, lines come at 20,000 and
    // 40,000, and the last at 50,000 because the size itself has been reached.
    std::size_t next_line = 20'000;
    auto on_batch = [&](const testing::SeedBatch& b) {
      if (b.seconds >= worst.seconds) worst = b;
      if (b.saved < next_line && b.saved < size) return;
      next_line += 20'000;
      auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Log pages are counted as 4096 bytes each, so 256 pages show as 1.0 MB. The rate is the
      // average since the start of the seeding, while the slowest batch covers only the stretch
      // since the last line.
      std::printf("seeding %zu: %.0f s, %.0f messages/s; slowest batch %.2f s, %lld pages read, %.1f MB of log\n",
                  b.saved, elapsed, static_cast<double>(b.saved) / elapsed, worst.seconds,
                  static_cast<long long>(worst.pages_read), static_cast<double>(worst.pages_written) * 4096 / 1048576);
      std::fflush(stdout);
      worst = {};
    };
    testing::seed_mailbox(*pool, {.messages = size, .seed = 19, .batch = 2000, .on_batch = on_batch});
    // Has to come after the seeding has returned: the marker's existence is what makes the next
    // run trust the folder. An exception before this point leaves no marker.
    std::ofstream(marker) << size << "\n";
    std::printf("seeded %zu messages in %.1f s\n", size,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return *pool;
}

// Median of repeated runs after one warm-up run; a body whose warm-up takes over 5 s counts that run alone (the
// literal statements take tens of seconds at 1M, and the other side has just read the same pages).
double median_ms(const std::function<void()>& body) {
  auto warm = std::chrono::steady_clock::now();
  body();  // both sides start from a warm page cache
  auto warm_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm).count();
  if (warm_ms > 5000) return warm_ms;
  std::vector<double> times;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // At least three runs, then more until 2 s have passed or 50 are done. A body of 10 ms reaches
  // 50 runs, one of 100 ms about 20, and one of 900 ms stops after its third.
  do {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A body whose warm-up stayed under the limit can still go over it here; that single run is
    // then the result.
    if (times.size() == 1 && times[0] > 5000) break;
  } while (times.size() < 3 || (times.size() < 50 && std::chrono::steady_clock::now() < until));
  std::sort(times.begin(), times.end());
  // The loop has run at least once, so there is an element to read. For an even count this is the
  // upper of the two middle values: index 25 of 50.
  return times[times.size() / 2];
}

// Two bodies that do the same job, one with the program's code and one with the reference
// statement. Many capture the connection or the pool by reference, so they have to be run before
// the pass over their mailbox size ends.
struct Scenario {
  std::string name;
  std::function<void()> ours, peer;
};

}  // namespace

// For each size, opens the mailbox, prints its figures, runs the optional merge and migration
// timings, then collects scenarios and times the picked ones. The fresh-install run follows once
// all sizes are done. Result lines are gathered along the way and printed together at the very
// end, so that progress output does not break them up.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cache-folder> [size ...]\n", argv[0]);
    return 2;
  }
  std::vector<std::size_t> sizes;
  // BENCH_ONLY picks the scenarios whose name holds one of its comma-separated texts.
  const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "";
  std::vector<std::string> picks;
  // Splits at the commas: "a,b" gives "a" from 0 to 1, then "b" from 2 to the end, where find's
  // npos is cut down to the length. The test for an empty text is needed since an unset variable
  // would otherwise add one empty pick.
  for (std::size_t at = 0; at <= only.size() && !only.empty();) {
    auto end = std::min(only.find(',', at), only.size());
    picks.push_back(only.substr(at, end - at));
    at = end + 1;
  }
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::vector<std::string> lines;
  // True when each pick names the fresh-install run, so that no large mailbox is opened or built
  // for nothing. all_of is true for an empty list, hence the first test: without picks everything
  // runs.
  const bool fresh_only = !picks.empty() && std::all_of(picks.begin(), picks.end(), [](const std::string& pick) {
    return pick.starts_with("fresh_install");
  });
  for (auto size : fresh_only ? std::vector<std::size_t>{} : sizes) {
    // Each size has a folder of its own below the cache folder, so the mailboxes are built and
    // kept independently.
    auto pool = open_or_seed(std::filesystem::path(argv[1]) / std::to_string(size), size);
    if (std::getenv("BENCH_SEED_ONLY")) continue;  // only build the cached mailbox
    // Held for the rest of this size's pass, because the scenarios below capture c by reference.
    auto conn = run_sync(pool->acquire());
    if (!conn) throw std::runtime_error(conn.error().text());
    auto& c = conn->get();
    {
      auto messages = db::query_int(c, "SELECT COUNT(*) FROM messages");
      auto bridges = db::query_int(c, "SELECT COUNT(*) FROM message_bridge");
      auto inbox = db::query_int(c, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'i-inbox'");
      // Each result has two layers: the outer one tells whether the query ran, the inner one
      // whether it gave a value. Both are tested before the value is read.
      if (messages && bridges && inbox && *messages && *bridges && *inbox)
        std::printf("mailbox_%zu: %lld messages, %lld folder rows, %lld in i-inbox\n", size,
                    static_cast<long long>(**messages), static_cast<long long>(**bridges),
                    static_cast<long long>(**inbox));
    }
    // The size of each index and table the list and search plans added: the pages its drop would free, rolled back.
    for (const char* index :
         {"idx_bridge_sort_from", "idx_bridge_sort_size", "idx_messages_search_order", "idx_bridge_flagged_sort",
          "idx_bridge_thread", "search_thread_keys"}) {
      (void)c.exec("BEGIN IMMEDIATE");
      // Dropping an index or table puts its pages on the free list, so the difference between the
      // two counts is its size: 2560 pages of 4096 bytes are 10.0 MB. The transaction keeps the
      // drop from lasting. When the drop fails, as for a name that does not exist, the counts are
      // equal and the size shows as 0.0 MB.
      auto before = db::query_int(c, "PRAGMA freelist_count");
      (void)c.exec(std::string(std::string_view(index).starts_with("idx_") ? "DROP INDEX " : "DROP TABLE ") + index);
      auto after = db::query_int(c, "PRAGMA freelist_count");
      auto page = db::query_int(c, "PRAGMA page_size");
      (void)c.exec("ROLLBACK");
      if (before && after && page && *before && *after && *page)
        std::printf("index %s_%zu: %.1f MB\n", index, size,
                    static_cast<double>((**after - **before) * **page) / (1024.0 * 1024.0));
    }
    // The search index's segments as the mailbox holds them; BENCH_MERGE first merges them into one, as an idle
    // store does, and reports what that cost (the bytes are what the process wrote to the disk meanwhile).
    {
      auto segments = mail::search::read_index_segments(c);
      if (segments)
        std::printf("search index_%zu: %lld segments, %lld leaf pages, largest %lld\n", size,
                    static_cast<long long>(segments->count), static_cast<long long>(segments->total_pages),
                    static_cast<long long>(segments->largest_pages));
      // Unlike the index sizes above, this is not rolled back: the merged index stays in the
      // cached mailbox, and a later run starts from it.
      if (std::getenv("BENCH_MERGE")) {
        // Reads the file as pairs of name and number. The whole name is compared, so the similar
        // cancelled_write_bytes line is not taken by mistake. Gives 0 when the line cannot be
        // read.
        auto written = []() -> long long {
          std::ifstream io("/proc/self/io");
          for (std::string key; io >> key;) {
            long long value = 0;
            io >> value;
            if (key == "write_bytes:") return value;
          }
          return 0;
        };
        const long long bytes_before = written();
        const auto start = std::chrono::steady_clock::now();
        auto steps = run_sync(mail::search::merge_index_down(pool));
        // Taken before the checkpoint, so the seconds cover the merge alone. The checkpoint then
        // moves the log's pages into the database file, and the bytes are read only after it so
        // that they include this second writing.
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!steps) throw std::runtime_error(steps.error().text());
        (void)c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        auto after = mail::search::read_index_segments(c);
        // -1 segments means that the index could not be read again after the merge.
        std::printf("search merge_%zu: %lld steps, %.1f s, %.1f MB written, %lld segments after\n", size,
                    static_cast<long long>(*steps), seconds,
                    static_cast<double>(written() - bytes_before) / (1024.0 * 1024.0),
                    after ? static_cast<long long>(after->count) : -1LL);
      }
    }
    // BENCH_MIGRATIONS times the list and search migrations on this mailbox, each in a transaction rolled back: what
    // the migration found in place is taken away first (untimed), then its statements run as an upgrade runs them
    // (the columns' ALTER TABLE aside, which rewrites nothing).
    if (std::getenv("BENCH_MIGRATIONS")) {
      // A migration's version and the statements that take its effects out of the current
      // database.
      struct Undo {
        std::int64_t version;
        std::vector<std::string> before;
      };
      // Triggers are dropped before the updates that clear their columns, or they could react to
      // the clearing itself. Indexes, tables and views go because the migration creates them
      // again. The columns stay and are only emptied.
      const Undo undos[] = {
          {17, {}},  // the rendering finds every row rendered already: its scan alone
          {18, {"DROP TRIGGER fts_backfill_mark_clear", "DROP TABLE fts_backfill_mark"}},
          {19, {"DROP TRIGGER bridge_sort_keys_ai", "DROP TRIGGER bridge_sort_keys_au", "DROP TRIGGER messages_sort_keys_au",
                "DROP INDEX idx_bridge_sort_from", "DROP INDEX idx_bridge_sort_size",
                "UPDATE message_bridge SET sort_from = NULL, sort_size = NULL"}},
          {20, {"DROP INDEX idx_messages_search_order"}},
          {23, {"DROP TRIGGER search_thread_keys_ai", "DROP TRIGGER search_thread_keys_ad",
                "DROP TRIGGER search_thread_keys_au", "DROP TRIGGER messages_search_thread_keys_au",
                "DROP TRIGGER bridge_search_thread_keys_ai", "DROP TRIGGER bridge_search_thread_keys_ad",
                "DROP TRIGGER bridge_search_thread_keys_au", "DROP TRIGGER folders_search_thread_keys_au",
                "DROP TABLE search_thread_keys", "DROP VIEW searched_folder_rows"}},
          {24, {"DROP INDEX idx_bridge_flagged_sort"}},
          {25, {"DROP TRIGGER bridge_thread_id_ai", "DROP TRIGGER bridge_thread_id_au", "DROP TRIGGER messages_thread_id_au",
                "DROP INDEX idx_bridge_thread", "UPDATE message_bridge SET thread_id = NULL"}},
      };
      // Every migration is measured from the same starting state, as each transaction is rolled
      // back before the next begins.
      for (const auto& undo : undos) {
        const auto& all = db::migrations::embedded_migrations();
        // A version that is not among the embedded migrations is skipped without a line.
        auto found = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.version == undo.version; });
        if (found == all.end()) continue;
        (void)c.exec("BEGIN IMMEDIATE");
        for (const auto& sql : undo.before)
          if (auto done = c.exec(sql); !done) throw std::runtime_error(sql + ": " + done.error().text());
        // Started after the undo statements, so only the migration's own work is timed.
        auto start = std::chrono::steady_clock::now();
        for (auto statement : db::migrations::split_sql_statements(found->sql)) {
          // The undo left the columns in place, and adding one that exists would fail.
          if (db::migrations::statement_head(statement).starts_with("ALTER TABLE")) continue;
          if (auto done = c.exec(std::string(statement)); !done) throw std::runtime_error(done.error().text());
        }
        // Read before the rollback, whose cost is no part of an upgrade. The time therefore holds
        // no commit either.
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)c.exec("ROLLBACK");
        std::printf("migration %04lld_%s_%zu: %.2f s\n", static_cast<long long>(undo.version), found->name, size,
                    seconds);
        std::fflush(stdout);
      }
    }
    // Finds the row that lies the given fraction down a folder, newest first, and returns its date
    // and id as a page cursor. With 1000 rows, 0.9 skips 900 and returns the 901st. A missing date
    // counts as empty text in both the order and the result, and the id decides between equal
    // dates, so the position is definite.
    auto at = [&](const std::string& folder, double fraction) {
      auto stmt = c.prepare(
          "SELECT COALESCE(date, ''), message_id FROM message_bridge WHERE folder_id = ? ORDER BY COALESCE(date, '') "
          "DESC, message_id DESC LIMIT 1 OFFSET (SELECT CAST(COUNT(*) * ? AS INTEGER) FROM message_bridge WHERE "
          "folder_id = ?)");
      stmt->bind_all(folder, fraction, folder);
      (void)stmt->step();
      return std::make_pair(stmt->column_text(0), stmt->column_text(1));
    };
    std::vector<Scenario> scenarios;
    // The request that the list scenarios start from: one folder, 50 rows a page, no cursor, sort
    // or filter.
    auto base = [](std::string folder) {
      models::ListMessagesRequest r;
      r.folder_id = std::move(folder);
      r.per_page = 50;
      return r;
    };
    // Adds a scenario that lists or counts one request, by message or by conversation. It is a
    // std::function and no plain lambda because BENCH_PLAN puts another body in its place. The
    // request is copied into both bodies, since the caller's may change or go away before they
    // run. Both sides build their statement inside the timed body, so that cost is part of each
    // figure.
    std::function<void(std::string, models::ListMessagesRequest, bool, bool)> list = [&](std::string name, models::ListMessagesRequest request, bool thread, bool count) {
      scenarios.push_back(
          {std::move(name),
           [&c, request, thread, count] {
             auto stmt = count ? mail::storage::list_scope_count_sql(c, request, thread)
                               : mail::storage::list_scope_rows_sql(c, request, thread, false);
             if (!stmt || !*stmt) throw std::runtime_error("no statement");
             // A page stops after its 50 rows, while a count is fetched without that limit.
             auto rows = (*stmt)->fetch_all_in(c, count ? -1 : request.per_page);
             if (!rows) throw std::runtime_error(rows.error());
           },
           [&c, request, thread, count] {
             auto stmt = testing::reference::list_scope_rows_sql(c, request, thread, count);
             if (!stmt || !*stmt) throw std::runtime_error("no statement");
             auto run = **stmt;
             // The reference counts by wrapping its list statement, while ours has a count
             // statement of its own.
             if (count) run.sql = "SELECT COUNT(*) FROM (" + run.sql + ")";
             auto rows = testing::reference::fetch(c, run, count ? -1 : request.per_page);
             if (!rows) throw std::runtime_error(rows.error());
           }});
    };
    // BENCH_PLAN prints the query plan of each list statement instead of timing.
    if (std::getenv("BENCH_PLAN"))
      list = [&](std::string name, models::ListMessagesRequest request, bool thread, bool count) {
        // In this mode no scenario is added for the lists; the plan is printed right away. The
        // scenarios that do not go through this function are still collected and timed below.
        auto stmt = count ? mail::storage::list_scope_count_sql(c, request, thread)
                          : mail::storage::list_scope_rows_sql(c, request, thread, false);
        auto plan = c.prepare("EXPLAIN QUERY PLAN " + (*stmt)->sql);
        // SQLite numbers its parameters from 1. A bind that is neither text nor integer is given
        // -1, since the plan is only printed and no result is used.
        int index = 1;
        for (const auto& b : (*stmt)->binds) {
          if (auto* t = std::get_if<mail::storage::list_query::Bind::Text>(&b.value)) plan->bind(index, t->value);
          else if (auto* i = std::get_if<mail::storage::list_query::Bind::Int>(&b.value)) plan->bind(index, i->value);
          else plan->bind(index, std::int64_t{-1});
          ++index;
        }
        std::printf("== %s\n", name.c_str());
        // The columns shown are the plan step's id, its parent's id and its description; the two
        // ids let a reader rebuild the nesting.
        while (*plan->step()) std::printf("  %lld %lld %s\n", static_cast<long long>(plan->column_int(0)),
                                           static_cast<long long>(plan->column_int(1)), plan->column_text(3).c_str());
      };

    if (std::getenv("BENCH_PLAN")) {
      // The statement that picks the conversations is put into a common table expression, and the
      // select for their messages reads from it. Their plan is thus shown for the combined
      // statement and not for each half.
      auto keys = mail::storage::list_scope_keys_sql(c, base("i-inbox"), true);
      auto plan = c.prepare("EXPLAIN QUERY PLAN WITH reps AS (SELECT r.account_id, r.thread_id, r.folder_id AS "
                            "rep_folder FROM (" + (*keys)->sql + ") r) " + mail::search::thread_targets_select(false));
      plan->bind(1, std::string("i-inbox"));
      plan->bind(2, std::int64_t{-1});
      std::printf("== conversation keys\n");
      while (*plan->step()) std::printf("  %s\n", plan->column_text(3).c_str());
    }
    list("folder_first_page", base("i-inbox"), false, false);
    // A cursor deep in the folder: with 100,000 rows it skips 90,000. Compared with the first
    // page, it shows whether a page gets slower the further down it lies.
    auto ninety = base("i-inbox");
    std::tie(ninety.before_date, ninety.before_message_id) = at("i-inbox", 0.9);
    list("folder_cursor_90", ninety, false, false);
    // These cursors are fixed values and are not looked up in the mailbox. In ascending order the
    // sender page goes on from the key "m" and the size page from "5000", with the message id
    // deciding between equal keys.
    for (auto key : {models::ListSortKey::from, models::ListSortKey::size}) {
      auto sorted = base("i-inbox");
      sorted.sort = models::ListSort{key, models::ListSortDirection::asc};
      sorted.before_sort_key = key == models::ListSortKey::from ? "m" : "5000";
      sorted.before_message_id = "8";
      list(key == models::ListSortKey::from ? "sort_sender_mid" : "sort_size_mid", sorted, false, false);
    }
    auto unified = base("inbox");
    unified.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
    // The position is the middle of i-inbox alone, though the list joins both accounts, so the
    // depth within the joined list is only roughly half.
    std::tie(unified.before_date, unified.before_message_id) = at("i-inbox", 0.5);
    list("unified_inbox_50", unified, false, false);
    auto unread = base("virtual:unread");
    unread.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
    list("virtual_unread", unread, false, false);
    auto flagged = base("virtual:flagged");
    flagged.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
    list("virtual_flagged", flagged, false, false);
    // From here the thread flag is set: a row stands for a conversation, not a message.
    list("conversations_page1", base("i-inbox"), true, false);
    auto half = base("i-inbox");
    std::tie(half.before_date, half.before_message_id) = at("i-inbox", 0.5);
    list("conversations_50", half, true, false);
    auto unread_threads = base("i-inbox");
    unread_threads.filters = std::vector<models::ListFilter>{models::ListFilter::unread};
    list("conversations_unread", unread_threads, true, false);
    // What the conversation list adds to each of those pages: first subjects and senders, one statement per page.
    for (auto& [name, request] : std::vector<std::pair<std::string, models::ListMessagesRequest>>{
             {"conversation_display_page1", base("i-inbox")},
             {"conversation_display_50", half},
             {"conversation_display_unread", unread_threads}}) {
      // Run once here, untimed, to learn which conversations the page shows. The timed bodies then
      // start from ready keys and measure the display lookup alone.
      auto stmt = mail::storage::list_scope_rows_sql(c, request, true, false);
      if (!stmt || !*stmt) throw std::runtime_error("no statement");
      auto rows = (*stmt)->fetch_all_in(c, request.per_page);
      if (!rows) throw std::runtime_error(rows.error());
      // Looks a column up by name, so the order in the select may change. The name has to be among
      // the statement's columns, as the index is used on the row unchecked.
      auto column = [&](const char* wanted) {
        return static_cast<std::size_t>(
            std::find(rows->columns.begin(), rows->columns.end(), wanted) - rows->columns.begin());
      };
      std::vector<mail::storage::ConversationKey> keys;
      std::vector<std::string> folders, threads;
      for (const auto& row : rows->rows) {
        keys.push_back({std::get<std::string>(row[column("folder_id")]), std::get<std::string>(row[column("thread_id")]),
                        std::get<std::string>(row[column("account_id")])});
        folders.push_back(keys.back().folder_id);
        threads.push_back(keys.back().thread_id);
      }
      // The literal statement takes ids in two IN lists, so each is cut down to distinct values:
      // 50 conversations of one folder leave one folder id and up to 50 thread ids. unique only
      // removes neighbours, hence the sort. Inside this loop the name list means the vector and
      // hides the function above.
      for (auto* list : {&folders, &threads}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
      scenarios.push_back(
          {name,
           [&c, keys] {
             auto shown = mail::storage::conversation_displays_in(c, keys);
             if (!shown) throw std::runtime_error(shown.error());
           },
           [&c, folders, threads] {
             // One placeholder per id, as the literal statement binds them.
             auto stmt = c.prepare(
                 "SELECT mb.folder_id, m.thread_id, m.account_id, m.subject, m.from_name, m.from_addr FROM messages m "
                 "CROSS JOIN message_bridge mb ON mb.message_id = m.id WHERE m.thread_id IN (" +
                 mail::storage::bind_placeholders(threads.size()) + ") AND mb.folder_id IN (" +
                 mail::storage::bind_placeholders(folders.size()) +
                 ") ORDER BY m.thread_id, COALESCE(m.date, ''), m.created_at, m.id");
             if (!stmt) throw std::runtime_error(stmt.error().text());
             // One running index over both lists, threads before folders, in the order in which
             // the statement names its placeholders.
             int index = 1;
             for (const auto& t : threads) stmt->bind(index++, t);
             for (const auto& f : folders) stmt->bind(index++, f);
             // The rows are stepped through and dropped: SQLite produces them as they are asked
             // for, so stopping early would leave part of the work out of the time.
             while (true) {
               auto row = stmt->step();
               if (!row) throw std::runtime_error(row.error().text());
               if (!*row) break;
             }
           }});
    }
    list("count_folder", base("i-inbox"), false, true);
    list("count_conversations", base("i-inbox"), true, true);
    // The flagged list again, now for a single account and only counted.
    auto flagged_one = base("virtual:flagged");
    flagged_one.account_id = "seed-gmail";
    list("count_virtual_flagged", flagged_one, false, true);

    // Conversation targets of a whole folder.
    scenarios.push_back({"conversation_targets_folder",
                         [&] {
                           auto t = run_sync(mail::search::resolve_list_targets(pool, base("i-inbox"), true, false));
                           if (!t) throw std::runtime_error(t.error().message);
                         },
                         [&] {
                           // The reference first builds the conversation list without a page
                           // limit, then wraps it in the statement that finds the targets.
                           auto stmt = testing::reference::list_scope_rows_sql(c, base("i-inbox"), true, true);
                           auto run = testing::reference::list_conversation_targets_sql(**stmt, false);
                           if (!testing::reference::fetch(c, run, -1)) throw std::runtime_error("targets");
                         }});

    // Searches over both accounts.
    auto search = [&](std::string query) {
      // Both accounts are named in account_ids, so the searches built here go across them.
      mail::search::SearchThreadRequest r;
      r.query = std::move(query);
      r.account_id = "seed-imap";
      r.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
      return r;
    };
    // Adds a scenario for the first 50 results of a search request. Each body keeps its own copy
    // of the request; ours goes through the pool, the reference runs on the connection held above.
    auto search_page = [&](std::string name, mail::search::SearchThreadRequest r) {
      scenarios.push_back({std::move(name),
                           [&pool, r] {
                             auto page = run_sync(mail::search::search_threads_with_server_matches(pool, r));
                             if (!page) throw std::runtime_error(page.error().message);
                           },
                           [&c, r] {
                             auto stmt = testing::reference::search_page_sql(r);
                             if (!testing::reference::fetch(c, *stmt, 50)) throw std::runtime_error("search");
                           }});
    };
    if (std::getenv("BENCH_PLAN")) {
      for (const char* q : {"corp.test", "회의"}) {
        auto stmt = *testing::reference::search_page_sql(search(q));
        auto plan = c.prepare("EXPLAIN QUERY PLAN " + stmt.sql);
        int index = 1;
        // Text binds are passed on as they are; any other is given 50, the page size that the
        // timed reference fetches.
        for (const auto& b : stmt.binds) {
          if (auto* t = std::get_if<std::string>(&b)) plan->bind(index, *t);
          else plan->bind(index, std::int64_t{50});
          ++index;
        }
        std::printf("== search %s\n", q);
        while (*plan->step()) std::printf("  %lld %lld %s\n", static_cast<long long>(plan->column_int(0)),
                                           static_cast<long long>(plan->column_int(1)), plan->column_text(3).c_str());
      }
    }
    // The request of the page after the first page of r.
    auto second_page = [&](mail::search::SearchThreadRequest r) {
      // Runs the first page once, untimed, while the scenarios are being collected. The cursor is
      // its last row: the date, and the account and thread ids joined by a \x01 character. When
      // the search fails or finds nothing, the request comes back unchanged and stands for the
      // first page.
      auto first = run_sync(mail::search::search_threads_with_server_matches(pool, r));
      if (first && !first->empty()) {
        r.before_date = first->back().date.value_or("");
        r.before_thread_id = first->back().account_id + '\x01' + first->back().thread_id;
      }
      return r;
    };
    search_page("search_common_term", search("corp.test"));
    search_page("search_address_term", search("minsu@kr.test"));
    search_page("search_page2", second_page(search("corp.test")));
    search_page("search_korean_2chars", search("회의"));
    // The same searches inside one folder.
    auto in_inbox = [&](std::string query) {
      mail::search::SearchThreadRequest r;
      r.query = std::move(query);
      r.account_id = "seed-imap";
      r.folder_id = "i-inbox";
      return r;
    };
    search_page("search_folder_common_term", in_inbox("corp.test"));
    search_page("search_folder_page2", second_page(in_inbox("corp.test")));
    search_page("search_folder_korean_2chars", in_inbox("회의"));
    scenarios.push_back({"search_count_common",
                         [&] {
                           auto n = run_sync(mail::search::count_search_threads(pool, search("corp.test")));
                           if (!n) throw std::runtime_error(n.error().message);
                         },
                         [&] {
                           auto stmt = testing::reference::search_count_sql(search("corp.test"));
                           if (!testing::reference::fetch(c, *stmt, -1)) throw std::runtime_error("count");
                         }});
    // Start-up backfill with nothing missing: ours after one pass has marked the index complete; the literal scan
    // reads every batch of ids until none comes back.
    scenarios.push_back({"backfill_nothing_missing",
                         [&] {
                           auto n = run_sync(mail::search::repair_missing_fts(pool));
                           if (!n) throw std::runtime_error(n.error());
                         },
                         [&] {
                           // An empty cursor sorts before every id, so the scan starts at the
                           // first message, and each batch goes on after the last id of the one
                           // before. With nothing missing, the first query already returns no row,
                           // but only after it has looked at all messages.
                           std::string cursor;
                           while (true) {
                             auto ids = db::query_texts(
                                 c,
                                 "SELECT m.id FROM messages m LEFT JOIN messages_fts_content c ON c.message_id = m.id "
                                 "WHERE m.id > ? AND (c.message_id IS NULL OR ((c.body_text IS NULL OR "
                                 "octet_length(c.body_text) = 0) AND EXISTS (SELECT 1 FROM message_bodies b WHERE "
                                 "b.message_id = m.id AND b.is_loaded = 1 AND octet_length(b.text) > 0))) ORDER BY "
                                 "m.id LIMIT 200",
                                 cursor);
                             if (!ids) throw std::runtime_error(ids.error().text());
                             if (ids->empty()) break;
                             cursor = ids->back();
                           }
                         }});
    // Has to run before the loop below, or the first timed repair would also do the work of
    // completing the index. It comes ahead of the searches as well, so they meet an index that has
    // been through the repair.
    if (auto first = run_sync(mail::search::repair_missing_fts(pool)); !first) throw std::runtime_error(first.error());

    for (const auto& s : scenarios) {
      // A pick matches anywhere in the name: "page2" runs both search_page2 and
      // search_folder_page2. A scenario left out here has still been built, including the untimed
      // queries that prepared its cursor.
      if (!only.empty() && !std::any_of(picks.begin(), picks.end(), [&](const std::string& pick) {
            return s.name.find(pick) != std::string::npos;
          }))
        continue;
      auto ours = median_ms(s.ours);
      // BENCH_OURS_ONLY leaves the literal statements out (tens of seconds each at 1M; their figures are known).
      auto peer = std::getenv("BENCH_OURS_ONLY") ? 0.0 : median_ms(s.peer);
      std::printf("%s_%zu: ours %.2f ms, reference %.2f ms (median)\n", s.name.c_str(), size, ours, peer);
      std::fflush(stdout);
      char line[256];
      // Turns milliseconds per run into runs per second, so a higher figure is better. The ratio
      // divides the times the other way round to say the same: 2 ms against 50 ms gives
      // ours=500.00, peer=20.00 and ratio=25.000, and anything above 1 means ours is faster.
      std::snprintf(line, sizeof line, "RESULT %s_%zu ours=%.2f peer=%.2f ratio=%.3f unit=queries/s", s.name.c_str(),
                    size, 1000.0 / ours, 1000.0 / peer, peer / ours);
      lines.emplace_back(line);
    }
  }
  // Runs without picks, or when a pick and the name agree from the start, whichever is longer.
  // "fresh" and "fresh_install_search" both match. The shorter "fresh" does not count as a
  // fresh-only pick above, so the cached mailboxes are opened as well.
  if (only.empty() || std::any_of(picks.begin(), picks.end(), [](const std::string& pick) {
        return std::string_view("fresh_install").starts_with(pick) || pick.starts_with("fresh_install");
      })) {
    std::vector<std::size_t> fresh_sizes;
    const std::string listed = std::getenv("BENCH_FRESH_SIZES") ? std::getenv("BENCH_FRESH_SIZES") : "10000,100000";
    // Splits like the picks above, but the loop stops as soon as the end is reached, so a comma at
    // the end adds no empty entry for stoul to refuse. "10000,100000" is cut at 5 and ends at 12.
    for (std::size_t at = 0; at < listed.size();) {
      auto end = std::min(listed.find(',', at), listed.size());
      fresh_sizes.push_back(std::stoul(listed.substr(at, end - at)));
      at = end + 1;
    }
    bench::run_fresh_install(fresh_sizes, lines);
  }
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
