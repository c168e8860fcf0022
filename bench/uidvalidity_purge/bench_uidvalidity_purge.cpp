// The UIDVALIDITY reset of the folder pass on a folder of 100,000 synced messages (a tenth of them also in a
// second folder, so they survive): the memberships are deleted, the orphaned messages with their search rows go,
// all in one write transaction. Saves the messages with the store's batch save first, then times the reset.
// Argument: the number of messages (100,000 by default).
#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/storage/bridges.h"
#include "mail/storage/folders.h"
#include "mail/storage/fts_rows.h"
#include "mail/storage/save.h"
#include "sync/imap_provider/folder_sync.h"

namespace {

using namespace brimlet;

// Drives one coroutine to its end on the calling thread, with an io_context made for this call
// alone. An exception thrown inside the task is stored in the future and comes out of get(), so it
// reaches the caller like one from an ordinary call.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return f.get();
}

db::pool::PoolHandle fresh_db(const std::filesystem::path& dir) {
  // Wipes whatever the directory held, so callers must pass one that belongs to the benchmark
  // alone.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'b')));
  if (!pool) throw std::runtime_error(pool.error().text());
  // The migrations have to come before the inserts below, which need the accounts and folders
  // tables.
  if (auto r = run(db::migrations::run_migrations(*pool)); !r) throw std::runtime_error(r.error().text());
  auto conn = run((*pool)->acquire());
  // The inbox starts with uid_validity 1, so the 2 that main passes to the reset is a real change.
  auto done = conn->get().exec(
      "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@example.org', 'A', "
      "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, updated_at) VALUES "
      "('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', 1, 'now', 'now');"
      "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
      "('other', 'acc', 'Other', 'Other', 'now', 'now')");
  if (!done) throw std::runtime_error(done.error().text());
  return *pool;
}

void seed(const db::pool::PoolHandle& pool, std::size_t count) {
  constexpr std::size_t kBatch = 1000;
  // One write transaction per batch: a count of 2500 gives batches of 1000, 1000 and 500, the last
  // cut short by std::min.
  for (std::size_t at = 0; at < count; at += kBatch) {
    std::vector<mail::storage::SyncedMessageHeader> headers;
    for (std::size_t i = at; i < std::min(count, at + kBatch); ++i) {
      mail::storage::SyncedMessageHeader h;
      h.account_id = "acc";
      // Indexes 0, 10, 20 and so on go to "other". With the default count that is 10,000 messages
      // there and 90,000 in the inbox.
      h.folder_id = i % 10 == 0 ? "other" : "inbox";
      h.uid = static_cast<std::int64_t>(i + 1);
      h.message_id = fmt::format("<m{}@example.org>", i);
      h.subject = fmt::format("Message {} about the quarterly budget", i);
      h.from_addr = R"([{"name":"Sender","email":"s@example.org"}])";
      h.date = "2026-12-01T10:00:00+00:00";
      h.preview = "A preview line of the message body";
      headers.push_back(std::move(h));
    }
    auto tx = run(db::pool::begin_immediate(pool));
    if (!tx) throw std::runtime_error(tx.error().text());
    auto results = mail::storage::save_messages_in_conn(tx->conn(), headers, true);
    // Results are checked one by one before the commit, so a single message that failed to save
    // ends the run with its batch uncommitted.
    for (const auto& r : results) {
      if (!r) throw std::runtime_error(r.error());
    }
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().text());
  }
  // The tenth in "other" also gets an INBOX membership, so it survives the purge as in a real account.
  auto conn = run(pool->acquire());
  // The offset keeps the copied uids clear of those the inbox already uses, which run up to count:
  // uid 11 in "other" becomes 10000011 in the inbox. Afterwards the inbox has one membership for
  // every seeded message.
  auto linked = conn->get().exec(
      "INSERT INTO message_bridge (message_id, folder_id, uid, flags) SELECT message_id, 'inbox', uid + 10000000, "
      "'[]' FROM message_bridge WHERE folder_id = 'other'");
  if (!linked) throw std::runtime_error(linked.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  // The process id in the name keeps benchmarks running at the same time out of each other's
  // databases.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-purge-{}", ::getpid());
  try {
    auto pool = fresh_db(dir);
    const auto seed_start = std::chrono::steady_clock::now();
    seed(pool, count);
    const double seeded = std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count();
    std::printf("seeded %zu messages in %.1f s\n", count, seeded);
    const auto start = std::chrono::steady_clock::now();
    auto removed = run(sync::imap_provider::folder_sync::clear_folder_for_uidvalidity_change(pool, "inbox", 2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!removed) throw std::runtime_error(removed.error());
    auto conn = run(pool->acquire());
    // The query can fail or give no value, and either case is printed as -1. By default 10,000
    // messages should remain, the tenth seeded into "other".
    auto left = db::query_int(conn->get(), "SELECT COUNT(*) FROM messages");
    std::printf("purged %lld memberships in %.2f s (%.0f rows/s); %lld messages left (those also in another folder)\n",
                static_cast<long long>(*removed), seconds, *removed / seconds,
                static_cast<long long>(left && *left ? **left : -1));
    std::printf("MEASURE uidvalidity_purge_seconds value=%.3f messages=%zu unit=s\n", seconds, count);

    // The same reset again on a fresh copy, split into its write transaction and the search-index clean-up that
    // follows the commit, to show how long the write lock is held.
    auto again = fresh_db(dir / "split");
    // The second database lies in a subdirectory of the first, whose pool is still open, so making
    // it leaves the first alone and removing dir at the end deletes both.
    seed(again, count);
    // The clock starts before the transaction is begun, so the figure includes any wait for the
    // write lock as well as the commit.
    const auto tx_start = std::chrono::steady_clock::now();
    auto tx = run(mail::storage::begin_immediate(again));
    if (!tx) throw std::runtime_error(tx.error());
    auto purged = mail::storage::purge_folder_bridges(tx->conn(), "inbox", true);
    if (!purged) throw std::runtime_error(purged.error());
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().text());
    const double tx_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tx_start).count();
    const auto clean_start = std::chrono::steady_clock::now();
    bool cleaned = true;
    // The ids come from the purge result, which outlives the commit. Each deletion is a separate
    // run() call, so the time includes setting up an io_context per message.
    for (const auto& id : purged->deleted_message_ids) {
      // The call stands left of && so that it still runs after an earlier failure; swapped, the
      // first failure would skip all later deletions and shorten the measured time.
      cleaned = run(mail::storage::fts_rows::delete_fts_content(again, id)).has_value() && cleaned;
    }
    const double clean_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clean_start).count();
    std::printf("write transaction %.2f s; search-index clean-up after the commit %.2f s%s\n", tx_seconds,
                clean_seconds, cleaned ? "" : " (failed)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  // The pools and connections are locals of the try block, so they are already destroyed when the
  // directory is removed, here and in the handler.
  std::filesystem::remove_all(dir);
  return 0;
}
