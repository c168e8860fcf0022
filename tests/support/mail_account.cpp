/*
 * Seals the password first, then inserts three rows tied together by the account's id: the
 * account, its IMAP server and the sealed credential. Each step is asserted, so a failure returns
 * at once and the later rows are not written.
 */
#include "support/mail_account.h"

#include <gtest/gtest.h>

#include "account/credential.h"
#include "support/app_database.h"

namespace brimlet::testing {

void write_imap_account(const Sandbox& sandbox, const ImapAccountRows& account) {
  // Must come before the encryption: the password has to be sealed with the key of this sandbox's
  // machine, or the instance run there could not open it.
  account::credential::testing::reset_key_for_tests(sandbox.machine);
  auto sealed = account::credential::encrypt(account.password);
  ASSERT_TRUE(sealed) << sealed.error().display();
  auto conn = open_app_db(sandbox, std::chrono::milliseconds(5000));
  auto insert = conn.prepare(
      "INSERT INTO accounts (id, email, display_name, provider, is_default, auth_type, sync_interval_secs, "
      "calendar_sync_enabled, contact_sync_enabled, todo_sync_enabled, created_at, updated_at) VALUES "
      "(?1, ?2, ?3, 'imap', 1, 'password', 300, 0, 0, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ASSERT_TRUE(insert);
  insert->bind_all(account.id, account.user + "@example.test", account.user);
  ASSERT_TRUE(insert->run());
  auto server = conn.prepare(
      "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
      "updated_at) VALUES (?1 || '-imap', ?1, 'imap', '127.0.0.1', ?2, 'tls', ?3, '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  ASSERT_TRUE(server);
  // ?1 is used twice: id "a1" gives the row id "a1-imap" and the account_id "a1".
  server->bind_all(account.id, static_cast<std::int64_t>(account.port), account.user);
  ASSERT_TRUE(server->run());
  auto credential = conn.prepare(
      "INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, updated_at) VALUES "
      "(?1 || '-imap', ?1, 'imap', ?2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  ASSERT_TRUE(credential);
  // Only the sealed form reaches the database, under the same "-imap" id and server type as the
  // server row.
  credential->bind_all(account.id, *sealed);
  ASSERT_TRUE(credential->run());
}

}  // namespace brimlet::testing
