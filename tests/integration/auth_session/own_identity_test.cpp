// The start-up migration of suite sub accounts to their own backend identity, against the fake: targets oldest
// first and one at a time, accounts that already have their identity or are of another provider left alone,
// and a failed registration that keeps the account's token and is counted.
#include <gtest/gtest.h>

#include "auth/rework/own_identity.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
namespace oi = auth::rework::own_identity;

// The fixture holds two accounts to migrate and three to leave alone: the main account, one of
// another provider, and one whose identity is already its own. "late" is inserted before "early",
// so a list in insertion order would fail the test.
class OwnIdentity : public SessionTest {
 protected:
  OwnIdentity() {
    add_account("main-1", "boss@corp.test", true, "quorvane", "2026-01-01T00:00:00Z");
    add_account("late", "late@corp.test", false, "quorvane", "2026-01-03T00:00:00Z");
    add_account("early", "early@corp.test", false, "quorvane", "2026-01-02T00:00:00Z");
    add_account("imap-sub", "imap@other.test", false, "imap", "2026-01-04T00:00:00Z");
    add_account("done", "done@corp.test", false, "quorvane", "2026-01-05T00:00:00Z");
    exec("INSERT INTO settings (scope, key, value, dirty, deleted) VALUES ('account:done', 'registerIdentity', "
         "'\"self\"', 0, 0)");
    // Both targets get an applied configuration; "done" and "imap-sub" get none, as no
    // registration is expected for them.
    for (const char* email : {"early@corp.test", "late@corp.test"}) {
      exec(std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('") +
           email + "', '" + email + "', 3, 1, '{}', 't')");
    }
  }
  std::vector<FakeRequest> registrations() const {
    return fake().journal_for("/v1/auth/register/" + fake().key_version());
  }
};

TEST_F(OwnIdentity, MigratesOldestFirstOneAtATime) {
  auto targets = run(oi::migration_targets(pool));
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"early", "late"}));

  // `run` returns once the whole migration has ended, so the journal can be read without waiting.
  run(oi::migrate_on_boot(pool, client()));
  auto sent = registrations();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload["email"], "early@corp.test");
  EXPECT_EQ(sent[1].payload["email"], "late@corp.test");
  EXPECT_FALSE(sent[0].payload.contains("primaryEmail"));
  EXPECT_EQ(fake().max_in_flight(), 1);
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE scope = 'account:late' AND key = 'registerIdentity'"), "\"self\"");
  // A successful registration writes the `registerIdentity` marker, and that takes the account off
  // the list; a second start would find nothing to do.
  EXPECT_TRUE(run(oi::migration_targets(pool))->empty());
}

TEST_F(OwnIdentity, AFailedRegistrationKeepsTheTokenAndTheNextGoesOn) {
  const auto pair = fake().issue_tokens("early@corp.test");
  store_pair("early", pair.access, pair.refresh);
  // The answer has status 200 but carries no token, which counts as a failure. It meets "early",
  // the first in the list, and "late" then gets the fake's ordinary answer.
  fake().script(FakeMatch{.method = "POST", .path = "/v1/auth/register/*"},
                {{.status = 200, .json = Json{{"code", 0}, {"data", Json::object()}}}});
  auto counts = run(oi::run_migration(pool, client(), {"early", "late"}));
  EXPECT_EQ(counts.succeeded, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(stored_access("early"), pair.access);
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE scope = 'account:early' AND key = 'registerStatus'"),
            R"({"retryable":true,"state":"failed"})");
  // The failed account gets no identity marker, so it remains a target for a later run.
  EXPECT_EQ(run(oi::migration_targets(pool)).value(), (std::vector<std::string>{"early"}));
}

}  // namespace
}  // namespace brimlet::testing
