#pragma once
// A migrated encrypted database with two accounts (an IMAP one and a Gmail one) and a few folders, inserted
// directly: the store's tests do not depend on the account service.
#include <gtest/gtest.h>

#include <string>

#include "../db/db_test_support.h"
#include "db/sqlite.h"

namespace brimlet::test {

class MailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = migrated_pool(dir.path());
    exec(pool,
         "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
         "('acc', 'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('gacc', 'g@example.org', 'G', 'gmail', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('other', 'o@example.org', 'O', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    add_folder("inbox", "acc", "INBOX", "inbox");
    add_folder("archive", "acc", "Archive", "archive");
    add_folder("ginbox", "gacc", "INBOX", "inbox");
  }

  void add_folder(const std::string& id, const std::string& account, const std::string& path,
                  const std::string& type = "") {
    exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES ('" +
                   id + "', '" + account + "', '" + path + "', '" + path + "', " +
                   (type.empty() ? "NULL" : "'" + type + "'") +
                   ", '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  // Runs a body on one connection inside BEGIN IMMEDIATE and commits it.
  template <typename F>
  auto in_tx(F&& body) {
    auto tx = run(db::pool::begin_immediate(pool));
    if (!tx) throw std::runtime_error(tx.error().text());
    auto out = body(tx->conn());
    auto committed = tx->commit();
    if (!committed) throw std::runtime_error(committed.error().text());
    return out;
  }

  std::string q(const std::string& sql) { return scalar(pool, sql); }
  long long count(const std::string& sql) { return std::stoll(scalar(pool, sql)); }

  TempDir dir;
  db::pool::PoolHandle pool;
};

}  // namespace brimlet::test
