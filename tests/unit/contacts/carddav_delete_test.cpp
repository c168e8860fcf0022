// The CardDAV delete of a removed contact against a scripted server: 404 counts as done and the row goes for good,
// a refused If-Match is judged on the copy read back (the tombstone waits, told to the windows, while nothing is
// decided), no ETag means no precondition, and without credentials no request is sent at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "../gmail/sim_clock.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "commands/contacts/background.h"
#include "contacts/provider.h"
#include "contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using test::exec;

asio::awaitable<bool> deleted_then(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

class CardDavDelete : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    account::credential::testing::reset_key_for_tests(std::string("carddav-delete-machine"));
    caldav::client::testing::forget_dav_base_urls();
    exec(pool,
         "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
         "updated_at) VALUES ('s', 'acc', 'imap', 'imap.example.test', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    connection = std::make_shared<caldav::client::DavConnection>();
    connection->clock = &clock;
    connection->send = [this](Request request) -> asio::awaitable<std::expected<Response, TransportError>> {
      requests.push_back(request);
      const int status = script.empty() ? 599 : script.front();
      if (!script.empty()) script.pop_front();
      co_return Response::canned(status, {}, "");
    };
    app.listen("db:contact_sync_failed", [this](const nlohmann::json& p) { failures.push_back(p); });
    auto added = test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{"c", "book", "acc", "u", std::string("C"), {}, std::string("/b/u.vcf"),
                                                      {}, {brimlet::contacts::fields::Note{"n"}}, true}));
    ASSERT_TRUE(added);
    ASSERT_TRUE(test::run(brimlet::contacts::provider::delete_contact(pool, "c")));
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }
  void with_server() {
    exec(pool,
         "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c1', "
         "'a@example.org', 1, 1, '{\"AppCardDAVConfiguration\":{\"ServerAddress\":\"dav.example.test\"}}', 't')");
  }
  void remove(std::optional<std::string> etag, std::string account = "acc") {
    clock.run(io, deleted_then(carddav_delete(app, pool, account, "c", "/b/u.vcf", std::move(etag), connection)));
  }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<caldav::client::DavConnection> connection;
  std::deque<int> script;
  std::vector<Request> requests;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> failures;
};

TEST_F(CardDavDelete, NotFoundIsDoneAndTheRowGoesWithEverything) {
  with_server();
  script = {404};
  remove(std::nullopt);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].url, "https://dav.example.test/b/u.vcf");
  EXPECT_FALSE(platform::http::find_header(requests[0].headers, "If-Match")) << "no ETag, no precondition";
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM raw_contacts) || (SELECT COUNT(*) FROM raw_contacts_data) || "
              "(SELECT COUNT(*) FROM contacts_fts)"),
            "000");
  EXPECT_TRUE(failures.empty());
}

// A refused If-Match is judged on the copy read back: one that cannot be read (a server error, or no ETag to
// delete it under) decides nothing and the tombstone waits for the next pass; a copy gone is the deletion done.
struct RefusedDelete {
  const char* name;
  std::deque<int> answers;  // the DELETE's, then the reads'
  std::string rows;         // the tombstone's deleted, dirty and push state; "" once it went
  std::vector<int> told;    // the statuses of the failure events
};

class CardDavDeleteRefused : public CardDavDelete, public ::testing::WithParamInterface<RefusedDelete> {};

TEST_P(CardDavDeleteRefused, IsJudgedOnTheCopyReadBack) {
  const RefusedDelete& c = GetParam();
  with_server();
  script = c.answers;
  remove(std::string("\"e1\""));
  ASSERT_EQ(requests.size(), c.answers.size());
  EXPECT_EQ(platform::http::find_header(requests[0].headers, "If-Match").value_or(""), "\"e1\"");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, "GET");
  EXPECT_EQ(q("SELECT COALESCE(group_concat(deleted || dirty || push_status), '') FROM raw_contacts"), c.rows);
  std::vector<int> told;
  for (const auto& f : failures) {
    EXPECT_EQ(f["op"], "delete");
    told.push_back(f["status"].get<int>());
  }
  EXPECT_EQ(told, c.told);
}

INSTANTIATE_TEST_SUITE_P(Reads, CardDavDeleteRefused,
                         ::testing::Values(RefusedDelete{"ServerError", {412, 503, 503, 503, 503}, "11failed_transient", {0}},
                                           RefusedDelete{"NoEtag", {412, 200}, "11failed_transient", {0}},
                                           RefusedDelete{"Gone", {412, 404}, "", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardDavDelete, WithoutCredentialsNothingIsSent) {
  remove(std::nullopt, "no-such-account");
  EXPECT_TRUE(requests.empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["op"], "delete");
  EXPECT_EQ(q("SELECT deleted || dirty || COALESCE(push_status, '-') FROM raw_contacts"), "11-");
}

}  // namespace
}  // namespace brimlet::commands::contacts
