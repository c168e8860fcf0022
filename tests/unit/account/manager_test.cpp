// Account reads and creation over a migrated database: list order, server rows, DAV capability, registration
// identity, the policy gates and the creation transaction.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "account/credential.h"
#include "account/main_resolver.h"
#include "account/manager.h"
#include "account/provisioning.h"

namespace brimlet::account {
namespace {

using Json = nlohmann::json;

// Exercises account listing, main-account rules and account creation against a freshly migrated
// database for each test. SetUp resets the credential key and then opens the pool that the helpers
// and the tested calls share. Tests insert rows directly to reach a starting state, call the
// manager or resolver, and check both the returned result and what is stored. The main-account
// lookups wrap an optional in a result, so a failed call and an absent main account are told
// apart. State builds up within a test, so later steps often rely on rows or flags left by earlier
// ones.
class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any account is created, because creation encrypts passwords and one test
    // decrypts a stored one again.
    credential::testing::reset_key_for_tests(std::string("machine-one"));
    pool = test::migrated_pool(dir.path());
  }
  // The fatal assertion returns from this helper but does not stop the calling test, which goes on
  // with whatever rows it has. The connection is local, so it is let go before the caller's next
  // pool call.
  void exec(const std::string& sql) {
    auto conn = test::run(pool->acquire());
    auto done = conn->get().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  // Goes around the manager, so no policy, host or duplicate check runs and is_main can be set
  // freely. Values are pasted into the SQL, so they must not contain a single quote. The provider
  // is not set here; tests that need one update the row afterwards.
  void add_raw(const std::string& id, const std::string& email, const std::string& created, int is_main = 0) {
    exec("INSERT INTO accounts (id, email, display_name, is_main, created_at, updated_at) VALUES ('" + id + "', '" +
         email + "', 'N', " + std::to_string(is_main) + ", '" + created + "', '" + created + "')");
  }
  // The row is tied to the main account by email, so the address must be that of the main account.
  // The text in extra lands right after the first key's value inside the JSON object, so it has to
  // start with a comma. The id is fixed, which suits one call per test.
  void allow_multiple(const std::string& email, const std::string& extra = "") {
    exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
         "('cfg', '" + email + "', 1, 1, '{\"AllowMultipleAccounts\": \"true\"" + extra + "}', 't')");
  }
  // Filled by position: email, display name, then host, port, security, username and password for
  // IMAP, followed by the same five for SMTP. Reordering the struct's fields would silently shift
  // these values. The two passwords differ so that a mix-up between the servers shows.
  static models::CreateAccountRequest request(const std::string& email) {
    return {email, "Sub", "imap.x.test", 143, "starttls", "sub", "imap-pw",
            "smtp.x.test", 465, "tls", "sub", "smtp-pw"};
  }
  // Declared before the pool because members are destroyed in reverse order: the pool handle goes
  // first, the directory holding its database after it.
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(AccountStore, EmptyStoreAndUnknownIds) {
  auto listed = test::run(manager::list_accounts(pool));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // An empty id gets the same not-found error as an unknown one, not a validation error.
  for (const char* id : {"", "nope"}) {
    auto got = test::run(manager::get_account(pool, id));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), error::IpcError::not_found("error.account.not_found"));
  }
  // Having no main account is a successful answer with an empty optional, hence the two separate
  // checks.
  auto email = test::run(main_resolver::current_main_email(pool));
  ASSERT_TRUE(email);
  EXPECT_FALSE(*email);
}

TEST_F(AccountStore, ListPutsMainFirstThenCreationOrderAndFillsComputedFields) {
  // The main account is created last, so sorting by time alone would give a1, a2, a3. The expected
  // order a3, a1, a2 shows that the main flag outranks the creation time.
  add_raw("a1", "one@x.test", "2026-01-01T00:00:01Z");
  add_raw("a2", "two@x.test", "2026-01-01T00:00:02Z");
  add_raw("a3", "Main@X.test", "2026-01-01T00:00:03Z", 1);
  // Only an IMAP row is stored for a1, so its imap part is filled while smtp stays empty.
  exec("INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
       "updated_at) VALUES ('s1', 'a1', 'imap', 'h', 993, 'tls', 'u', 't', 't')");
  // The row is matched to a2 by email and counts although is_applied is 0. The address " dav " has
  // text once trimmed, so CalDAV is reported; the two blanks of the CardDAV address trim to
  // nothing, so CardDAV is not.
  exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
       "('c1', 'two@x.test', 1, 0, '{\"AppCalDAVConfiguration\": {\"ServerAddress\": \" dav \"}, "
       "\"AppCardDAVConfiguration\": {\"ServerAddress\": \"  \"}}', 't')");
  auto listed = test::run(manager::list_accounts(pool));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "a3");
  EXPECT_EQ((*listed)[1].id, "a1");
  EXPECT_EQ((*listed)[2].id, "a2");
  // No identity setting is stored here: the main account is "self" by its flag, and a sub account
  // without the setting falls back to "main".
  EXPECT_EQ((*listed)[0].register_identity, "self");
  EXPECT_EQ((*listed)[1].register_identity, "main");
  ASSERT_TRUE((*listed)[1].imap);
  EXPECT_EQ((*listed)[1].imap->port, 993);
  EXPECT_EQ((*listed)[1].imap->server_type, "imap");
  EXPECT_FALSE((*listed)[1].smtp);
  EXPECT_TRUE((*listed)[2].has_caldav);
  EXPECT_FALSE((*listed)[2].has_carddav);

  auto one = test::run(manager::get_account(pool, "a1"));
  ASSERT_TRUE(one);
  // Comparing the JSON forms covers each field to_json writes, so the single read and the list
  // cannot drift apart in one of them unnoticed.
  nlohmann::ordered_json a, b;
  to_json(a, *one);
  to_json(b, (*listed)[1]);
  EXPECT_EQ(a, b);
  EXPECT_EQ(test::run(main_resolver::current_main_email(pool)).value(), std::optional<std::string>("Main@X.test"));
}

TEST_F(AccountStore, RegistrationIdentityNeedsQuorvaneAndExactSelf) {
  add_raw("q", "q@x.test", "t");
  struct Case {
    const char* provider;
    const char* stored;  // JSON text or nullptr
    // Soft-delete flag of the settings row: a row marked 1 still exists but must count as no
    // setting.
    int deleted;
    const char* expected;
  } cases[] = {{"quorvane", "\"self\"", 0, "self"}, {"quorvane", "\"Self\"", 0, "main"},
               {"quorvane", "\"self\"", 1, "main"}, {"quorvane", nullptr, 0, "main"},
               {"imap", "\"self\"", 0, "main"},     {"quorvane", "true", 0, "main"}};
  for (const auto& c : cases) {
    // Each case starts without settings. Otherwise the "Self" case would still meet the "self" row
    // left by the case before it.
    exec("DELETE FROM settings");
    if (c.stored)
      exec(std::string("INSERT INTO settings (scope, key, value, updated_at, deleted) VALUES ('account:q', "
                       "'registerIdentity', '") + c.stored + "', 't', " + std::to_string(c.deleted) + ")");
    auto out = test::run(main_resolver::register_identity_for(pool, "q", c.provider, false));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.expected) << c.provider << " " << (c.stored ? c.stored : "none") << " " << c.deleted;
  }
  // The last case left the stored value true, which gave "main". With the final argument set the
  // answer is "self" all the same, so neither provider nor setting matters for the main account.
  EXPECT_EQ(test::run(main_resolver::register_identity_for(pool, "q", "imap", true)).value(), "self");
}

TEST_F(AccountStore, MainGatesAndTheSessionLookupNeverPromote) {
  // No main account: only the no-main gate passes, and remaining accounts stay sub accounts.
  add_raw("s", "s@x.test", "2026-01-01T00:00:01Z");
  EXPECT_TRUE(test::run(main_resolver::ensure_no_main(pool)));
  auto refused = test::run(main_resolver::ensure_main(pool, "s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::IpcError::validation_with_detail("error.account.main_only", "only the main account can do this"));
  // The store holds one sub account and no main one. The lookup succeeds with an empty value, and
  // the count below shows it did not promote that account on the way.
  auto session = test::run(main_resolver::current_main_for_session(pool));
  ASSERT_TRUE(session);
  EXPECT_FALSE(*session);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts WHERE is_main = 1"), "0");

  add_raw("m", "m@x.test", "2026-01-01T00:00:02Z", 1);
  EXPECT_TRUE(test::run(main_resolver::ensure_main(pool, "m")));
  // The main account passes without a registerIdentity setting.
  EXPECT_TRUE(test::run(main_resolver::ensure_own_identity(pool, "m")));
  EXPECT_EQ(test::run(main_resolver::ensure_no_main(pool)).error(), error::IpcError::validation("error.account.main_exists"));
  EXPECT_EQ(test::run(main_resolver::current_main_for_session(pool)).value(), std::optional<std::string>("m"));
  // A sub account may not; an id that names no account is not found by either gate, and neither echoes the id.
  auto sub = test::run(main_resolver::ensure_own_identity(pool, "s"));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), error::IpcError::validation_with_detail(
                             "error.account.main_only", "only the main account or one signed in as itself can do this"));
  const auto unknown = error::IpcError::not_found_with_detail("error.account.not_found", "no account has that id");
  EXPECT_EQ(test::run(main_resolver::ensure_own_identity(pool, "unknown")).error(), unknown);
  EXPECT_EQ(test::run(main_resolver::ensure_main(pool, "unknown")).error(), unknown);
}

TEST_F(AccountStore, OwnIdentityAccountsAreTheMainFirstThenSelfSubAccountsInCreationOrder) {
  // Created before the main account, a sub account with its own identity still comes after it; one without (an
  // IMAP account claiming "self", a Quorvane account without the setting) is not listed.
  add_raw("q2", "q2@x.test", "2026-01-01T00:00:03Z");
  // Inserted after q2 but created earlier, so the expected q1, q2 can only come from sorting on
  // created_at, not from insertion order.
  add_raw("q1", "q1@x.test", "2026-01-01T00:00:01Z");
  add_raw("imap", "i@x.test", "2026-01-01T00:00:00Z");
  add_raw("q3", "q3@x.test", "2026-01-01T00:00:04Z");
  add_raw("m", "m@x.test", "2026-01-01T00:00:05Z", 1);
  // add_raw leaves the provider out, so it is set here. The imap row is left alone and must fail
  // on its provider although it gets the "self" setting below; q3 has the right provider but gets
  // no setting.
  exec("UPDATE accounts SET provider = 'quorvane' WHERE id IN ('q1', 'q2', 'q3')");
  for (const char* id : {"q1", "q2", "imap"})
    exec(std::string("INSERT INTO settings (scope, key, value, dirty, deleted) VALUES ('account:") + id +
         "', 'registerIdentity', '\"self\"', 0, 0)");
  auto own = test::run(main_resolver::own_identity_account_ids(pool));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::vector<std::string>{"m", "q1", "q2"}));
}

TEST_F(AccountStore, MainRepairGrantsOnlyWhenNoneAndNeverToGmail) {
  using Outcome = manager::GrantMainOutcome;
  // An unknown id is reported as an outcome value, not as an error.
  EXPECT_EQ(test::run(manager::grant_main_if_absent(pool, "ghost")).value(), Outcome::NotFound);
  add_raw("a", "a@x.test", "2026-01-01T00:00:01Z");
  // Here a is the sole account. The later grant to b, with two accounts stored and neither one
  // main, is reported as GrantedRecovery instead.
  EXPECT_EQ(test::run(manager::grant_main_if_absent(pool, "a")).value(), Outcome::GrantedFirst);
  add_raw("b", "b@x.test", "2026-01-01T00:00:02Z");
  EXPECT_EQ(test::run(manager::grant_main_if_absent(pool, "b")).value(), Outcome::AlreadyExists);
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(id) FROM accounts WHERE is_main = 1"), "a");

  exec("UPDATE accounts SET is_main = 0");
  EXPECT_EQ(test::run(manager::grant_main_if_absent(pool, "b")).value(), Outcome::GrantedRecovery);
  exec("UPDATE accounts SET is_main = 0, provider = 'gmail' WHERE id = 'a'");
  // The statement above touches only a, while b still holds the flag from the recovery grant.
  // Without this step a main account would exist and the Gmail refusal would not be what is
  // tested.
  exec("UPDATE accounts SET is_main = 0");
  auto gmail = test::run(manager::grant_main_if_absent(pool, "a"));
  ASSERT_FALSE(gmail);
  EXPECT_EQ(gmail.error(), error::IpcError::validation("error.auth.gmail_main_not_supported"));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts WHERE is_main = 1"), "0");
}

TEST_F(AccountStore, PolicyDecidesWhetherSubAccountsMayBeAdded) {
  // No main account: refused before anything else.
  auto denied = test::run(manager::add_account(pool, request("sub@y.test")));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), error::IpcError::validation("error.account.policy_multi_account_denied"));
  // A main account whose configuration lacks the key is refused too.
  add_raw("m", "main@x.test", "t", 1);
  EXPECT_FALSE(test::run(manager::add_account(pool, request("sub@y.test"))));
  // The one row is m itself, so neither refused request left an account behind.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts"), "1");
}

TEST_F(AccountStore, DomainAndHostGates) {
  add_raw("m", "main@x.test", "t", 1);
  allow_multiple("main@x.test",
                 ", \"AppSecondaryEmailDomains\": \" Y.test ; z.test\", \"AppServiceSecondaryHosts\": \"imap.x.test\", "
                 "\"AppSMTPConfiguration\": {\"ServerAddress\": \"SMTP.x.test\"}");
  auto domain = test::run(manager::add_account(pool, request("sub@w.test")));
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().message, "error.account.policy_sub_domain_denied");
  // The domain is now an allowed one, so the request gets past that gate and the changed IMAP host
  // is what refuses it.
  auto r = request("sub@y.test");
  r.imap_host = "other.test";
  auto host = test::run(manager::add_account(pool, r));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message, "error.account.policy_sub_host_denied");
  // The SMTP host may be the main one.
  EXPECT_TRUE(test::run(manager::add_account(pool, request("sub@y.test"))));
}

TEST_F(AccountStore, AddWritesOneTransactionWithCipherTextsAndRefusesDuplicates) {
  add_raw("m", "main@x.test", "2026-01-01T00:00:00Z", 1);
  allow_multiple("main@x.test");
  auto added = test::run(manager::add_account(pool, request("Sub@Y.test")));
  ASSERT_TRUE(added) << added.error();
  EXPECT_FALSE(added->is_default);
  EXPECT_FALSE(added->is_main);
  EXPECT_EQ(added->provider, "imap");
  EXPECT_EQ(added->register_identity, "main");
  ASSERT_TRUE(added->imap && added->smtp);
  EXPECT_EQ(added->imap->host, "imap.x.test");
  EXPECT_EQ(added->imap->security, "starttls");
  EXPECT_EQ(added->smtp->port, 465);

  const auto id = added->id;
  // Reads the stored text itself: it must not contain the password in the clear, yet must decrypt
  // back to it.
  auto sealed = test::scalar(pool, "SELECT encrypted FROM credentials WHERE account_id = '" + id + "' AND server_type = 'imap'");
  EXPECT_EQ(sealed.find("imap-pw"), std::string::npos);
  EXPECT_EQ(credential::decrypt(sealed).value_or("?"), "imap-pw");
  // Creation also fills the credential cache, so the password is at hand without a prior read.
  EXPECT_TRUE(credential::is_cached(id, "smtp"));

  auto dup = test::run(manager::add_account(pool, request("sub@y.TEST")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), error::IpcError::validation_with_detail("error.account.duplicate",
                                                                 "email=sub@y.TEST 은 이미 등록된 계정"));

  // A failing credential insert rolls the whole creation back.
  exec("CREATE TRIGGER refuse_smtp BEFORE INSERT ON credentials WHEN NEW.server_type = 'smtp' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = test::run(manager::add_account(pool, request("third@y.test")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.account.create_failed");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts WHERE email = 'third@y.test'"), "0");
  // The two rows are the IMAP and SMTP servers of the first added account, since m was inserted
  // without any. A partly kept third account would raise the count.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM server_configs"), "2");
}

TEST_F(AccountStore, MainCreationIsTheFirstDefaultAndOnlyOnce) {
  // Works on an empty store without any configuration row, where add_account refuses: the policy
  // gates do not apply on this path.
  auto main = test::run(manager::add_account_internal(pool, request("boss@x.test"), true));
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_default);
  EXPECT_TRUE(main->is_main);
  // Uses another email, so the refusal comes from the existing main account and not from a
  // duplicate address.
  auto second = test::run(manager::add_account_internal(pool, request("other@x.test"), true));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), error::IpcError::validation("error.account.main_exists"));
}

// A host no connection could use is not stored, for the main account as for a sub account (the sign-in's own
// creation too); a host typed with spaces around it is one of them.
TEST_F(AccountStore, CreationRefusesHostsNoConnectionCouldUse) {
  // The explicit length 7 keeps the NUL and the x after it; without it the string would end at
  // "127.1".
  for (const std::string& host : {std::string(), std::string("127.1\0x", 7), std::string("imap.x.test\r\n"),
                                  std::string(" imap.x.test "), std::string("imap..x.test")}) {
    // One host is spoiled at a time while the other stays valid, so the error detail must name the
    // field at fault.
    for (const std::string field : {"imap_host", "smtp_host"}) {
      SCOPED_TRACE(field + " " + ::testing::PrintToString(host));
      auto r = request("boss@x.test");
      (field == "imap_host" ? r.imap_host : r.smtp_host) = host;
      // Each refusal must leave the store empty, or the next round would fail with main_exists
      // instead of the host error.
      auto refused = test::run(manager::add_account_internal(pool, r, true));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), error::IpcError::validation_with_detail("error.validation.invalid_host", field));
    }
  }
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM accounts"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM server_configs"), "0");
}

// Three outcomes are told apart: true, false and no usable value. Text other than an accepted one,
// such as "yes", reads as false, while a number or a document that is not an object gives no
// value. unknown_default then differs by key: off for AllowMultipleAccounts, on for
// AllowTasksSync.
TEST_F(AccountStore, FieldBoolReadsBooleansAndTexts) {
  EXPECT_EQ(provisioning::field_bool(R"({"k": true})", "k"), true);
  EXPECT_EQ(provisioning::field_bool(R"({"k": "1"})", "k"), true);
  EXPECT_EQ(provisioning::field_bool(R"({"k": "yes"})", "k"), false);
  EXPECT_EQ(provisioning::field_bool(R"({"k": 1})", "k"), std::nullopt);
  EXPECT_EQ(provisioning::field_bool(R"([1])", "k"), std::nullopt);
  EXPECT_FALSE(provisioning::unknown_default("AllowMultipleAccounts"));
  EXPECT_TRUE(provisioning::unknown_default("AllowTasksSync"));
}

}  // namespace
}  // namespace brimlet::account
