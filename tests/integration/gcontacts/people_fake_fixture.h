#pragma once
// A store whose Gmail account "gacc" talks to the fake's People routes: passes run on a runtime of their own, the
// fake seeded and edited as the web would, the People requests of the journal, and local contacts made with the
// contact create command.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/contacts/create.h"
#include "contacts/categories.h"
#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/google_fake_store.h"
#include "unit/mail/mail_fixture.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::contacts::google_sync {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeMatch;
using brimlet::testing::FakeZeph;
using Json = nlohmann::json;
namespace f = ::brimlet::contacts::fields;

constexpr const char* kEmail = "g@example.org";  // the fixture's Gmail account "gacc"
constexpr const char* kConnections = "/google/people/v1/people/me/connections";
constexpr const char* kPeoplePrefix = "/google/people/v1/";

class GooglePeopleFixture : public brimlet::testing::GoogleFakeStoreTest {
 protected:
  static void SetUpTestSuite() { start_suite_fake("gpeople-machine"); }

  void SetUp() override {
    MailStoreTest::SetUp();
    // The contact commands start their Google push on the process's runtime.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    fake().reset();
    ASSERT_NO_FATAL_FAILURE(store_token(fake().gmail_token(kEmail)));
  }

  std::expected<std::pair<std::int64_t, std::int64_t>, std::string> pass() {
    return rt::testing::run_on(runtime.executor(), run_google_pass(pool, "gacc", cancel));
  }
  Json seed(Json body) {
    body["email"] = kEmail;
    return fake().control("POST", "/__fake/people", body);
  }
  Json web_edit(Json body) {
    body["email"] = kEmail;
    return fake().control("POST", "/__fake/people/edit", body);
  }
  Json server() { return fake().control("GET", "/__fake/people?email=" + std::string(kEmail)); }
  std::string book() { return q("SELECT id FROM address_books WHERE url = 'google-contacts:gacc'"); }
  // People requests of the journal, as "METHOD path", in order.
  std::vector<std::string> people_calls() {
    std::vector<std::string> out;
    for (const auto& r : fake().journal()) {
      if (r.path.starts_with(kPeoplePrefix)) out.push_back(r.method + " " + r.path.substr(std::string(kPeoplePrefix).size()));
    }
    return out;
  }
  std::size_t calls_to(const std::string& what) {
    std::size_t n = 0;
    for (const auto& c : people_calls()) n += c == what ? 1 : 0;
    return n;
  }
  // A new contact the user makes with the create command, its labels picked by name among the account's: dirty, no
  // etag, no url. The command's own push goes nowhere here (no Google contact sync is installed in this process),
  // so the passes a test runs are the only ones that write to Google. Its id.
  std::string new_local(const std::string& given, std::optional<std::string> labels = std::nullopt) {
    commands::contacts::CreateContactRequest r;
    r.address_book_id = book();
    r.display_name = given;
    r.fields = {f::Name{given, "Local", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt},
                f::Email{"work", std::nullopt, given + "@local.example"}};
    if (labels) {
      r.label_ids.emplace();
      for (const auto& name : categories::split_categories(labels)) {
        const std::string group = q("SELECT resource_name FROM contact_groups WHERE account_id = 'gacc' AND name = '" +
                                    name + "'");
        EXPECT_FALSE(group.empty()) << "no label " << name;
        r.label_ids->push_back(group);
      }
    }
    auto made = rt::testing::run_on(runtime.executor(),
                                    commands::contacts::create_contact({pool, app}, "gacc", std::move(r)));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : "";
  }
  // A new local contact whose create the fake applies and whose answer it drops (after `before_push` had its say
  // on the row), pushed by one pass: held as uncertain, the pull's copy of the person beside it. Its id.
  std::string lost_create(const std::function<void(const std::string&)>& before_push = {}) {
    seed({{"count", 0}});
    fake().control("POST", "/__fake/people/edit", {{"email", kEmail}, {"settings", {{"drop_after_create", 1}}}});
    if (!pass()) return {};
    const std::string id = new_local("lost");
    if (before_push) before_push(id);
    if (!pass()) return {};
    return id;
  }
  std::string id_of(const std::string& resource) {
    return q("SELECT id FROM raw_contacts WHERE uid = '" + resource + "'");
  }
  void edit_local(const std::string& id, const std::string& given) {
    provider::ContactUpdate u;
    u.id = id;
    u.display_name = given;
    u.fields = {f::Name{given, "Edited", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt}};
    auto done = rt::testing::run_on(runtime.executor(), provider::update_contact(pool, u));
    ASSERT_TRUE(done) << done.error();
  }
  std::string snapshot() {
    return q("SELECT group_concat(id || updated_at || IFNULL(etag, '-') || dirty || IFNULL(categories, '-'), ';') "
             "FROM (SELECT * FROM raw_contacts ORDER BY id)") +
           "|" + q("SELECT group_concat(id || name || updated_at, ';') FROM contact_groups") + "|" +
           q("SELECT IFNULL(ctag, '-') FROM address_books WHERE url = 'google-contacts:gacc'") + "|" +
           q("SELECT COUNT(*) FROM raw_contacts_data") + "|" + q("SELECT COUNT(*) FROM contacts_fts");
  }

  rt::Runtime runtime{2};
  rt::CancellationToken cancel;
  platform::AppHandle app = platform::AppHandle::create();
};

}  // namespace brimlet::contacts::google_sync
