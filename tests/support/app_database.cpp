#include "support/app_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "config/app_config.h"
#include "db/encryption.h"

namespace brimlet::testing {
namespace {

// The instance's key, from the configuration's salt and the machine id as the program read it. The derivation is
// memory-hard on purpose and tests read the database in polling loops: derived once per salt and machine, or every
// waiting test keeps a core busy hashing and starves the programs it waits on.
db::encryption::DbKey app_key(const Sandbox& sandbox) {
  auto config = config::ConfigFile::read(config::AppConfig::primary_path(sandbox.app_data()));
  EXPECT_TRUE(config.valid());
  if (sandbox.machine) ::setenv("BRIMLET_MACHINE_ID", sandbox.machine->c_str(), 1);
  const std::string salt = *config.config->db_encryption.kdf_salt;
  const char* machine = std::getenv("BRIMLET_MACHINE_ID");
  const auto cache_key = std::make_pair(salt, std::string(machine != nullptr ? machine : ""));

  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, db::encryption::DbKey> derived;
  std::lock_guard lock(mutex);
  if (auto found = derived.find(cache_key); found != derived.end()) return found->second;
  auto key = db::encryption::derive_key(salt);
  if (!key) throw std::runtime_error("the instance's database key cannot be derived");
  return derived.emplace(cache_key, std::move(*key)).first->second;
}

}  // namespace

db::Connection open_app_db(const Sandbox& sandbox, std::optional<std::chrono::milliseconds> busy_timeout) {
  const auto key = app_key(sandbox);
  auto conn = db::Connection::open((sandbox.app_data() / "brimlet.db").string(), false, false);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->apply_raw_key(key.hex()));
  if (busy_timeout) {
    EXPECT_TRUE(conn->exec("PRAGMA busy_timeout = " + std::to_string(busy_timeout->count())));
  }
  return std::move(*conn);
}

db::pool::PoolHandle open_app_pool(const Sandbox& sandbox) {
  auto pool = db::pool::Pool::open({(sandbox.app_data() / "brimlet.db").string(), app_key(sandbox), true});
  if (!pool) throw std::runtime_error(pool.error().text());
  return *pool;
}

std::string scalar(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return "error: " + stmt.error().text();
  auto row = stmt->step();
  if (!row) return "error: " + row.error().text();
  return *row ? stmt->column_text(0) : "<none>";
}

void write_main_account(const Sandbox& sandbox) {
  auto conn = open_app_db(sandbox, std::chrono::milliseconds(5000));
  EXPECT_TRUE(conn.exec(
      "INSERT INTO accounts (id, email, display_name, provider, is_default, is_main, created_at, updated_at) VALUES "
      "('main-id', 'Boss@Corp.test', 'Boss', 'quorvane', 1, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
      "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
      "('cfg', 'Boss@Corp.test', 1, 1, '{\"AllowMultipleAccounts\": true}', '2026-01-01T00:00:00Z');"));
}

}  // namespace brimlet::testing
