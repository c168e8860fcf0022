// bench_recipients <folder>: one account of 1,000,000 learned addresses (1,000 of them written to), built once in
// the folder by the received feed's own batches and reused by later runs. Each figure the median of its rounds.
// - suggest_feed_items_per_s: 1,000,000 addresses recorded 500 per batch, as the received feed records them,
//   against bare prepared upserts of the same rows in one transaction (built once, so only on the first run);
// - recent_empty_1m: the empty field's list against the same statement prepared afresh per keystroke;
// - recent_typed_common_1m / recent_typed_rare_1m: a typed text found on many rows / on five rows, the same way.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "contacts/suggest.h"
#include "db/sqlite.h"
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
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
void print_result(const char* what, double ours, double peer, const char* unit) {
  std::printf("RESULT %s ours=%.1f peer=%.1f ratio=%.3f unit=%s\n", what, ours, peer, ours / peer, unit);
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
                      "b" + std::to_string(i), item.email, item.name, item.at);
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
void time_case(db::pool::PoolHandle pool, const char* name, const std::string& query, const char* sql) {
  constexpr int kRounds = 31;
  std::vector<double> ours, peer;
  std::size_t ours_rows = 0, peer_rows = 0;
  const std::string pattern = contacts::suggest::like_pattern(query);
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto found = run_task(contacts::suggest::search_recent_recipients(pool, "acc", query, 20));
    ours.push_back(since_ms(start));
    if (found) ours_rows = found->size();
    auto conn = run_task(pool->acquire());
    start = Clock::now();
    auto stmt = conn->get().prepare(std::string_view(sql));
    stmt->bind(1, std::string("acc"));
    stmt->bind(2, std::int64_t{20});
    if (!query.empty()) stmt->bind(3, pattern);
    peer_rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      ++peer_rows;
    }
    peer.push_back(since_ms(start));
  }
  const double ours_ms = median_of(ours), peer_ms = median_of(peer);
  std::printf("%s: median %.3f ms (%zu rows), peer %.3f ms (%zu rows)\n", name, ours_ms, ours_rows, peer_ms, peer_rows);
  print_result(name, 1000.0 / ours_ms, 1000.0 / peer_ms, "q/s");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_recipients <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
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
  time_case(ours, "recent_empty_1m", "", contacts::suggest::kRecentSentSql);
  time_case(ours, "recent_typed_common_1m", "kim", contacts::suggest::kRecentTypedSql);
  time_case(ours, "recent_typed_rare_1m", "quokka", contacts::suggest::kRecentTypedSql);
  return 0;
}
