#pragma once
// Shared by the database, configuration and settings tests: a private temporary folder, a way to drive a
// coroutine to completion, and a migrated pool over a keyed database file.
#include <asio/io_context.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/files.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "support/run_sync.h"

namespace brimlet::test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("brimlet-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  return brimlet::testing::run_on_context(ctx, std::move(task));
}

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  return run(ctx, std::move(task));
}

inline void use_machine_id(const char* id) { ::setenv("BRIMLET_MACHINE_ID", id, 1); }

inline db::encryption::DbKey fixed_key() {
  return db::encryption::DbKey(std::string(64, 'a'));
}

// A store with every migration applied, made once per test process: building the schema afresh for each test was
// a fifth of the unit tests' CPU under the sanitizer. Its log is checkpointed into the file, so the file alone is
// the whole store.
inline const std::filesystem::path& migrated_template() {
  static const std::filesystem::path file = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-db-template-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto pool = db::pool::create_pool(dir, fixed_key());
    if (!pool) throw std::runtime_error(pool.error().text());
    auto migrated = run(db::migrations::run_migrations(*pool));
    if (!migrated) throw std::runtime_error(migrated.error().text());
    {
      auto conn = run((*pool)->acquire());
      if (!conn) throw std::runtime_error(conn.error().text());
      auto checkpointed = conn->get().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!checkpointed) throw std::runtime_error(checkpointed.error().text());
    }
    (*pool)->close();
    static const std::filesystem::path removed_at_exit = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return dir / "brimlet.db";
  }();
  return file;
}

// A keyed database in `dir` with every migration applied (a copy of the template where `dir` holds no store yet;
// the migrations still run over it, finding nothing to do).
inline db::pool::PoolHandle migrated_pool(const std::filesystem::path& dir) {
  const auto store = dir / "brimlet.db";
  if (!std::filesystem::exists(store)) {
    (void)config::create_private_dirs(dir);
    std::filesystem::copy_file(migrated_template(), store);
  }
  auto pool = db::pool::create_pool(dir, fixed_key());
  if (!pool) throw std::runtime_error(pool.error().text());
  auto migrated = run(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  return *pool;
}

// One statement on a pooled connection, for fixtures.
inline void exec(const db::pool::PoolHandle& pool, const std::string& sql) {
  auto conn = run(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto done = conn->get().exec(sql);
  if (!done) throw std::runtime_error(done.error().text() + " in " + sql);
}

inline std::string scalar(const db::pool::PoolHandle& pool, const std::string& sql) {
  auto conn = run(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  auto stmt = conn->get().prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().text());
  auto row = stmt->step();
  if (!row) throw std::runtime_error(row.error().text());
  return *row ? stmt->column_text(0) : std::string("<none>");
}

}  // namespace brimlet::test
