// A search on a store whose statistics no longer describe it (taken on the empty store at the first start, taken
// on a handful of messages, or none at all): every statement the search runs reads the index once. A plan that
// loops over the messages (or a folder's rows) and asks the index about each one by its row id answers the whole
// index query once per message: on a fresh install with ten thousand messages a rare term took half a minute.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>

#include "db/stats.h"
#include "mail/search/counts.h"
#include "mail/storage/list_scope.h"
#include "search_db_fixture.h"

namespace brimlet::test {
namespace {

class FreshStorePlans : public SearchDb {
 protected:
  // Every statement stepped on any of the pool's connections from here on.
  void record_statements() {
    std::vector<db::pool::PooledConnection> held;
    for (std::size_t i = 0; i < pool->settings().max_connections; ++i) {
      auto conn = run(pool->acquire());
      ASSERT_TRUE(conn);
      sqlite3_trace_v2(conn->get().raw(), SQLITE_TRACE_STMT, &FreshStorePlans::on_statement, this);
      held.push_back(std::move(*conn));
    }
  }
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* test = static_cast<FreshStorePlans*>(self);
    std::lock_guard lock(test->mutex);
    test->statements.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  // The plan lines of each recorded statement that reads the index.
  std::vector<std::string> index_plans() {
    std::vector<std::string> out;
    auto conn = run(pool->acquire());
    std::lock_guard lock(mutex);
    for (const auto& sql : statements) {
      if (sql.find("messages_fts") == std::string::npos || sql.starts_with("EXPLAIN")) continue;
      auto plan = conn->get().prepare("EXPLAIN QUERY PLAN " + sql);
      if (!plan) continue;  // a statement of the fixture's own
      std::string lines;
      while (*plan->step()) lines += plan->column_text(3) + "\n";
      out.push_back(sql.substr(0, 80) + "...\n" + lines);
    }
    statements.clear();
    return out;
  }
  void seed(int from, int to) {
    for (int i = from; i < to; ++i)
      message("m" + std::to_string(i), "t" + std::to_string(i), {"inbox"}, "Seed message " + std::to_string(i),
              fmt::format("2024-01-{:02}T{:02}:{:02}:00+00:00", 1 + i / 1440 % 28, i / 60 % 24, i % 60));
  }

  std::mutex mutex;
  std::vector<std::string> statements;
};

TEST_F(FreshStorePlans, TheIndexIsReadOnceWhateverTheStatisticsSay) {
  enum class Figures { taken_empty, none, taken_on_a_handful };
  for (auto figures : {Figures::taken_empty, Figures::none, Figures::taken_on_a_handful}) {
    SCOPED_TRACE(static_cast<int>(figures));
    exec(pool, "DELETE FROM messages; DELETE FROM messages_fts_content");
    switch (figures) {
      case Figures::taken_empty:  // what the first start leaves
        run(db::stats::refresh(pool));
        break;
      case Figures::none:
        exec(pool, "ANALYZE; DELETE FROM sqlite_stat1");
        run(db::pool::run_on_every_connection(pool, "ANALYZE sqlite_schema"));
        break;
      case Figures::taken_on_a_handful:  // a bare ANALYZE, as an older start may have left
        seed(0, 5);
        exec(pool, "ANALYZE");
        run(db::pool::run_on_every_connection(pool, "ANALYZE sqlite_schema"));
        break;
    }
    seed(figures == Figures::taken_on_a_handful ? 5 : 0, 240);
    record_statements();
    for (const char* query : {"Seed message 157", "Seed", "qzxwv"}) {
      for (bool in_folder : {false, true}) {
        auto r = request(query);
        if (in_folder) r.folder_id = "inbox";
        auto found = page(r);
        EXPECT_EQ(found.size(), std::string_view(query) == "Seed" ? 50u : std::string_view(query) == "qzxwv" ? 0u : 1u)
            << query;
        auto counted = run(mail::search::count_search_threads(pool, r));
        ASSERT_TRUE(counted);
        for (const auto& plan : index_plans())
          EXPECT_EQ(plan.find("VIRTUAL TABLE INDEX 0:=M"), std::string::npos) << query << " " << in_folder << "\n"
                                                                              << plan;
      }
    }
  }
}

// The first start's figures call the empty store's partial indexes empty: a folder's page of unread mail then went
// through the unread rows' index and sorted every unread message of the folder for each page, and a conversation
// page the same. Those figures are not kept, so the pages walk the folder's rows in page order.
TEST_F(FreshStorePlans, PagesWalkTheFolderInPageOrderOnAStoreAnalysedEmpty) {
  run(db::stats::refresh(pool));
  seed(0, 60);
  auto plan_of = [&](const mail::storage::list_query::RowsStmt& stmt) {
    auto conn = run(pool->acquire());
    auto plan = conn->get().prepare("EXPLAIN QUERY PLAN " + stmt.sql);
    EXPECT_TRUE(plan) << stmt.sql;
    std::string lines;
    while (plan && *plan->step()) lines += plan->column_text(3) + "\n";
    return lines;
  };
  for (bool unread : {false, true}) {
    mail::models::ListMessagesRequest request;
    request.folder_id = "inbox";
    request.per_page = 50;
    if (unread) request.filters = std::vector<mail::models::ListFilter>{mail::models::ListFilter::unread};
    for (bool thread : {false, true}) {
      std::optional<mail::storage::list_query::RowsStmt> page;
      {
        auto conn = run(pool->acquire());
        auto built = mail::storage::list_scope_rows_sql(conn->get(), request, thread, false);
        ASSERT_TRUE(built && *built);
        page = std::move(**built);
      }
      const auto lines = plan_of(*page);
      EXPECT_EQ(lines.find("idx_bridge_unread"), std::string::npos) << unread << thread << "\n" << lines;
      EXPECT_NE(lines.find("idx_bridge_sort"), std::string::npos) << unread << thread << "\n" << lines;
    }
  }
}

}  // namespace
}  // namespace brimlet::test
