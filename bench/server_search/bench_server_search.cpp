// The search service's hits resolved against the store as a page of them is: 10,000 consumed hits (a fifth of
// them not stored) over 100,000 stored messages in 20 folders of 5,000, each hit's mailbox mapped to its folder and
// its UID to the stored message. The peer makes the same lookups as one bare prepared SELECT per hit. Turns, medians.
// Then the IMAP half (imap_turns.cpp). Arguments: the number of folders (20) and of messages per folder (5,000).
#include <fmt/core.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "db/pool.h"
#include "imap_turns.h"
#include "db/sqlite.h"
#include "mail/opensearch/resolve.h"
#include "mail/storage/save.h"
#include "support/own_store.h"

namespace {

using namespace brimlet;

// An odd count gives median_of a true middle: of five sorted rates it takes index 2.
constexpr int kResolveTurns = 5;
// Split evenly by integer division, so 20 folders get 500 hits each, while 3 folders would get
// 3,333 each and 9,999 in all.
constexpr std::size_t kConsumedHits = 10'000;

// Drives one coroutine to its end on the calling thread: run() returns once the spawned work is
// done, so get() finds the result ready, and an exception thrown inside the task comes out here.
template <typename T>
T run_resolve_bench(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return f.get();
}

// Seeding writes this as full_path and consumed_hits uses it as the mailbox; both must build the
// same string or no hit finds its folder.
std::string folder_path_of(std::size_t folder) { return fmt::format("Projects/Box {:02}", folder); }

// Fills the store in two stages, the account and folder rows first, then the messages that refer
// to them by id. The inner block gives its connection back before the batches open their
// transactions.
void seed_resolve_store(const db::pool::PoolHandle& pool, std::size_t folders, std::size_t per_folder) {
  {
    auto conn = run_resolve_bench(pool->acquire());
    auto done = conn->get().exec(
        "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@example.org', 'A', "
        "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    if (!done) throw std::runtime_error(done.error().text());
    for (std::size_t f = 0; f < folders; ++f) {
      auto insert = conn->get().prepare(
          "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) VALUES (?, 'acc', "
          "?, ?, 1, 'now', 'now')");
      if (!insert) throw std::runtime_error(insert.error().text());
      insert->bind_all(fmt::format("f{:02}", f), fmt::format("Box {:02}", f), folder_path_of(f));
      if (auto r = insert->run(); !r) throw std::runtime_error(r.error().text());
    }
  }
  for (std::size_t f = 0; f < folders; ++f) {
    constexpr std::size_t kBatch = 1000;
    // One transaction per batch: 5,000 messages make five, and 2,500 would make two full ones and
    // one of 500.
    for (std::size_t at = 0; at < per_folder; at += kBatch) {
      std::vector<mail::storage::SyncedMessageHeader> headers;
      for (std::size_t i = at; i < std::min(per_folder, at + kBatch); ++i) {
        mail::storage::SyncedMessageHeader h;
        h.account_id = "acc";
        // Must match the id format bound for the folder row above.
        h.folder_id = fmt::format("f{:02}", f);
        // UIDs run from 1 to per_folder without gaps, which is why consumed_hits can treat
        // anything above per_folder as not stored.
        h.uid = static_cast<std::int64_t>(i + 1);
        h.message_id = fmt::format("<m{}-{}@example.org>", f, i);
        h.subject = fmt::format("Message {} about the quarterly budget", i);
        h.from_addr = R"([{"name":"Sender","email":"s@example.org"}])";
        h.date = "2026-12-01T10:00:00+00:00";
        headers.push_back(std::move(h));
      }
      auto tx = run_resolve_bench(db::pool::begin_immediate(pool));
      if (!tx) throw std::runtime_error(tx.error().text());
      for (const auto& r : mail::storage::save_messages_in_conn(tx->conn(), headers, true))
        if (!r) throw std::runtime_error(r.error());
      if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().text());
    }
  }
}

// The hits a page consumes: spread over every folder, newest first as the service answers, every fifth UID
// beyond what is stored.
std::vector<mail::opensearch::resolve::Pair> consumed_hits(std::size_t folders, std::size_t per_folder) {
  std::vector<mail::opensearch::resolve::Pair> out;
  const std::size_t per = kConsumedHits / folders;
  for (std::size_t f = 0; f < folders; ++f)
    for (std::size_t i = 0; i < per; ++i) {
      // With 5,000 messages and 500 hits per folder the step is 10: i = 0, 1, 2, 3 give 5000,
      // 4990, 4980, 4970, and i = 4 gives 5005, which no message has. That leaves 400 stored hits
      // per folder, 8,000 in all. The stored UIDs differ from each other only while per_folder is
      // at least per; below that the step is 0.
      const auto uid = i % 5 == 4 ? per_folder + 1 + i : per_folder - i * (per_folder / per);
      out.emplace_back(folder_path_of(f), static_cast<std::uint32_t>(uid));
    }
  return out;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; an even
// count yields the upper of the two middle values.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t folders = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const std::size_t per_folder = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5'000;
  // The process id keeps runs going on at the same time in separate directories.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench-server-search-{}", ::getpid());
  try {
    // The pool lives inside the try block, so this handle is gone before either remove_all deletes
    // the directory.
    auto pool = bench::fresh_store(dir, 'r');
    seed_resolve_store(pool, folders, per_folder);
    const auto hits = consumed_hits(folders, per_folder);
    std::printf("stored %zu messages in %zu folders; %zu consumed hits\n", folders * per_folder, folders, hits.size());

    std::vector<double> ours;
    std::vector<double> peer;
    std::size_t ours_found = 0;
    std::size_t peer_found = 0;
    for (int turn = 0; turn < kResolveTurns; ++turn) {
      const auto start = std::chrono::steady_clock::now();
      auto resolved = run_resolve_bench(mail::opensearch::resolve::resolve_pairs(pool, "acc", hits));
      // The clock stops before the result is checked, and the time includes setting up the
      // io_context that drives the call.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!resolved) throw std::runtime_error(resolved.error());
      ours_found = resolved->matched_ids.size();
      ours.push_back(static_cast<double>(hits.size()) / seconds);

      // Acquired before the peer's clock starts, so only preparing the statement and the lookups
      // count.
      auto conn = run_resolve_bench(pool->acquire());
      const auto peer_start = std::chrono::steady_clock::now();
      auto lookup = conn->get().prepare(
          "SELECT b.message_id FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = ? AND "
          "f.full_path = ? AND b.uid = ?");
      if (!lookup) throw std::runtime_error(lookup.error().text());
      std::size_t found = 0;
      for (const auto& [mailbox, uid] : hits) {
        lookup->bind_all(std::string("acc"), mailbox, static_cast<std::int64_t>(uid));
        auto row = lookup->step();
        if (!row) throw std::runtime_error(row.error().text());
        // A step that yields a row adds one; a UID that is not stored adds nothing.
        found += *row;
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the next hit's bind_all.
        if (auto r = lookup->reset(); !r) throw std::runtime_error(r.error().text());
      }
      const double peer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - peer_start).count();
      peer_found = found;
      peer.push_back(static_cast<double>(hits.size()) / peer_seconds);
    }
    std::printf("resolved to %zu stored messages (bare SELECTs: %zu)\n", ours_found, peer_found);
    // Compares the counts of the last turn, not the ids themselves.
    if (ours_found != peer_found) throw std::runtime_error("the two sides found different messages");
    const double o = median_of(ours);
    const double p = median_of(peer);
    // The rates are hits per second, so a ratio above 1 means ours was faster.
    std::printf("RESULT resolve_hits_per_s ours=%.0f peer=%.0f ratio=%.2f unit=hits/s\n", o, p, o / p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  // Reached only when the first half succeeded; its return value becomes the exit code.
  return brimlet::bench::server_search::imap_search_turns(folders, per_folder);
}
