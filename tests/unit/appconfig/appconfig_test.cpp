// The provisioning configuration: the summary of an answer's first entry and its refusals, the store (applied
// entry kept or moved, a bad entry rolls the whole answer back, DAV addresses kept, the guards), and the policy
// drawn from the main account's applied entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "appconfig/policy.h"
#include "appconfig/storage.h"
#include "auth/api_client.h"

namespace brimlet::appconfig {
namespace {

using Json = nlohmann::json;

// Wraps entries in the nested form of a successful answer, code 200 with the list under
// data.appconfig. The summary tests and the store's save helper both build on it; other shapes are
// written out where a test needs them.
Json answer(Json entries) { return Json{{"code", 200}, {"data", {{"appconfig", std::move(entries)}}}}; }

TEST(AppConfigSummary, FirstEntryAndRefusals) {
  using auth::api_client::summarise_answer;
  // The second entry says basic, so the expected oauth2 shows that the first entry alone decides.
  // auth_type and provider come out in lower case, while service_provider keeps the spelling that
  // was sent.
  auto google = summarise_answer(answer(Json::array({{{"AppAuthenticationMethod", "OAuth2"},
                                                      {"AppEmailServiceProvider", "Google Workspace"}},
                                                     {{"AppAuthenticationMethod", "basic"}}})));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->auth_type, "oauth2");
  EXPECT_EQ(google->provider, "google workspace");
  EXPECT_EQ(google->service_provider, std::optional<std::string>("Google Workspace"));
  EXPECT_EQ(google->oauth_provider, std::optional<std::string>("gmail"));

  // The list may also stand at the top level, without code or data. An entry with no keys is
  // accepted and gives the default result, not a refusal.
  auto flat = summarise_answer(Json{{"appconfig", Json::array({Json::object()})}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, auth::models::CheckEmailResult{});

  // Here the SMTP configuration is a string that itself holds JSON; the loop below sends it as an
  // object, and both forms are read. The security value " 1 " is trimmed before it maps to
  // starttls. A port sent as the string "993" leaves server_port empty.
  auto smtp = summarise_answer(answer(Json::array(
      {{{"AppSMTPConfiguration", R"({"ServerAddress":"smtp.x","ServerPort":587,"TransportSecurity":" 1 "})"},
        {"AppServicePort", "993"}}})));
  EXPECT_EQ(smtp->smtp_host, std::optional<std::string>("smtp.x"));
  EXPECT_EQ(smtp->smtp_port, std::optional<std::int64_t>(587));
  EXPECT_EQ(smtp->smtp_security, std::optional<std::string>("starttls"));
  EXPECT_FALSE(smtp->server_port);
  // Values without a known meaning leave smtp_security empty and do not fail the whole answer.
  for (Json security : {Json(2), Json("tls"), Json(0.0)}) {
    auto s = summarise_answer(answer(Json::array({{{"AppSMTPConfiguration", {{"TransportSecurity", security}}}}})));
    EXPECT_FALSE(s->smtp_security) << security.dump();
  }
  // OAuth without a named service provider falls back to provider imap with quorvane as the OAuth
  // provider.
  auto quorvane = summarise_answer(answer(Json::array({{{"AppAuthenticationMethod", "oauth2"}}})));
  EXPECT_EQ(quorvane->provider, "imap");
  EXPECT_EQ(quorvane->oauth_provider, std::optional<std::string>("quorvane"));

  struct Refusal {
    Json doc;
    std::string key;
    std::optional<std::string> detail;
  };
  // All four share the code not_found, so only the message key tells them apart. A refusing code
  // needs a non-empty message to become not_quorvane, with a detail built from both; the same 403
  // with an empty message falls back to the general key, as do an empty list under code 200 and a
  // document that is no object.
  for (const auto& r : std::vector<Refusal>{
           {Json{{"code", 200}, {"message", "OK"}, {"data", {{"appconfig", Json::array()}}}}, "error.auth.appconfig_failed", {}},
           {Json{{"code", "403"}, {"message", "nope"}}, "error.auth.not_quorvane", "code=403 message=nope"},
           {Json{{"code", "403"}, {"message", ""}}, "error.auth.appconfig_failed", {}},
           {Json::array(), "error.auth.appconfig_failed", {}}}) {
    auto refused = summarise_answer(r.doc);
    ASSERT_FALSE(refused) << r.doc.dump();
    EXPECT_EQ(refused.error().code, error::ErrorCode::not_found);
    EXPECT_EQ(refused.error().message, r.key) << r.doc.dump();
    EXPECT_EQ(refused.error().detail, r.detail) << r.doc.dump();
  }
}

// Each test gets a new fixture and so its own migrated database. The pool is declared after dir
// because members are destroyed in reverse order: the handle goes before the directory object it
// was opened in.
class Store : public ::testing::Test {
 protected:
  void SetUp() override { pool = test::migrated_pool(dir.path()); }
  // Reads the table directly, so the checks on which entry is applied do not lean on the storage
  // functions under test.
  std::string applied(const std::string& email) {
    return test::scalar(pool, "SELECT appconfig_id FROM app_configs WHERE is_applied = 1 AND email = '" + email + "'");
  }
  // The result has two levels: an error for a bad entry, and a bool that is false when the answer
  // was not stored without that being an error, as when a guard declines.
  storage::Result<bool> save(Json entries, storage::SaveGuard guard = storage::Unguarded{}) {
    return test::run(storage::save_response_guarded(std::move(guard), pool, "a@x.test", answer(std::move(entries))));
  }
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(Store, AppliedEntryIsKeptWhileSentAndABadEntryStoresNothing) {
  ASSERT_TRUE(*save(Json::array({{{"appconfig_id", 10}}, {{"appconfig_id", 20}}})));
  EXPECT_EQ(applied("a@x.test"), "10");
  // The order of the entries matters only when a new one must be chosen: 10 is still among those
  // sent, so it stays applied although 20 now leads.
  ASSERT_TRUE(*save(Json::array({{{"appconfig_id", 20}}, {{"appconfig_id", 10}}})));
  EXPECT_EQ(applied("a@x.test"), "10");
  // 10 is no longer sent, so the mark moves to the first entry, 30, and not to the already known
  // 20. The row of 10 stays in the table, which makes the count 3.
  ASSERT_TRUE(*save(Json::array({{{"appconfig_id", 30}}, {{"appconfig_id", 20}}})));
  EXPECT_EQ(applied("a@x.test"), "30");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM app_configs"), "3");

  // 40 is valid and comes first, but the id "10" is a string and counts as missing. Nothing of the
  // answer remains: no row for 40, and 30 keeps its mark although this answer does not send it.
  auto bad = save(Json::array({{{"appconfig_id", 40}}, {{"appconfig_id", "10"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "error.appconfig.missing_id");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM app_configs"), "3");
  EXPECT_EQ(applied("a@x.test"), "30");

  EXPECT_FALSE(*test::run(storage::save_response(pool, "a@x.test", Json{{"code", 404}})));
  auto listed = test::run(storage::list_for(pool, "a@x.test"));
  ASSERT_EQ(listed->size(), 3u);
  // The applied entry leads the list although its id is the highest.
  EXPECT_EQ((*listed)[0].appconfig_id, 30);
  EXPECT_EQ((*listed)[1].appconfig_id, 10);
  // This lookup compares the address exactly, so another case finds nothing and gives an empty
  // value, not an error.
  EXPECT_FALSE(*test::run(storage::get_applied(pool, "A@x.test")));

  auto missing = test::run(storage::set_applied(pool, "b@x.test", 10));
  EXPECT_EQ(missing.error().message, "error.appconfig.not_found");
  ASSERT_TRUE(test::run(storage::set_applied(pool, "a@x.test", 20)));
  EXPECT_EQ(applied("a@x.test"), "20");
}

TEST_F(Store, DavAddressesSurviveAnAnswerWithout) {
  ASSERT_TRUE(*save(Json::array({{{"appconfig_id", 1}, {"workspace_id", "7"},
                                  {"AppCalDAVConfiguration", {{"ServerAddress", "dav.x"}}}}})));
  // A workspace id sent as a string is stored as NULL, not converted to a number.
  EXPECT_EQ(test::scalar(pool, "SELECT workspace_id IS NULL FROM app_configs"), "1");
  // A blank address counts as no address, so the one saved earlier for the same id is carried into
  // the new raw entry.
  ASSERT_TRUE(*save(Json::array({{{"appconfig_id", 1}, {"AppCalDAVConfiguration", {{"ServerAddress", "  "}}}}})));
  auto kept = test::run(storage::get_applied(pool, "a@x.test"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept).raw["AppCalDAVConfiguration"]["ServerAddress"], "dav.x");
}

TEST_F(Store, GuardsAndThePolicyOfTheMainAccount) {
  // There are no accounts yet, so the guard lets the first one through.
  EXPECT_TRUE(*save(Json::array({{{"appconfig_id", 1}}}), storage::KnownOrFirstAccount{}));
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, is_main, created_at, updated_at) VALUES "
                   "('m', 'boss@corp.test', 'B', 1, 't', 't'), ('s', 'A@X.test', 'S', 0, 't', 't')");
  EXPECT_TRUE(*save(Json::array({{{"appconfig_id", 2}}}), storage::KnownOrFirstAccount{}));
  EXPECT_TRUE(*save(Json::array({{{"appconfig_id", 3}}}), storage::SubAccount{"s"}));
  EXPECT_FALSE(*save(Json::array({{{"appconfig_id", 4}}}), storage::SubAccount{"m"}));

  EXPECT_FALSE(test::run(policy::allows(pool, "AllowMultipleAccounts")));
  EXPECT_TRUE(test::run(policy::allows(pool, "AllowEmailSync")));
  test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                   "('c', 'boss@corp.test', 1, 1, '{\"AllowEmailSync\": \"false\", \"AllowMultipleAccounts\": \"TRUE\", "
                   "\"AllowCalendarSync\": 0, \"AppSecondaryEmailDomains\": \" Y.test ; ; z.test\", "
                   "\"AppServiceSecondaryHosts\": \"imap.y.test\", \"AppSMTPConfiguration\": "
                   "\"{\\\"ServerAddress\\\": \\\" SMTP.main \\\"}\"}', 't')");
  EXPECT_EQ(test::run(policy::ensure_email_sync_allowed(pool)).error().message, "error.mail.policy_email_sync_denied");
  // The string "TRUE" does not switch this permission on, and the number 0 below does not switch
  // calendar sync off; both keep their defaults. A key the entry lacks is allowed.
  EXPECT_FALSE(test::run(policy::allows(pool, "AllowMultipleAccounts")));
  EXPECT_TRUE(test::run(policy::allows(pool, "AllowCalendarSync")));
  EXPECT_TRUE(test::run(policy::allows(pool, "SomethingNew")));
  for (const auto& [email, ok] : std::vector<std::pair<std::string, bool>>{
           {"u@Y.TEST", true}, {"u@z.test", true}, {"u@sub.y.test", false}, {"nobody", false}, {"a@b@z.test", true}}) {
    EXPECT_EQ(test::run(policy::ensure_sub_account_domain_allowed(pool, email)).has_value(), ok) << email;
  }
  struct Hosts {
    const char* imap;
    const char* smtp;
    bool ok;
  };
  // An empty host is not checked, but each one given must pass. The main account's own SMTP server
  // is accepted for SMTP only, so the same name as IMAP host is refused.
  for (const auto& h : std::vector<Hosts>{{" IMAP.y.test ", "", true},
                                          {"", "smtp.main", true},
                                          {"imap.y.test", "other", false},
                                          {"smtp.main", "", false}}) {
    EXPECT_EQ(test::run(policy::ensure_sub_account_hosts_allowed(pool, h.imap, h.smtp)).has_value(), h.ok)
        << h.imap << " " << h.smtp;
  }
  auto summary = policy::to_json(policy::app_policy(test::run(policy::resolved_appconfig(pool))));
  // The text is compared whole, so the order of the keys counts too. Contacts and tasks are absent
  // from the entry and show their default, true.
  EXPECT_EQ(summary.dump(), R"({"multiple_accounts":false,"email_sync":false,"calendar_sync":true,"contacts_sync":true,"tasks_sync":true,"resolved":true})");
}

}  // namespace
}  // namespace brimlet::appconfig
