// The reading of People batch answers, as tables: batch plans, item codes and verdicts, content keys, whether a
// created answer may be matched by position, and the missing items a 404 deletion answer names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/google_sync/batch_rules.h"
#include "gmail/contacts/client.h"

namespace brimlet::contacts::google_sync {
namespace {

using Json = nlohmann::json;
using Kind = BatchItemOutcome::Kind;

// Checks the pure rules around batch requests, with no network and no store. A plan cuts the
// requests into batches, each item of an answer gets a code and a verdict, and content keys tell
// whether an answer belongs to the request at its position. The create check combines those
// verdicts and keys, so its table relies on the rules tested before it. Two last tests read
// deletion and batch-get answers. The helpers body, ok and refused build the JSON for the key and
// create tests.
TEST(GoogleBatchRules, PlansFullBatchesThenARemainderBelowTheSmallest) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Each batch is a half-open range, begin included and end excluded. tail is where the batches
  // stop, so the items from tail up to n are left for another way of sending.
  struct Case {
    std::uint64_t n, smallest, largest;
    Ranges batches;
    std::uint64_t tail;
  };
  // With 206 items and limits 7 and 200, the first batch takes 200 and the 6 left are too few for
  // a second, so tail is 200. One item more makes 7 left, which is just enough, and tail reaches
  // 207.
  const Case cases[] = {
      {0, 7, 200, {}, 0},
      {6, 7, 200, {}, 0},
      {7, 7, 200, {{0, 7}}, 7},
      {206, 7, 200, {{0, 200}}, 200},
      {207, 7, 200, {{0, 200}, {200, 207}}, 207},
      {10, 11, 500, {}, 0},
      {11, 11, 500, {{0, 11}}, 11},
      {510, 11, 500, {{0, 500}}, 500},
      {511, 11, 500, {{0, 500}, {500, 511}}, 511},
      {3, 0, 0, {{0, 1}, {1, 2}, {2, 3}}, 3},  // a size of 0 counts as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " in " << c.smallest << ".." << c.largest);
    const BatchPlan plan = plan_create_batches(c.n, c.smallest, c.largest);
    EXPECT_EQ(plan.batches, c.batches);
    EXPECT_EQ(plan.tail, c.tail);
    EXPECT_EQ(plan.end, c.n);
  }
}

TEST(GoogleBatchRules, ItemCodesAndVerdicts) {
  // The one person that each Created outcome in the table must lead to.
  const Json person = {{"resourceName", "people/c1"}};
  struct Case {
    const char* item;
    std::int64_t code;
    Kind kind;
  };
  // Code 0 alone does not prove a creation: the person must be an object with a non-empty
  // resourceName, or the outcome is Unknown. Codes 3 and 9 are clear refusals, even with a person
  // beside them, and 8 has a verdict of its own. The other non-zero codes in the table leave open
  // whether the contact was made.
  const Case cases[] = {
      {R"({"person":{"resourceName":"people/c1"}})", 0, Kind::Created},
      {R"({"status":{},"person":{"resourceName":"people/c1"}})", 0, Kind::Created},
      {R"({"status":{"code":0},"person":{"resourceName":""}})", 0, Kind::Unknown},
      {R"({"status":{"code":0},"person":{"names":[]}})", 0, Kind::Unknown},
      {R"({"status":{"code":0}})", 0, Kind::Unknown},
      {R"({"status":{"code":0},"person":"people/c1"})", 0, Kind::Unknown},
      {R"({"status":{"code":3}})", 3, Kind::Rejected},
      {R"({"status":{"code":9},"person":{"resourceName":"people/c1"}})", 9, Kind::Rejected},
      {R"({"status":{"code":8}})", 8, Kind::Exhausted},
      {R"({"status":{"code":1}})", 1, Kind::Unknown},
      {R"({"status":{"code":2}})", 2, Kind::Unknown},
      {R"({"status":{"code":4}})", 4, Kind::Unknown},
      {R"({"status":{"code":7}})", 7, Kind::Unknown},
      {R"({"status":{"code":10}})", 10, Kind::Unknown},
      {R"({"status":{"code":13}})", 13, Kind::Unknown},
      {R"({"status":{"code":14}})", 14, Kind::Unknown},
      {R"({"status":{"code":-3}})", -3, Kind::Unknown},
      // Malformed codes read as 0: judged by the person alone.
      {R"({"status":{"code":"3"}})", 0, Kind::Unknown},
      {R"({"status":{"code":3.0}})", 0, Kind::Unknown},
      {R"({"status":{"code":18446744073709551615}})", 0, Kind::Unknown},
      {R"({"status":{"code":3.5},"person":{"resourceName":"people/c1"}})", 0, Kind::Created},
      {R"({"status":3})", 0, Kind::Unknown},
      {R"("created")", 0, Kind::Unknown},
      {R"(null)", 0, Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Kept in a named variable so that it is still alive while outcome.person is read.
    const Json item = Json::parse(c.item);
    EXPECT_EQ(batch_item_code(item), c.code);
    const BatchItemOutcome outcome = classify_batch_item(item);
    // Compared by name so that a failure prints words instead of enum numbers.
    EXPECT_EQ(outcome_name(outcome.kind), outcome_name(c.kind));
    // The person is set for Created and for nothing else. The item with code 9 carries a person
    // too, but its outcome must not hand it on.
    EXPECT_EQ(outcome.person != nullptr, c.kind == Kind::Created);
    if (outcome.person) {
      EXPECT_EQ(*outcome.person, person);
    }
  }
}

// A null argument leaves the whole list out of the person, which differs from a list holding an
// empty text. A name entry appears as soon as one half is given, with just that half in it.
Json body(const char* email, const char* given, const char* family, const char* phone) {
  Json p = Json::object();
  if (email) p["emailAddresses"] = Json::array({{{"value", email}}});
  if (given || family) {
    Json name = Json::object();
    if (given) name["givenName"] = given;
    if (family) name["familyName"] = family;
    p["names"] = Json::array({name});
  }
  if (phone) p["phoneNumbers"] = Json::array({{{"value", phone}}});
  return p;
}

TEST(GoogleBatchRules, KeysIgnoreSpacesMailCaseAndPhonePunctuationButNotNameCase) {
  const auto key = [](const Json& p) { return primary_key(p); };
  // The no-break space and the ideographic space are trimmed like plain ones. The given names
  // differ here without effect, because the e-mail address is preferred over the name as primary
  // key.
  EXPECT_EQ(key(body(" \u00a0Kim@Example.ORG\u3000", "A", nullptr, nullptr)), key(body("kim@example.org", "B", nullptr, nullptr)));
  // Folding the case of an address reaches beyond ASCII.
  EXPECT_EQ(key(body("ÉLODIE@example.org", nullptr, nullptr, nullptr))->first, "élodie@example.org");
  // Phones compare by their digits alone: the plus sign, the space and the hyphens all drop out,
  // leaving 821012345678.
  EXPECT_EQ(key(body(nullptr, nullptr, nullptr, "+82 10-1234-5678")), key(body(nullptr, nullptr, nullptr, "821012345678")));
  EXPECT_NE(key(body(nullptr, "Kim", "Lee", nullptr)), key(body(nullptr, "kim", "Lee", nullptr)));
  // Each half of a name is trimmed separately, so blanks at its edges do not make a new person.
  EXPECT_EQ(key(body(nullptr, " Kim ", "Lee", nullptr)), key(body(nullptr, "Kim", " Lee", nullptr)));
  EXPECT_EQ(key(body(nullptr, nullptr, "Lee", nullptr))->kind, CompareKey::Kind::Name) << "a missing name half counts as empty";
  // A blank address, a blank name and a phone without digits each yield nothing, and then there is
  // no key at all rather than an empty one.
  EXPECT_FALSE(key(body("  ", " ", nullptr, "ext.")));
  EXPECT_FALSE(key(Json::array()));
  // Only the first entry of a list counts, and an e-mail key is never equal to a phone key of the same text.
  Json two = body(nullptr, nullptr, nullptr, "1");
  two["phoneNumbers"].push_back({{"value", "2"}});
  EXPECT_EQ(phone_key(two)->first, "1");
  // The kind is part of the comparison, so equal text from two different fields does not match.
  EXPECT_NE(key(body("12", nullptr, nullptr, nullptr)), key(body(nullptr, nullptr, nullptr, "12")));
  // A list entry that is plain text instead of an object is treated as having no value; it must
  // not throw.
  EXPECT_FALSE(first_value(Json{{"names", Json::array({"Kim"})}}, "names", "givenName"));
}

TEST(GoogleBatchRules, AKeyIsAmbiguousOnlyWhenAnotherRequestHoldsIt) {
  // Positions 0 and 1 hold the same key once trimmed and folded, 2 and 4 hold none, and 3 is
  // unique.
  const std::vector<std::optional<CompareKey>> keys{email_key(body("a@x", nullptr, nullptr, nullptr)),
                                                    email_key(body("A@x ", nullptr, nullptr, nullptr)), std::nullopt,
                                                    email_key(body("b@x", nullptr, nullptr, nullptr)), std::nullopt};
  // True means that another request shares the key at this position, so the answer there cannot be
  // told apart by that key. Mind this sense when calling it, since the name suggests the opposite.
  EXPECT_TRUE(verify_batch_created(keys, 0));
  EXPECT_TRUE(verify_batch_created(keys, 1));
  // Positions 2 and 4 are both without a key, yet that is not a match: two missing keys must not
  // count as shared.
  EXPECT_FALSE(verify_batch_created(keys, 2)) << "no key, nothing to share";
  EXPECT_FALSE(verify_batch_created(keys, 3));
  // A position past the end answers false instead of reading outside the list.
  EXPECT_FALSE(verify_batch_created(keys, 9));
}

// Mimics an answer that echoes the request and adds the new resource name. The empty status object
// reads as code 0, so the item counts as created.
Json ok(const Json& request, const char* resource) {
  Json person = request;
  person["resourceName"] = resource;
  return {{"person", person}, {"status", Json::object()}};
}
// An item with a code and no person. Despite the name it also serves for codes such as 13 and 14,
// whose verdict is Unknown and not Rejected.
Json refused(int code) { return {{"status", {{"code", code}}}}; }

TEST(GoogleBatchRules, ACreatedAnswerIsMatchedToItsRequestOrHeldWhole) {
  const Json a = body("a@x", "Ann", "Lee", "1"), b = body("b@x", "Bo", "Kim", "2");
  // Shares address and phone with a, so only the name keys can separate the two.
  const Json a2 = body("a@x", "Ann", "Park", "1");  // the same e-mail as a, another name
  const Json none = body(nullptr, nullptr, nullptr, nullptr);
  struct Case {
    const char* what;
    std::vector<Json> bodies;
    Json created;
    // Held means that the answer as a whole cannot be matched by position, so no single item of it
    // may be used.
    bool held;
    // One flag per request: whether its own keys rule out a mix-up with another request. The held
    // rows leave this empty, as it is not compared for them.
    std::vector<bool> verified;
    // Set when a clear refusal stands beside an item of unknown outcome: codes 9 and 13 give true,
    // while 3 with 8, or 14 with a created item, give false.
    bool mixed;
  };
  // An answer is held when its length is wrong, when a code-0 item has no person, or when a
  // person's key contradicts its request, as in the swapped row. Where a and a2 are swapped, the
  // shared address agrees at both positions, so nothing is held, but the names disagree and both
  // stay unverified. A refusal beside a created item that cannot be verified holds everything,
  // because the refusal might belong to the other request.
  const std::vector<Case> cases{
      {"in order", {a, b}, Json::array({ok(a, "people/1"), ok(b, "people/2")}), false, {true, true}, false},
      {"swapped", {a, b}, Json::array({ok(b, "people/2"), ok(a, "people/1")}), true, {}, false},
      {"second carries the first's person", {a, b}, Json::array({ok(a, "people/1"), ok(a, "people/1")}), true, {}, false},
      {"one item short", {a, b}, Json::array({ok(a, "people/1")}), true, {}, false},
      {"one item too many", {a}, Json::array({ok(a, "people/1"), ok(b, "people/2")}), true, {}, false},
      {"not an array", {a}, Json::object(), true, {}, false},
      {"OK item without a person", {a, b}, Json::array({Json::object(), ok(b, "people/2")}), true, {}, false},
      {"same e-mail, names tell apart", {a, a2}, Json::array({ok(a, "people/1"), ok(a2, "people/2")}), false, {true, true}, false},
      {"same e-mail, persons swapped", {a, a2}, Json::array({ok(a2, "people/2"), ok(a, "people/1")}), false, {false, false}, false},
      {"identical requests", {a, a}, Json::array({ok(a, "people/1"), ok(a, "people/2")}), false, {false, false}, false},
      {"a request without keys", {none, b}, Json::array({ok(none, "people/1"), ok(b, "people/2")}), false, {false, true}, false},
      {"refused beside a request without keys", {none, b}, Json::array({ok(none, "people/1"), refused(3)}), true, {}, false},
      {"refused beside identical requests", {a, a, b}, Json::array({ok(a, "people/1"), ok(a, "people/2"), refused(3)}), true, {}, false},
      {"refused items only", {a, b}, Json::array({refused(3), refused(8)}), false, {true, true}, false},
      {"refused and uncertain", {a, b}, Json::array({refused(9), refused(13)}), false, {true, true}, true},
      {"uncertain and created", {a, b}, Json::array({refused(14), ok(b, "people/2")}), false, {true, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CreateAnswerCheck check = check_create_answer(c.bodies, c.created);
    EXPECT_EQ(check.held, c.held);
    if (!c.held) {
      EXPECT_EQ(check.verified, c.verified);
    }
    EXPECT_EQ(check.mixed, c.mixed);
  }
}

TEST(GoogleBatchRules, MissingItemsOfA404DeletionAnswer) {
  const std::string type = "type.googleapis.com/google.rpc.BadRequest";
  // Extra details go in front of the BadRequest one, so a reader that looked at just the first
  // entry would fail those cases.
  auto answer = [&](Json violations, Json extra_details = Json::array()) {
    Json details = std::move(extra_details);
    Json detail = Json::object();
    detail["@type"] = type;
    detail["fieldViolations"] = std::move(violations);
    details.push_back(std::move(detail));
    Json error = Json::object();
    error["code"] = 404;
    error["details"] = std::move(details);
    return Json{{"error", std::move(error)}}.dump();
  };
  auto field = [](const char* f) { return Json{{"field", f}}; };
  using Indices = std::optional<std::vector<std::size_t>>;
  struct Case {
    const char* what;
    std::string body;
    // An empty optional means the answer could not be read, which is not the same as a list naming
    // no items; an empty list of violations also ends up there.
    Indices read;
  };
  // Indices come back sorted and without repeats: 2 then 0 gives 0, 2, and 3 twice gives 3. One
  // entry that does not parse exactly spoils the whole list, as with [3] beside [03], since a
  // half-understood answer could mark the wrong contacts as gone.
  const std::vector<Case> cases{
      {"two named", answer({field("resourceNames[2]"), field("resourceNames[0]")}), Indices{{0, 2}}},
      {"named twice", answer({field("resourceNames[3]"), field("resourceNames[3]")}), Indices{{3}}},
      {"leading zero", answer({field("resourceNames[3]"), field("resourceNames[03]")}), std::nullopt},
      {"sign", answer({field("resourceNames[+3]")}), std::nullopt},
      {"beyond the request", answer({field("resourceNames[5]")}), std::nullopt},
      {"another field", answer({field("resource_names[1]")}), std::nullopt},
      {"no field", answer({Json{{"description", "gone"}}}), std::nullopt},
      {"violations not a list",
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":"x"}]}})", std::nullopt},
      {"empty violations", answer(Json::array()), std::nullopt},
      {"other details skipped", answer({field("resourceNames[1]")}, Json::parse(R"([{"@type":"type.googleapis.com/google.rpc.BadRequestX","fieldViolations":1},7])")),
       Indices{{1}}},
      {"no BadRequest detail", R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo"}]}})", std::nullopt},
      {"no details", R"({"error":{"code":404}})", std::nullopt},
      {"not JSON", "<html>Not Found</html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request held 5 names, so 0 to 4 are valid and resourceNames[5] is refused.
    EXPECT_EQ(read_delete_culprits(c.body, 5), c.read);
  }
}

TEST(GoogleBatchRules, BatchGetAcceptsOnlyItemsThatAnsweredTheirOwnName) {
  // An item is dropped for an HTTP status other than 200, a non-zero code, or a person whose name
  // differs from the one asked for, as with people/5 answering people/6. Missing fields are
  // tolerated: people/8 has neither status nor requested name and passes. Present but mistyped
  // ones are not, so the code "0" and the status "200" given as text drop people/7 and people/9.
  // This is stricter than the create items above, where such a code reads as 0.
  const Json answer = Json::parse(R"({"responses":[
    {"requestedResourceName":"people/1","httpStatusCode":200,"person":{"resourceName":"people/1","etag":"e1"}},
    {"requestedResourceName":"people/2","httpStatusCode":404,"person":{"resourceName":"people/2"}},
    {"requestedResourceName":"people/3","status":{"code":5}},
    {"requestedResourceName":"people/4","status":{"code":0},"person":{"resourceName":"people/4"}},
    {"requestedResourceName":"people/5","person":{"resourceName":"people/6"}},
    {"requestedResourceName":"people/7","status":{"code":"0"},"person":{"resourceName":"people/7"}},
    {"person":{"resourceName":"people/8"}},
    {"requestedResourceName":"people/9","httpStatusCode":"200","person":{"resourceName":"people/9"}},
    "people/10"]})");
  std::vector<std::string> names;
  for (const auto& p : gmail::contacts::client::accepted_batch_get_items(answer)) names.push_back(p["resourceName"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"people/1", "people/4", "people/8"}));
  // A responses value that is no list, or an answer that is no object, gives an empty result
  // instead of an exception.
  EXPECT_TRUE(gmail::contacts::client::accepted_batch_get_items(Json::parse(R"({"responses":{}})")).empty());
  EXPECT_TRUE(gmail::contacts::client::accepted_batch_get_items(Json::array()).empty());
}

}  // namespace
}  // namespace brimlet::contacts::google_sync
