// The shared address book's pure parts: URLs and their encoding, each section's query, the list answer's reader,
// the counts and params readers, the page's next offset (also at the top of the range), and the records' JSON
// compared as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "shared_contacts/categories.h"
#include "shared_contacts/client.h"
#include "shared_contacts/history.h"
#include "shared_contacts/permission.h"
#include "shared_contacts/commands.h"

namespace brimlet::shared_contacts {
namespace {

using nlohmann::json;
using models::SharedContactSection;

TEST(SharedContactsUrl, EncodesEveryByteButTheUnreservedOnes) {
  // Parameters keep the order they are given in. A space becomes %20 rather than a plus sign, and
  // the ampersand inside the value is escaped so that it cannot start another parameter.
  EXPECT_EQ(client::build_url("https://b", "/contact", {{"offset", "0"}, {"search", "a b&c"}}),
            "https://b/contact?offset=0&search=a%20b%26c");
  // Without parameters no question mark is appended.
  EXPECT_EQ(client::build_url("https://b", "/contact", {}), "https://b/contact");
  // Encoding works on bytes, so one three-byte UTF-8 character gives three escapes. The slash is
  // escaped as well, which is why the path in build_url must not go through this function.
  EXPECT_EQ(client::percent_encode("\xED\x95\x9C~-x/"), "%ED%95%9C~-x%2F");
  // The empty third field still produces its header with an empty value, and the first field
  // appears in neither header.
  auto headers = client::extra_headers({"acc", "me@corp.test", ""});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Workspace-Id", ""}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"user-email", "me@corp.test"}));
}

TEST(SharedContactsUrl, EachSectionsQuery) {
  // The search text is trimmed, and a blank one adds no parameter. Its name varies: the AI section
  // without the basic flag sends fsearch, while the favourites send search even with the flag
  // false. A category section without an id gives the same query as the full list.
  struct Case {
    SharedContactSection section;
    std::optional<std::int64_t> category;
    std::optional<std::string> search;
    std::optional<bool> basic;
    const char* url;
  } cases[] = {
      {SharedContactSection::all, {}, {}, {}, "B/contact?offset=0&limit=50&brief=false"},
      {SharedContactSection::ai_contacts, {}, "  kim  ", {}, "B/contact?offset=0&limit=50&brief=false&ai=1&fsearch=kim"},
      {SharedContactSection::my_favorites, {}, "kim", false, "B/favorite?offset=0&limit=50&brief=false&search=kim"},
      {SharedContactSection::recycle_bin, {}, {}, {}, "B/contact?offset=0&limit=50&brief=false&deleted=1"},
      {SharedContactSection::category, {}, {}, {}, "B/contact?offset=0&limit=50&brief=false"},
      {SharedContactSection::category, 7, "   ", {}, "B/contact?offset=0&limit=50&brief=false&category=7"},
      {SharedContactSection::all, {}, "lee", true, "B/contact?offset=0&limit=50&brief=false&search=lee"},
  };
  for (const auto& c : cases) {
    models::SharedContactListParams p;
    p.section = c.section;
    p.category_id = c.category;
    p.search = c.search;
    p.basic_search = c.basic;
    p.offset = 0;
    p.limit = 50;
    // Path and query are derived separately from the same parameters, so a section with its own
    // path, such as the favourites, needs both to agree.
    EXPECT_EQ(client::build_url("B", client::list_path(p.section), client::list_query(p)), c.url);
  }
  // Negative numbers reach the query unchanged; nothing clamps them at this level.
  models::SharedContactListParams negative;
  negative.offset = -5;
  negative.limit = -1;
  EXPECT_EQ(client::build_url("B", "/contact", client::list_query(negative)), "B/contact?offset=-5&limit=-1&brief=false");
}

TEST(SharedContactsList, ElementRules) {
  // Six elements go in and three come out. A fractional id, a missing id and a bare string each
  // drop their element without failing the page.
  auto page = client::parse_list_response(json::parse(R"({"total":9,"data":[
    {"id":42,"person":{"first_name":"Mina"},"emails":[{"type":"w"},{"email":"second@x"}],"categories":[{"id":3},{"id":"4"},5]},
    {"id":"a","person":{"display_name":"Lee","first_name":"x"},"emails":[{"email":"lee@x"}],"phones":[{"number":"1"}],
     "organization":{"company":"Corp","job_title":"  ","department":"Desk"},"photo":{"url":5},"avatarUrl":"http://a",
     "favorite":"true","ai":true},
    {"id":1.5},{"name":"no id"},"string",
    {"id":"b","person":{}}
  ]})"));
  // The total is the server's figure and is not recounted from the elements kept.
  EXPECT_EQ(page.total, 9);
  ASSERT_EQ(page.items.size(), 3u);
  // An integer id is turned into text, so both kinds of id end up as strings.
  EXPECT_EQ(page.items[0].id, "42");
  EXPECT_EQ(page.items[0].display_name, std::optional<std::string>("Mina"));
  // Only the first email entry is looked at. It has no address here, so the primary address stays
  // empty although the second entry has one.
  EXPECT_FALSE(page.items[0].primary_email);
  // Category ids count only as integers inside an object, so the text "4" and the bare 5 are
  // skipped.
  EXPECT_EQ(page.category_pairs[0].second, (std::vector<std::int64_t>{3}));
  // The display name wins over the first name, and the blank job title leaves no gap in the joined
  // organisation. A photo URL that is not text falls back to avatarUrl, and the text "true" is not
  // taken as a true flag.
  EXPECT_EQ(models::to_json(page.items[1]).dump(),
            R"({"id":"a","display_name":"Lee","primary_email":"lee@x","primary_phone":"1","organization":"Corp · Desk",)"
            R"("avatar_url":"http://a","favorite":false,"ai":true,"recent":false,"deleted":false})");
  EXPECT_FALSE(page.items[2].display_name);
  // The category and raw lists run parallel to the items, so a contact without categories still
  // has its own pair with an empty list.
  EXPECT_TRUE(page.category_pairs[2].second.empty());
  EXPECT_EQ(page.raw_pairs[2].second, R"({"id":"b","person":{}})");
  // A bare array is no list answer and yields no items, unlike the history reader below, which
  // accepts one.
  EXPECT_TRUE(client::parse_list_response(json::parse(R"([1,2])")).items.empty());
  EXPECT_EQ(client::parse_list_response(json::parse(R"({"total":3,"data":{}})")).total, 3);
  // The notation 1e3 parses as a floating-point number, not an integer, so the total falls back to
  // 0.
  EXPECT_EQ(client::parse_list_response(json::parse(R"({"total":1e3,"data":[]})")).total, 0);
}

TEST(SharedContactsList, NextOffsetOnlyWhileMoreRemainAndNeverPastTheRange) {
  // Only the number of items and the total matter to the offset, so the items stay default-made.
  auto page_of = [](std::size_t items, std::int64_t total) {
    models::ListPage p;
    p.items.resize(items);
    p.total = total;
    return p;
  };
  // The next offset is the current one plus the items on the page: 40 + 10 = 50 reaches a total of
  // 50, so none is given, while a total of 51 leaves one more to fetch.
  EXPECT_FALSE(commands::page_json(page_of(10, 50), 40).contains("next_offset"));
  EXPECT_EQ(commands::page_json(page_of(10, 51), 40)["next_offset"], 50);
  EXPECT_FALSE(commands::page_json(page_of(0, 0), 0).contains("next_offset"));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Here kMax - 1 + 2 would overflow the signed range, so the sum has to be checked before it is
  // made. The next line stays just inside, at kMax - 1.
  EXPECT_FALSE(commands::page_json(page_of(2, kMax), kMax - 1).contains("next_offset"));
  EXPECT_EQ(commands::page_json(page_of(1, kMax), kMax - 2)["next_offset"], kMax - 1);
  // For an empty page the sum is 0 + 0, still below the total of 5, so the offset given equals the
  // current one.
  EXPECT_EQ(commands::page_json(page_of(0, 5), 0).dump(), R"({"items":[],"total":5,"next_offset":0})");
}

TEST(SharedContactsModels, CountsReaders) {
  EXPECT_EQ(models::counts_from_json(json::parse(R"({"total":5,"other":"x"})")).value(), (models::SharedContactCounts{5, 0, 0, 0}));
  // The array form is positional, in the order total, ai, favorite, trash. Missing places are
  // zero, but a fifth element is refused.
  EXPECT_EQ(models::counts_from_json(json::parse("[1,2]")).value(), (models::SharedContactCounts{1, 2, 0, 0}));
  EXPECT_FALSE(models::counts_from_json(json::parse("[1,2,3,4,5]")));
  EXPECT_FALSE(models::counts_from_json(json::parse(R"({"ai":"3"})")));
  EXPECT_FALSE(models::counts_from_json(json::parse("7")));
  // Repeated keys can only be caught from the text, because the parsed value no longer shows that
  // a key came twice.
  EXPECT_FALSE(models::counts_from_text(R"({"total":1,"total":2})"));
  EXPECT_FALSE(models::counts_from_text(R"({"total":1} x)"));
  EXPECT_EQ(models::counts_text({1, 2, 3, 4}), R"({"total":1,"ai":2,"favorite":3,"trash":4})");
}

TEST(SharedContactsModels, ParamsReaderRefusesWhatTheFrameWould) {
  // A null category id reads as absent, and an unknown key is ignored.
  auto ok = models::list_params_from_json(json::parse(R"({"section":"category","category_id":null,"offset":0,"limit":5,"x":1})"), {});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->category_id);
  struct Case {
    const char* params;
    std::vector<std::string> repeats;
    const char* says;
  } refused[] = {
      {R"({"section":"inbox","offset":0,"limit":5})", {}, "unknown variant `inbox`"},
      {R"({"section":"all","limit":5})", {}, "missing field `offset`"},
      {R"({"section":"all","offset":"0","limit":5})", {}, "`offset`"},
      {R"({"section":"all","offset":0,"limit":5})", {"/offset"}, "duplicate field `offset`"},
      {R"({"section":"all","offset":0,"limit":5,"search":3})", {}, "`search`"},
  };
  for (const auto& c : refused) {
    auto r = models::list_params_from_json(json::parse(c.params), c.repeats);
    ASSERT_FALSE(r) << c.params;
    // Only part of the message is compared, so its remaining wording may change without breaking
    // this test.
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

TEST(SharedContactsModels, DetailJsonOrder) {
  models::SharedContactDetail d;
  d.id = "1";
  // An empty type is written out as an empty string, while an absent one, as in the phone below,
  // leaves its key out.
  d.emails = {{std::string(""), "a@x", true}};
  d.phones = {{std::nullopt, "1", false}};
  // An organisation that is present but has no fields is written as an empty object; only
  // resetting it removes the key.
  d.organization = models::SharedContactOrganization{};
  d.categories = {{3, "Sales", std::nullopt}};
  d.raw_json = R"({"id":"1"})";
  // The raw contact is embedded as an escaped string, not as nested JSON.
  EXPECT_EQ(models::to_json(d).dump(),
            R"({"id":"1","emails":[{"type":"","email":"a@x","primary":true}],"phones":[{"number":"1","primary":false}],)"
            R"("organization":{},"favorite":false,"ai":false,"recent":false,"deleted":false,"categories":[{"id":3,"name":"Sales"}],)"
            R"("raw_json":"{\"id\":\"1\"}"})");
  d.organization.reset();
  EXPECT_EQ(models::to_json(d).dump().find("organization"), std::string::npos);
}

TEST(SharedContactsCategories, NamesColoursAndAnswers) {
  EXPECT_EQ(commands::normalize_name("  Sales  ").value(), "Sales");
  EXPECT_EQ(commands::normalize_name("   ").error().message, "error.shared_contacts.category.name_required");
  // Any number of leading hash signs is removed and the digits are lowered. Six hex digits must
  // remain, and unlike the name, a colour is not trimmed.
  for (const char* ok : {"#FF00AA", "##ff00aa", "ff00aa"}) EXPECT_EQ(commands::normalize_color(ok).value(), "ff00aa") << ok;
  for (const char* bad : {"fff", "ff00aa0", "gg0000", " ff00aa", "ff00aa "})
    EXPECT_EQ(commands::normalize_color(bad).error().message, "error.shared_contacts.category.invalid_color") << bad;
  // An id has to be an integer, which drops the first two entries; a negative one is fine. An
  // empty colour is kept and a null one becomes 000000, while a fractional count becomes 0 and -1
  // stays.
  auto listed = client::parse_category_list(json::parse(
      R"({"data":{"data":[{"id":"7"},{"id":7.5},{"id":-3,"color":"","count":2.5},{"id":4,"color":null,"count":-1,"name":"N"}]}})"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(models::to_json(listed[0]).dump(), R"({"id":-3,"color":"","item_count":0})");
  EXPECT_EQ(models::to_json(listed[1]).dump(), R"({"id":4,"name":"N","color":"000000","item_count":-1})");
  EXPECT_TRUE(client::parse_category_list(json::parse(R"({"data":{}})")).empty());
  EXPECT_TRUE(client::parse_category_list(json::parse(R"([{"id":1}])")).empty());
  EXPECT_EQ(client::update_category_payload(5, "A", "ff00aa").dump(), R"({"color":"ff00aa","id":5,"name":"A"})");
}

TEST(SharedContactsHistory, CreatedAtForms) {
  // All these forms mean 100 seconds. Fractions are cut off, not rounded, and the zone offset is
  // subtracted: 09:01:40 at +09:00 is 00:01:40 UTC.
  for (const char* text : {R"("100")", R"(" 100 ")", R"("+100")", R"("1e2")", "100.9", R"("1970-01-01T00:01:40Z")",
                           R"("1970-01-01T09:01:40+09:00")", R"("1970-01-01T00:01:40.999Z")"})
    EXPECT_EQ(client::read_created_at(json::parse(text)), std::optional<std::int64_t>(100)) << text;
  // Values above the signed range, infinity included, are held at the largest integer instead of
  // wrapping round.
  EXPECT_EQ(client::read_created_at(json::parse(R"("inf")")), std::optional<std::int64_t>(INT64_MAX));
  EXPECT_EQ(client::read_created_at(json::parse("18446744073709551615")), std::optional<std::int64_t>(INT64_MAX));
  // A row needs a readable time above zero. Nine o'clock at +09:00 is exactly 0 and drops out, as
  // does a date without a time. Of the thirteen rows only the last two remain.
  auto entries = client::parse_history(json::parse(R"({"data":[
    {"created_at":0},{"created_at":"-5"},{"created_at":"NaN"},{"created_at":""},{"created_at":"1970-01-02"},
    {"created_at":"1970-01-01T09:00:00+09:00"},{"created_at":null},{"created_at":true},{"created_at":{}},{},"row",
    {"created_at":5,"provider_display_name":"","provider_email":"a@x","content_diff":{"name":"A"},"target_action":""},
    {"created_at":6,"target_action":3,"content_diff":""}
  ]})"));
  ASSERT_EQ(entries.size(), 2u);
  // An empty display name is left out, an object diff is stored as its JSON text, and an empty
  // action is kept as given.
  EXPECT_EQ(models::to_json(entries[0]).dump(),
            R"({"provider_email":"a@x","content_diff":"{\"name\":\"A\"}","target_action":"","created_at":5})");
  // A missing provider address becomes empty text, an action that is not text becomes update, and
  // an empty diff is left out.
  EXPECT_EQ(models::to_json(entries[1]).dump(), R"({"provider_email":"","target_action":"update","created_at":6})");
  EXPECT_EQ(client::parse_history(json::parse(R"([{"created_at":1}])")).size(), 1u);
  EXPECT_TRUE(client::parse_history(json::parse(R"({"data":{}})")).empty());
  // Addresses and numbers are trimmed and blank ones skipped, so the second phone adds no
  // parameter.
  EXPECT_EQ(client::build_url("B", "/contact", client::duplicate_query({" x "}, {"010", " "})),
            "B/contact?offset=0&limit=30&brief=true&email=x&phone=010");
}

TEST(SharedContactsPermission, TheRoleQueryAndWhoMayEdit) {
  const auto query = commands::workspace_role_query();
  // Size and full text together pin the query down to its whitespace.
  EXPECT_EQ(query.size(), 161u);
  EXPECT_EQ(std::string(query),
            "\n        query getWorkspaceInfo($workspaceId: Int!) {\n            getWorkspaceInfo(workspaceId: $workspaceId) "
            "{\n                role\n            }\n        }\n    ");
  for (const char* yes : {"admin", "owner"}) EXPECT_TRUE(commands::role_may_edit(std::string(yes))) << yes;
  // Roles are compared exactly, with no trimming or change of case, and an absent role may not
  // edit.
  for (const char* no : {"Admin", "OWNER", "member", "", " admin"}) EXPECT_FALSE(commands::role_may_edit(std::string(no))) << no;
  EXPECT_FALSE(commands::role_may_edit(std::nullopt));
}

}  // namespace
}  // namespace brimlet::shared_contacts
