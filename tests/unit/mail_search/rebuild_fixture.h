/*
 * Writes message rows with plain SQL and no index entry, runs the rebuild to its end and keeps
 * each progress payload in `events`, which grows over calls until a test clears it. A failed
 * rebuild throws, so a test that goes on has a result.
 */
#pragma once
// A migrated store with messages made in bulk and the rebuild called with a chosen batch size, for the rebuild's
// tests.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../mail/mail_fixture.h"
#include "mail/search/rebuild.h"

namespace brimlet::test {

class RebuildTest : public MailStoreTest {
 protected:
  // Ids are the prefix and six digits from 0: n = 3 with prefix g gives g000000 to g000002. The
  // first row comes before the bound is tested, so n must be at least 1.
  void messages(int n, const std::string& account = "acc", const std::string& prefix = "m") {
    exec(pool, fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                           "INSERT INTO messages (id, account_id, thread_id, subject, from_addr, created_at, updated_at) "
                           "SELECT printf('{1}%06d', i), '{2}', printf('{1}%06d', i), 'subject ' || i, "
                           "'[{{\"name\":\"N\",\"email\":\"n@x.test\"}}]', 'c', 'u' FROM n",
                           n, prefix, account));
  }
  std::vector<nlohmann::json> events;
  mail::search::FtsRebuildResult rebuild(std::optional<std::string> account, std::size_t batch = 500) {
    mail::search::ProgressEmitter emit = [this](const nlohmann::json& p) { events.push_back(p); };
    auto done = run(mail::search::rebuild_fts_index_with_batch(pool, emit, std::move(account), batch));
    if (!done) throw std::runtime_error(done.error());
    return *done;
  }
  // With a non-zero rank FTS5 also compares the index with its content table; a mismatch fails the
  // statement.
  void expect_consistent() {
    auto conn = run(pool->acquire());
    EXPECT_TRUE(conn->get().exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)"));
  }
};

}  // namespace brimlet::test
