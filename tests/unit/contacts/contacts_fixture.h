#pragma once
// A migrated database with a CardDAV account ("acc", book "book") and a Gmail account ("gacc", book "gbook").
#include <gtest/gtest.h>

#include <string>

#include "../db/db_test_support.h"

namespace brimlet::test {

class ContactsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = migrated_pool(dir.path());
    exec(pool,
         "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
         "('acc', 'a@example.org', 'A', 'imap', 't', 't'), ('gacc', 'g@example.org', 'G', 'gmail', 't', 't')");
    exec(pool,
         "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
         "('book', 'acc', 'Contacts', '/dav/a/book', 't', 't'), ('gbook', 'gacc', 'Google', 'google-contacts:g', 't', 't')");
  }
  std::string q(const std::string& sql) { return scalar(pool, sql); }

  TempDir dir;
  db::pool::PoolHandle pool;
};

}  // namespace brimlet::test
