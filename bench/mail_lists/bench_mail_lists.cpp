// Seeds mailboxes of the given sizes once (cached in the folder given as first argument) and times each list
// scenario with the store's statements and with the literal reference statements on the same database.
// Usage: bench_mail_lists <cache-folder> [size ...]   (sizes default to 100000 1000000)
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/storage/list_scope.h"
#include "support/list_reference.h"
#include "support/run_sync.h"
#include "support/seeded_mailbox.h"

using namespace brimlet;
namespace models = mail::models;
using brimlet::testing::run_sync;

namespace {

db::pool::PoolHandle open_or_seed(const std::filesystem::path& folder, std::size_t size) {
  const bool fresh = !std::filesystem::exists(folder / "brimlet.db");
  std::filesystem::create_directories(folder);
  auto pool = db::pool::create_pool(folder, db::encryption::DbKey(std::string(64, 'b')));
  if (!pool) throw std::runtime_error(pool.error().text());
  auto migrated = run_sync(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  if (fresh) {
    auto start = std::chrono::steady_clock::now();
    testing::seed_mailbox(*pool, {.messages = size, .seed = 19, .batch = 2000});
    std::printf("seeded %zu messages in %.1f s\n", size,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return *pool;
}

double median_ms(const std::function<void()>& body) {
  std::vector<double> times;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  } while (times.size() < 3 || (times.size() < 50 && std::chrono::steady_clock::now() < until));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Scenario {
  std::string name;
  models::ListMessagesRequest request;
  bool thread;
  bool count;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cache-folder> [size ...]\n", argv[0]);
    return 2;
  }
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::vector<std::string> lines;
  for (auto size : sizes) {
    auto pool = open_or_seed(std::filesystem::path(argv[1]) / std::to_string(size), size);
    auto conn = run_sync(pool->acquire());
    if (!conn) throw std::runtime_error(conn.error().text());
    auto& c = conn->get();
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
    auto base = [](std::string folder) {
      models::ListMessagesRequest r;
      r.folder_id = std::move(folder);
      r.per_page = 50;
      return r;
    };
    scenarios.push_back({"folder_first_page", base("i-inbox"), false, false});
    auto ninety = base("i-inbox");
    auto [d90, id90] = at("i-inbox", 0.9);
    ninety.before_date = d90;
    ninety.before_message_id = id90;
    scenarios.push_back({"folder_cursor_90", ninety, false, false});
    auto by_sender = base("i-inbox");
    by_sender.sort = models::ListSort{models::ListSortKey::from, models::ListSortDirection::asc};
    by_sender.before_sort_key = "m";
    by_sender.before_message_id = "8";
    scenarios.push_back({"sort_sender_mid", by_sender, false, false});
    auto unified = base("inbox");
    unified.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
    auto [d50, id50] = at("i-inbox", 0.5);
    unified.before_date = d50;
    unified.before_message_id = id50;
    scenarios.push_back({"unified_inbox_50", unified, false, false});
    auto unread = base("virtual:unread");
    unread.account_ids = std::vector<std::string>{"seed-imap", "seed-gmail"};
    scenarios.push_back({"virtual_unread", unread, false, false});
    scenarios.push_back({"conversations_page1", base("i-inbox"), true, false});
    scenarios.push_back({"count_folder", base("i-inbox"), false, true});
    scenarios.push_back({"count_conversations", base("i-inbox"), true, true});
    auto flagged = base("virtual:flagged");
    flagged.account_id = "seed-gmail";
    scenarios.push_back({"count_virtual_flagged", flagged, false, true});

    for (const auto& s : scenarios) {
      auto ours = median_ms([&] {
        auto stmt = s.count ? mail::storage::list_scope_count_sql(c, s.request, s.thread)
                            : mail::storage::list_scope_rows_sql(c, s.request, s.thread, false);
        if (!stmt || !*stmt) return;
        (void)(*stmt)->fetch_all_in(c, s.count ? -1 : 50);
      });
      auto peer = median_ms([&] {
        auto stmt = testing::reference::list_scope_rows_sql(c, s.request, s.thread, s.count);
        if (!stmt || !*stmt) return;
        auto run = **stmt;
        if (s.count) run.sql = "SELECT COUNT(*) FROM (" + run.sql + ")";
        (void)testing::reference::fetch(c, run, s.count ? -1 : 50);
      });
      std::printf("%s_%zu: ours %.2f ms, reference %.2f ms (median)\n", s.name.c_str(), size, ours, peer);
      char line[256];
      std::snprintf(line, sizeof line, "RESULT %s_%zu ours=%.2f peer=%.2f ratio=%.3f unit=queries/s", s.name.c_str(),
                    size, 1000.0 / ours, 1000.0 / peer, peer / ours);
      lines.emplace_back(line);
    }
  }
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
