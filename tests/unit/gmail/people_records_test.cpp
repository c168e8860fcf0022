// The People records from both readers: what reads, what fails the whole answer, and that the body reader and
// the value reader agree on every document except a repeated key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gmail/contacts/decode.h"

namespace brimlet::gmail::contacts {
namespace {

namespace d = decode;
using nlohmann::json;

// The body reader takes whole pages, so a single person is wrapped in the smallest page that holds
// one.
std::string page_of(const std::string& person) { return R"({"connections":[)" + person + "]}"; }

struct PersonCase {
  const char* person;
  bool reads;
};

// Each person inside a page through the body reader, and alone through the value reader.
TEST(PeopleRecords, PersonDocumentsReadOrFailTheSameInBothReaders) {
  // Null is accepted for an etag, a date or an entry's metadata, but not for a resource name, a
  // list, a list's entry or a flag. Numbers must be whole and written so, which rules out 5.0. A
  // month of 13 reads and -1 does not, while a year may be negative; 2147483648 is one past the
  // largest 32-bit signed value. Unknown members are skipped at any depth.
  const PersonCase cases[] = {
      {R"({})", true},
      {R"({"resourceName":null})", false},
      {R"({"etag":null})", true},
      {R"({"names":null})", false},
      {R"({"names":[]})", true},
      {R"({"metadata":{}})", true},
      {R"({"metadata":{"deleted":null}})", false},
      {R"({"metadata":{"deleted":true,"sources":[{"x":1}]}})", true},
      {R"({"organizations":[{"title":5}]})", false},
      {R"({"organizations":[{"title":"CTO","jobDescription":"x"}]})", true},
      {R"({"unknown":{"a":[1,{"b":[null,{}]}]}})", true},
      {R"({"photos":[null]})", false},
      {R"({"photos":[{"default":"true"}]})", false},
      {R"({"photos":[{"default":null}]})", false},
      {R"({"relations":[{"person":3}]})", false},
      {R"({"birthdays":[{"date":{"year":1990,"month":2,"day":30}}]})", true},
      {R"({"birthdays":[{"date":{"month":13}}]})", true},
      {R"({"birthdays":[{"date":{"month":-1}}]})", false},
      {R"({"birthdays":[{"date":{"month":5.0}}]})", false},
      {R"({"birthdays":[{"date":{"day":1.0}}]})", false},
      {R"({"birthdays":[{"date":{"year":-44}}]})", true},
      {R"({"birthdays":[{"date":{"year":2147483648}}]})", false},
      {R"({"birthdays":[{"date":"1990-01-01"}]})", false},
      {R"({"birthdays":[{"date":null,"text":"spring"}]})", true},
      {R"({"nicknames":[{"metadata":{"primary":null}}]})", false},
      {R"({"nicknames":[{"metadata":null}]})", true},
      {R"({"emailAddresses":{}})", false},
  };
  for (const auto& c : cases) {
    const auto body = d::connections_page(page_of(c.person));
    // The reader's error is asked for only when there is no value, and names the reason beside the
    // case.
    EXPECT_EQ(body.has_value(), c.reads) << c.person << " body: " << (body ? "" : body.error());
    // The value reader starts from JSON already parsed and takes the person alone; its verdict
    // must match the one above, so a rule changed in one reader has to change in the other.
    const auto value = d::person(json::parse(c.person));
    EXPECT_EQ(value.has_value(), c.reads) << c.person << " value: " << (value ? "" : value.error());
  }
}

TEST(PeopleRecords, ARepeatedKnownKeyFailsTheBodyReaderButNotTheValueReader) {
  // The repeated key sits inside a nickname, not at the top, so the check has to reach nested
  // records.
  const std::string person = R"({"resourceName":"people/c1","nicknames":[{"value":"a","value":"b"}]})";
  const auto body = d::connections_page(page_of(person));
  ASSERT_FALSE(body.has_value());
  // Searched for inside the message, so text around it, such as a position, may change freely.
  EXPECT_NE(body.error().find("duplicate field `value`"), std::string::npos) << body.error();
  // json::parse keeps the last of two equal keys, so the value reader never sees the repeat and
  // reads "b".
  const auto value = d::person(json::parse(person));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->nicknames.at(0).value, "b");
  // Unknown keys may repeat.
  EXPECT_TRUE(d::connections_page(page_of(R"({"x":1,"x":2,"resourceName":"people/c2"})")).has_value());
  // A group is read from its text too, so a repeated name fails it in the same way.
  EXPECT_FALSE(d::group(R"({"name":"a","name":"b"})").has_value());
}

TEST(PeopleRecords, OneBadPersonFailsTheWholePage) {
  // The first person would read well alone, but the second has null names. The page gives an error
  // and no partial list, so a caller cannot store the sync token s1 with a person missing.
  const std::string page = R"({"connections":[{"resourceName":"people/c1"},{"resourceName":"people/c2","names":null}],
                              "nextSyncToken":"s1"})";
  EXPECT_FALSE(d::connections_page(page).has_value());
  EXPECT_FALSE(d::connections_page(R"({"connections":null})").has_value());
  EXPECT_FALSE(d::connections_page(R"({"connections":[null]})").has_value());
  // Text after the closing brace fails the page even though the document before it is complete.
  EXPECT_FALSE(d::connections_page(R"({"connections":[]} trailing)").has_value());
  EXPECT_FALSE(d::connections_page(R"([])").has_value());
}

TEST(PeopleRecords, APageKeepsOrderTokensAndEveryMember) {
  // The members mix what is kept with what must be passed over: a source inside metadata, an
  // extendedAddress, and a lower-case resourcename that must not replace the real key, since keys
  // match by exact case.
  const std::string page = R"({
    "connections":[
      {"resourceName":"people/c1","etag":"","names":[{"metadata":{"primary":true,"source":{"type":"CONTACT"}}}],
       "nicknames":[{"value":"b"},{"value":"a"}],"resourcename":"ignored",
       "organizations":[{"name":"N","department":"D","title":"T","location":"L"}],
       "addresses":[{"formattedValue":"F","type":"home","streetAddress":"S","city":"C","region":"R","postalCode":"P",
                     "country":"K","poBox":"B","extendedAddress":"dropped"}],
       "imClients":[{"username":"u","protocol":"p","type":"t"}],
       "photos":[{"url":"https://p","default":true,"metadata":{"primary":true}}]},
      {"resourceName":"people/c2","metadata":{"deleted":true}}],
    "nextPageToken":null,"nextSyncToken":"sync-1"})";
  const auto read = d::connections_page(page);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Stops here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(read->connections.size(), 2u);
  const auto& p = read->connections[0];
  EXPECT_EQ(p.resource_name, "people/c1");
  // An empty etag stays an empty string; it is not turned into a missing one.
  EXPECT_EQ(p.etag, "");
  ASSERT_EQ(p.names.size(), 1u);
  EXPECT_FALSE(p.names[0].display_name.has_value());
  EXPECT_TRUE(p.names[0].metadata->primary);
  // Nicknames stay in the order sent, b before a, and are not sorted.
  EXPECT_EQ(p.nicknames[0].value, "b");
  EXPECT_EQ(p.nicknames[1].value, "a");
  EXPECT_EQ(p.organizations[0].department, "D");
  EXPECT_EQ(p.addresses[0].po_box, "B");
  EXPECT_EQ(p.im_clients[0].protocol, "p");
  EXPECT_TRUE(p.photos[0].is_default);
  EXPECT_TRUE(read->connections[1].metadata->deleted);
  // A null page token reads as no token, the same as a page that leaves the key out.
  EXPECT_FALSE(read->next_page_token.has_value());
  EXPECT_EQ(read->next_sync_token, "sync-1");
}

TEST(PeopleRecords, GroupsCountsAndUserGroups) {
  struct GroupCase {
    const char* body;
    bool reads;
  };
  // The count is a signed 64-bit integer: 9223372036854775807 is the largest that fits, and one
  // more fails rather than wrapping round. A count of -1 reads, but a string, 2.0 or null does
  // not. One null among the member names fails the whole group, as does a second document after
  // it.
  const GroupCase cases[] = {
      {R"({"resourceName":"contactGroups/a"})", true},
      {R"({"resourceName":null})", false},
      {R"({"memberCount":"2"})", false},
      {R"({"memberCount":2.0})", false},
      {R"({"memberCount":null})", false},
      {R"({"memberCount":-1})", true},
      {R"({"memberCount":9223372036854775807})", true},
      {R"({"memberCount":9223372036854775808})", false},
      {R"({"memberResourceNames":null})", false},
      {R"({"memberResourceNames":["people/a",null]})", false},
      {R"({"resourceName":"contactGroups/a"} {})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d::group(c.body).has_value(), c.reads) << c.body;
  const auto g = d::group(R"({"resourceName":"contactGroups/a","groupType":"USER_CONTACT_GROUP","memberCount":-1,
                              "memberResourceNames":["people/b","people/a"]})");
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->is_user_group());
  EXPECT_EQ(g->member_count, -1);
  // The member names keep the order sent, people/b first.
  EXPECT_EQ(g->member_resource_names, (std::vector<std::string>{"people/b", "people/a"}));
  // The type is compared exactly: another case, a trailing space or an empty type does not make a
  // user group.
  for (const char* type : {"user_contact_group", "USER_CONTACT_GROUP ", "SYSTEM_CONTACT_GROUP", ""}) {
    models::ContactGroup other;
    other.group_type = type;
    EXPECT_FALSE(other.is_user_group()) << type;
  }
  // An entry with a status in place of a group, or with a null group, reads as an entry without
  // one. Both keep their place, so the list still has two.
  const auto batch = d::groups_batch(R"({"responses":[{"requestedResourceName":"contactGroups/x","status":{"code":5}},
                                                      {"contactGroup":null}]})");
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->responses.size(), 2u);
  EXPECT_FALSE(batch->responses[0].contact_group.has_value());
  // A missing list of responses is accepted, but a null inside the list is not.
  EXPECT_TRUE(d::groups_batch("{}").has_value());
  EXPECT_FALSE(d::groups_batch(R"({"responses":[null]})").has_value());
  const auto list = d::groups_page(R"({"nextPageToken":null})");
  ASSERT_TRUE(list.has_value());
  // With no list of groups in the answer the page reads as an empty one, not as an error.
  EXPECT_TRUE(list->contact_groups.empty());
}

}  // namespace
}  // namespace brimlet::gmail::contacts
