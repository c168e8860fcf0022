// A vCard 4.0 card on a CardDAV server that converts between versions (the fake backend's address books, which
// hand a card as 3.0 unless asked for another version): the pass asks for 4.0, so the card is stored as its
// writer wrote it and its quoted TYPE list reads as a mobile number; an edit of the number that adds a second
// birthday is written back in 4.0 with the number's parameters, the birthday in 4.0's form and one BDAY, which
// such a server requires.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "commands/contacts/edit.h"
#include "contacts/provider.h"
#include "contacts/sync/pass.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "unit/contacts/contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

namespace fields = brimlet::contacts::fields;

constexpr const char* kCard40 =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Other Client//4.0//EN\r\nUID:c40\r\nFN:Ion Pop\r\nN:Pop;Ion;;;\r\n"
    "KIND:individual\r\nTEL;VALUE=uri;TYPE=\"cell,voice\";PREF=1:tel:+40-21-555-0101\r\nBDAY:19061210\r\n"
    "END:VCARD\r\n";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ConvertingDav : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    ContactsStoreTest::SetUp();
    account::credential::testing::reset_key_for_tests(std::string("converting-dav-machine"));
    caldav::client::testing::forget_dav_base_urls();
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    const auto port = fake.origin().substr(fake.origin().rfind(':') + 1);
    const std::string config =
        nlohmann::json{{"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(port)}}}}
            .dump();
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                     "('c1', 'a@example.org', 1, 1, '" + config + "', 't')");
    fake.control("POST", "/__fake/dav/cards/seed",
                 {{"books", {{{"name", "book"}, {"cards", {{{"name", "c40.vcf"}, {"data", kCard40}}}}}}}});
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  std::string server_card() { return fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]["c40.vcf"]["data"]; }

  brimlet::testing::FakeZeph fake;
  platform::AppHandle app = platform::AppHandle::create();
};

TEST_F(ConvertingDav, AVersionFourCardIsReadAndWrittenBackInItsOwnVersion) {
  auto pass = test::run(brimlet::contacts::sync::run_carddav_pass(pool, "acc", app, rt::CancellationToken(),
                                                                  caldav::push_gate::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  const std::string id = q("SELECT id FROM raw_contacts WHERE uid = 'c40'");
  ASSERT_FALSE(id.empty());
  // As written, 4.0's own forms included (the answer's XML carries its lines with bare line feeds).
  const std::string stored = q("SELECT vcard_data FROM raw_contacts WHERE id = '" + id + "'");
  EXPECT_NE(stored.find("VERSION:4.0\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\nTEL;VALUE=uri;TYPE=\"cell,voice\";PREF=1:tel:+40-21-555-0101\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\nBDAY:19061210\n"), std::string::npos) << stored;
  auto detail = test::run(brimlet::contacts::provider::get_contact_detail(pool, id));
  ASSERT_TRUE(detail) << detail.error();
  auto edited = detail->to_field_inputs();
  bool phone_seen = false;
  for (auto& f : edited) {
    if (auto* phone = std::get_if<fields::Phone>(&f)) {
      EXPECT_EQ(phone->label, "mobile") << "a quoted TYPE list is read as its values";
      phone->number = "tel:+40-21-555-0199";
      phone_seen = true;
    }
  }
  ASSERT_TRUE(phone_seen);
  edited.emplace_back(fields::EventDate{"birthday", {}, "1907-01-11"});

  UpdateContactRequest request;
  request.fields = edited;
  auto updated = test::run(update_contact(ContactServices{pool, app}, "acc", id, request));
  ASSERT_TRUE(updated) << updated.error().message << " " << updated.error().detail.value_or("");
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] {
    return q("SELECT COALESCE(push_status, '-') || (etag IS NOT NULL) FROM raw_contacts WHERE id = '" + id + "'") == "ok1";
  })) << q("SELECT COALESCE(push_status, '-') FROM raw_contacts WHERE id = '" + id + "'") << server_card();

  const std::string card = server_card();
  EXPECT_NE(card.find("VERSION:4.0\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("\r\nTEL;VALUE=uri;TYPE=\"cell,voice\";PREF=1:tel:+40-21-555-0199\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("\r\nBDAY:19061210\r\n"), std::string::npos) << card;
  EXPECT_EQ(occurrences(card, "\nBDAY"), 1u) << card;
  EXPECT_NE(card.find(".X-ABDate:1907-01-11\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("\r\nKIND:individual\r\n"), std::string::npos) << card;
  // Every read of the book asked for the version the card is written in.
  const auto asked = fake.control("GET", "/__fake/dav/cards/state")["asked"];
  ASSERT_FALSE(asked.empty());
  for (const auto& version : asked) EXPECT_EQ(version, "4.0");
}

}  // namespace
}  // namespace brimlet::commands::contacts
