// Names for a recipient field: the local directories in their order, each address once, the company directory
// only for the account's own domain (never a subdomain) and at most ten times per call, an entry that merely
// repeats its address never taken as a name, and the directory's answer read strictly.
#include <gtest/gtest.h>

#include "contacts/company_recipients.h"
#include "contacts/name_resolve.h"
#include "contacts/provider.h"
#include "contacts_fixture.h"

namespace brimlet::contacts::name_resolve {
namespace {

using test::exec;
using company_recipients::CompanyRecipient;

// Plays the server side of the company directory: it notes every address it is asked for and
// answers from a fixed script. The tests can therefore check two things at once, the names that
// come back and which addresses were sent out at all.
class ScriptedDirectory final : public CompanyRecipientLookup {
 public:
  asio::awaitable<std::expected<std::vector<CompanyRecipient>, error::IpcError>> lookup(db::pool::PoolHandle,
                                                                                       std::string,
                                                                                       std::string email) override {
    asked.push_back(email);
    // The failing address shows that one refused request only leaves that address without a name;
    // the names found for the others are still returned.
    if (email == "down@example.org") co_return std::unexpected(error::IpcError::network("error.network.request_failed"));
    // Three entries test the choice. The first belongs to another address, the second matches but
    // its name is the address again in other capitals, and only the third, matching without regard
    // to case, gives a usable name: "Kim Minji".
    if (email == "kim@example.org") {
      co_return std::vector<CompanyRecipient>{{"other@example.org", std::string("Other")},
                                              {"KIM@example.org", std::string("kim@EXAMPLE.org")},
                                              {"Kim@Example.org", std::string("Kim Minji")}};
    }
    co_return std::vector<CompanyRecipient>{};
  }
  // Filled in call order before an answer is picked, so failed and empty lookups count as well.
  std::vector<std::string> asked;
};

class NameResolution : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, because the inserts below work on the pool and accounts of that
    // fixture.
    ContactsStoreTest::SetUp();
    // Two of the rows must yield nothing for account acc: s2 has a name of blanks only, and s3
    // belongs to gacc.
    exec(pool, "INSERT INTO suggest_contacts (id, account_id, email, display_name, source, last_used_at, created_at) VALUES "
               "('s1', 'acc', 'jin@partner.test', 'Jin Park', 'received', 't', 't'), "
               "('s2', 'acc', 'blank@partner.test', '  ', 'received', 't', 't'), "
               "('s3', 'gacc', 'only-g@partner.test', 'G only', 'received', 't', 't')");
    exec(pool, "INSERT INTO orgchart_users (id, account, display_name, emails_json) VALUES "
               "('u1', 'boss', ' Boss ', '[{\"address\":\"Boss@Example.org\",\"primary\":true}]')");
    exec(pool, "INSERT INTO shared_contacts (id, display_name, primary_email, raw_json) VALUES "
               "('sc', 'Shared Lee', 'lee@partner.test', '{}')");
    auto done = test::run(provider::insert_contact(
        pool, provider::NewContact{"c", "book", "acc", "u", std::string("Sora Kim"), {}, {}, {},
                                   {fields::Email{"home", {}, "Sora@X.test"}}, false}));
    ASSERT_TRUE(done);
    // The org chart outranks the personal contact for the same address.
    auto again = test::run(provider::insert_contact(
        pool, provider::NewContact{"c2", "book", "acc", "u2", std::string("Contact Boss"), {}, {}, {},
                                   {fields::Email{"home", {}, "boss@example.org"}}, false}));
    ASSERT_TRUE(again);
  }
  std::string resolve(std::vector<std::string> emails) {
    // Flattens the pairs to "address=name|..." in the order returned, so one string comparison
    // covers order, spelling and omissions.
    auto pairs = test::run(resolve_display_names(directory, pool, "acc", std::move(emails)));
    std::string out;
    for (const auto& [email, name] : pairs) out += (out.empty() ? "" : "|") + email + "=" + name;
    return out;
  }
  ScriptedDirectory directory;
};

TEST_F(NameResolution, LocalDirectoriesInOrderThenTheOwnDomainsCompanyDirectory) {
  EXPECT_EQ(resolve({"  JIN@partner.test", "kim@example.org", "sora@x.test", "jin@partner.test", "boss@example.org",
                     "lee@partner.test", "blank@partner.test", "only-g@partner.test", "x@sub.example.org",
                     "down@example.org", "   "}),
            "JIN@partner.test=Jin Park|sora@x.test=Sora Kim|boss@example.org=Boss|lee@partner.test=Shared Lee|"
            "kim@example.org=Kim Minji");
  EXPECT_EQ(directory.asked, (std::vector<std::string>{"kim@example.org", "down@example.org"}))
      << "only own-domain addresses nobody local named; a subdomain is another domain";
}

TEST_F(NameResolution, AtMostTenServerLookupsAndFiftyAddresses) {
  std::vector<std::string> many;
  // Twelve addresses of the account's own domain, none known locally, would need twelve requests;
  // exactly ten go out and the last two stay unnamed.
  for (int i = 0; i < 12; ++i) many.push_back("n" + std::to_string(i) + "@example.org");
  EXPECT_EQ(resolve(many), "");
  EXPECT_EQ(directory.asked.size(), 10u);
  std::vector<std::string> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("p" + std::to_string(i) + "@partner.test");
  // Jin has a local name, so an empty result can only come from the cut at 50 addresses, not from
  // a missing entry.
  sixty.push_back("jin@partner.test");
  EXPECT_EQ(resolve(sixty), "") << "the 61st address is past the limit of 50";
}

TEST(CompanyDirectoryAnswer, ReadStrictly) {
  using company_recipients::parse_company_recipients;
  // A body of white space alone reads as an empty list, not as an error.
  auto empty = parse_company_recipients("  \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Bad entries are skipped one by one while the list survives: a number as address, a bare string
  // and an object without an address vanish. A blank name becomes no name, and both address and
  // name are trimmed.
  auto mixed = parse_company_recipients(
      R"([{"email":" a@example.org ","name":"  "},{"email":7},"x",{"name":"no address"},{"email":"b@example.org","name":" B "}])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<CompanyRecipient>{{"a@example.org", std::nullopt}, {"b@example.org", std::string("B")}}));
  // A lone object, an array cut off before its bracket and null are each refused as a whole,
  // unlike a bad entry inside a proper array.
  for (const char* bad : {"{\"email\":\"a@b\"}", "[{\"email\":\"a@b\"}", "null"}) {
    auto refused = parse_company_recipients(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "error.platform.server.internal") << bad;
  }
  EXPECT_EQ(parse_company_recipients("{}").error().detail.value_or(""), "member/recipients 응답 형식 오류: 예상 배열, 실제 object");
}

}  // namespace
}  // namespace brimlet::contacts::name_resolve
