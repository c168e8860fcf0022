// Reading the chart answer: every shape the backend sends, the field and entry rules as a table, and the JSON the
// web UI receives compared as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orgchart/payload.h"
#include "platform/http/headers.h"

namespace brimlet::orgchart::client {
namespace {

using nlohmann::json;

// Feeds small JSON texts through payload_value and read_payload and checks the lists that come
// out. An outline that cannot be accepted raises nothing: the result is empty and the reason goes
// into a string, while a bad entry inside an accepted outline is dropped or given a default. The
// later tests cover the models' own JSON, whose member order is fixed on writing and whose stored
// lists decode to empty when malformed.
ParsedPayload read(const char* text, std::string* why = nullptr) {
  std::string ignored;
  return read_payload(payload_value(json::parse(text)), why ? why : &ignored);
}

TEST(OrgChartPayload, ListsUnderDataOrAtTheTopLevelReadAlike) {
  const char* lists = R"({"departments":[{"id":"d1","name":"Sales"}],"users":[{"id":"u1","account":"a@corp.test"}]})";
  auto top = read(lists);
  auto wrapped = read((std::string(R"({"data":)") + lists + "}").c_str());
  ASSERT_EQ(top.departments.size(), 1u);
  EXPECT_EQ(top.departments, wrapped.departments);
  EXPECT_EQ(top.users, wrapped.users);
}

TEST(OrgChartPayload, OutlinesThatDoNotMatchGiveAnEmptyResultAndSayWhy) {
  // A null under data is refused even with a usable list beside it, and so are two spellings of
  // the same list in one object. An outer array is refused when it has five lists or holds
  // something other than lists.
  const char* refused[] = {
      R"({"data":null,"departments":[{"id":"d1"}]})",
      R"({"departments":null})",
      R"({"jobtitles":[],"job_titles":[]})",
      R"({"users":"x"})",
      R"([[],[],[],[],[]])",
      R"("text")",
      R"([[], {}])",
  };
  for (const char* text : refused) {
    std::string why;
    auto p = read(text, &why);
    EXPECT_TRUE(p.departments.empty() && p.users.empty()) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  std::string why;
  // A list that is absent reads as empty without a reason, unlike departments set to null above.
  auto partial = read(R"({"departments":[{"id":"d1"}]})", &why);
  EXPECT_TRUE(why.empty());
  EXPECT_EQ(partial.departments.size(), 1u);
  EXPECT_TRUE(partial.users.empty());
  // In the positional form the first list is departments and the second users; the lists after
  // them may be left out.
  auto positional = read(R"([[{"id":"d1"}],[{"id":"u1","account":"a"}]])", &why);
  EXPECT_EQ(positional.departments.size(), 1u);
  EXPECT_EQ(positional.users.size(), 1u);
  EXPECT_TRUE(positional.job_titles.empty());
}

// A value of 0 or an unreadable text does not end the search: "1a" is passed over and "+5" from
// the other key gives 5. Digit texts may have a sign but no blanks, and 5.0 is not taken as an
// integer. The lowest 64-bit value is read, while one past the highest gives no title instead of
// wrapping round.
TEST(OrgChartPayload, MemberJobIdsTakeTheFirstKeyThatCounts) {
  struct Case {
    const char* member;
    std::optional<std::int64_t> title;
  } cases[] = {
      {R"({"user_id":7,"job_title_id":"12"})", 12},
      {R"({"user_id":7,"jobtitle_id":0,"job_title_id":5})", 5},
      {R"({"user_id":7,"jobtitle_id":"1a","job_title_id":"+5"})", 5},
      {R"({"user_id":7,"jobtitle_id":"-"})", std::nullopt},
      {R"({"user_id":7,"jobtitle_id":" 5"})", std::nullopt},
      {R"({"user_id":7,"jobtitle_id":"-9223372036854775808"})", INT64_MIN},
      {R"({"user_id":7,"jobtitle_id":"9223372036854775808"})", std::nullopt},
      {R"({"user_id":7,"jobtitle_id":5.0})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = read((std::string(R"({"departments":[{"id":"d","members":[)") + c.member + "]}]}").c_str());
    ASSERT_EQ(p.departments.at(0).members.size(), 1u) << c.member;
    // The numeric id 7 is stored as text.
    EXPECT_EQ(p.departments[0].members[0].user_id, "7");
    EXPECT_EQ(p.departments[0].members[0].job_title_id, c.title) << c.member;
  }
}

// Zero, as number or text, the empty text, null and true all leave the department without a
// parent. Other numbers are kept as text, so -3 becomes "-3" and is not treated like 0.
TEST(OrgChartPayload, ParentsThatNameNothingMakeRoots) {
  struct Case {
    const char* parent;
    std::optional<std::string> expected;
  } cases[] = {{R"("0")", std::nullopt}, {"0", std::nullopt},       {R"("")", std::nullopt},
               {"null", std::nullopt},   {"-3", std::string("-3")}, {R"("d9")", std::string("d9")},
               {"true", std::nullopt}};
  for (const auto& c : cases) {
    auto p = read((std::string(R"({"departments":[{"id":"d","parent_id":)") + c.parent + "}]}").c_str());
    ASSERT_EQ(p.departments.size(), 1u);
    EXPECT_EQ(p.departments[0].parent_id, c.expected) << c.parent;
  }
}

TEST(OrgChartPayload, UserRules) {
  auto p = read(R"({"users":[
    {"id":1,"account":"a@corp.test"},
    {"id":2,"account":"b@corp.test","emails":[]},
    {"id":3,"email":"c@corp.test","name":"Cee"},
    {"id":4,"account":5,"email":"d@corp.test"},
    {"id":5,"account":"e@corp.test","profile_photo_url":" http://p/1 ","profile_photo_hash":"h"},
    {"id":6,"account":"f@corp.test","profile_photo_url":"http://p/2","profile_photo_hash":"h","is_use_default_photo":true},
    {"id":7,"account":"g@corp.test","profile_photo_url":"http://p/3","profile_photo_hash":"  "},
    {"id":8,"account":"h@corp.test","phones":[{"value":"1"},{"type":"Work"},{"type":"Home","value":"2"}],"mobiles":{"value":"3"}},
    {"id":9,"account":"i@corp.test","jobposition":{"id":"x"},"job_position":{"id":0,"name":"Lead"}},
    {"id":10,"account":"j@corp.test","emails":[{"address":1,"email":"x@y"},{"email":"k@corp.test","primary":"yes"},"s"]}
  ]})");
  ASSERT_EQ(p.users.size(), 9u);  // the user whose account is a number is dropped
  // With no emails key the account becomes the one primary address; user 2 below sends an explicit
  // empty list, and that stays empty.
  EXPECT_EQ(p.users[0].emails, (std::vector<models::OrgChartEmail>{{"a@corp.test", std::nullopt, true}}));
  EXPECT_EQ(p.users[0].display_name, "a@corp.test");
  EXPECT_TRUE(p.users[1].emails.empty());
  // A missing account falls back to the email. User 4 also has an email, but its account is
  // present with the wrong type, and that is not rescued.
  EXPECT_EQ(p.users[2].account, "c@corp.test");
  EXPECT_EQ(p.users[2].display_name, "Cee");
  // With user 4 gone, the index is now two behind the id: users[3] is id 5. The URL keeps its
  // surrounding blanks.
  EXPECT_EQ(p.users[3].profile_photo_url, std::optional<std::string>(" http://p/1 "));
  // The default-photo flag discards the URL, and for the next user a hash of blanks does the same.
  EXPECT_FALSE(p.users[4].profile_photo_url);
  EXPECT_FALSE(p.users[5].profile_photo_url);
  // A phone without a type becomes "Other"; one without a value is dropped.
  EXPECT_EQ(p.users[6].phones, (std::vector<models::OrgChartPhone>{{"Other", "1"}, {"Home", "2"}}));
  // A single object where a list is expected is not wrapped into one.
  EXPECT_TRUE(p.users[6].mobiles.empty());
  ASSERT_TRUE(p.users[7].job_position);
  // The jobposition object has no usable id or name, so job_position is used. An id of 0 counts
  // here, although a member's job title id of 0 does not.
  EXPECT_EQ(*p.users[7].job_position, (models::OrgChartJobPosition{0, "Lead"}));
  // The first entry is dropped because its address is a number, even though its email is readable.
  // "yes" is not a boolean, so primary is false, and the bare text "s" is no entry.
  EXPECT_EQ(p.users[8].emails, (std::vector<models::OrgChartEmail>{{"k@corp.test", std::nullopt, false}}));
}

TEST(OrgChartPayload, JobTitlesNeedAnIntegerId) {
  // The text "3" is refused here, though member job ids accept digit texts. An id of 0 with an
  // empty name is kept; a missing name or a fractional id drops the entry.
  auto p = read(R"({"job_titles":[{"id":"3","name":"x"},{"id":0,"name":""},{"id":2},{"id":1.5,"name":"y"}]})");
  EXPECT_EQ(p.job_titles, (std::vector<models::OrgChartIdName>{{0, ""}}));
}

TEST(OrgChartPayload, EtagBytesOutsideVisibleAsciiAreNotKept) {
  // A tab passes as well; bytes above ASCII and the delete character 0x7f do not.
  EXPECT_TRUE(platform::http::is_visible_ascii("W/\"abc\"\t"));
  EXPECT_FALSE(platform::http::is_visible_ascii("\"caf\xC3\xA9\""));
  EXPECT_FALSE(platform::http::is_visible_ascii("a\x7f"));
}

TEST(OrgChartJson, MemberOrdersAndOmissionsAreFixed) {
  models::OrgChartSnapshot snap;
  models::OrgChartDepartment root{"d1", std::nullopt, "Sales", 2, std::nullopt, {{"u1", 0, 3, std::nullopt}}};
  models::OrgChartDepartment child{"d2", "d1", "Desk", 1, "front", {}};
  snap.departments = {root, child};
  models::OrgChartUser u;
  u.id = "u1";
  u.account = "mina@corp.test";
  u.emails = {{"mina@corp.test", "work", true}};
  u.phones = {{"Other", "1"}};
  u.job_position = models::OrgChartJobPosition{std::nullopt, "Lead"};
  snap.users = {u};
  snap.job_titles = {{3, "Manager"}};
  snap.unspecified_user_ids = {"u9"};
  snap.synced_at = "2026-01-01T00:00:00Z";
  // An unset parent_id is written as null, while an unset description, job position id, member
  // field or etag is left out. Empty lists and the empty display_name are written.
  EXPECT_EQ(models::to_json(snap).dump(),
            R"({"departments":[{"id":"d1","parent_id":null,"name":"Sales","position":2,"members":[{"user_id":"u1","position":0,"job_title_id":3}]},)"
            R"({"id":"d2","parent_id":"d1","name":"Desk","position":1,"description":"front","members":[]}],)"
            R"("users":[{"id":"u1","account":"mina@corp.test","display_name":"","emails":[{"address":"mina@corp.test","type":"work","primary":true}],)"
            R"("phones":[{"type":"Other","value":"1"}],"mobiles":[],"job_position":{"name":"Lead"}}],)"
            R"("job_titles":[{"id":3,"name":"Manager"}],"job_positions":[],"unspecified_user_ids":["u9"],"synced_at":"2026-01-01T00:00:00Z"})");
  snap.etag = "\"e\"";
  // The etag takes its place just before synced_at, with its own quotes escaped.
  EXPECT_NE(models::to_json(snap).dump().find(R"("unspecified_user_ids":["u9"],"etag":"\"e\"","synced_at")"), std::string::npos);
}

TEST(OrgChartJson, StoredListsAreStrictPerElement) {
  // An unknown key is ignored and a null type means no type.
  EXPECT_EQ(models::decode_emails(R"([{"address":"a","type":null,"primary":true,"x":1}])"),
            (std::vector<models::OrgChartEmail>{{"a", std::nullopt, true}}));
  // In turn: primary missing, an object instead of a list, no JSON at all, a repeated key, and a
  // type that is a number.
  for (const char* bad : {R"([{"address":"a"}])", R"({"address":"a","primary":true})", "not json",
                          R"([{"address":"a","primary":true,"primary":false}])", R"([{"address":"a","type":1,"primary":true}])"})
    EXPECT_TRUE(models::decode_emails(bad).empty()) << bad;
  EXPECT_TRUE(models::decode_phones(R"([{"type":"x"}])").empty());
}

}  // namespace
}  // namespace brimlet::orgchart::client
