// The mailbox-settings records as they travel: strict reading, the web UI's member order, the service's sorted
// order, and the few values the client computes (a new rule's order, the forwarding text, the list-entry
// integers, the anti-spam counts).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "commands/dustveil.h"
#include "json_input/json_input.h"
#include "mail/forwarding/models.h"
#include "mail/sender_acl/models.h"
#include "mail/sender_acl/service.h"
#include "mail/server_rules/models.h"
#include "mail/vacation/models.h"

namespace brimlet {
namespace {

using Json = nlohmann::json;
namespace rules = mail::server_rules::models;

// A helper that returns a value can't use the fatal ASSERT macros. Bad text is therefore recorded
// as a failure, and a null value is returned so that the test can go on without reading an empty
// result.
Json settings_json(const std::string& text) {
  auto value = json_input::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The members are deliberately out of order on every level, and "extra" is unknown to the reader.
// Neither output can thus come out right by echoing the input.
constexpr const char* kFullFilterRule =
    R"({"enabled":true,"name":"n","id":7,"order":-3,"extra":1,"rule":{"stop":false,"actions":[{"arg":"Junk",)"
    R"("action":"markJunk"}],"conditions":[{"not":true,"option":"domain","value":"x.test","test":"subjectOrBody"}]}})";

// One record is written in two ways. The reply for the web UI has a fixed order (id, order, name,
// rule, enabled), while the request text is sorted by name on every level, down to the single
// condition. The unknown "extra" is read without complaint and appears in neither.
TEST(FilterRecord, BothFormsCarryTheSameMembersInTheirOwnOrder) {
  auto dto = rules::read_filter(settings_json(kFullFilterRule));
  ASSERT_TRUE(dto) << dto.error();
  EXPECT_EQ(rules::to_reply(*dto).dump(),
            R"({"id":7,"order":-3,"name":"n","rule":{"conditions":[{"test":"subjectOrBody","value":"x.test",)"
            R"("option":"domain","not":true}],"actions":[{"action":"markJunk","arg":"Junk"}],"stop":false},"enabled":true})");
  EXPECT_EQ(rules::to_request_text(*dto),
            R"({"enabled":true,"id":7,"name":"n","order":-3,"rule":{"actions":[{"action":"markJunk","arg":"Junk"}],)"
            R"("conditions":[{"not":true,"option":"domain","test":"subjectOrBody","value":"x.test"}],"stop":false}})");

  // Empty arrays stay; null and missing optional members are left out of both forms.
  auto bare = rules::read_filter(settings_json(R"({"enabled":null,"rule":{"conditions":[],"actions":[]}})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(rules::to_reply(*bare).dump(), R"({"rule":{"conditions":[],"actions":[]}})");
  EXPECT_EQ(rules::to_request_text(*bare), R"({"rule":{"actions":[],"conditions":[]}})");
}

// Unknown members are tolerated, but known ones must have the right type and spelling. Names are
// case-sensitive, so "subjectorbody" and "markjunk" fail. A condition needs a value even for
// "always", and an id written as "7" or 7.0 is not an integer.
TEST(FilterRecord, RefusesWhatTheServiceOrTheWebUiCouldNotHaveMeant) {
  const char* refused[] = {
      R"({"name":"no rule"})",
      R"({"rule":{"actions":[]}})",
      R"({"rule":{"conditions":[{"test":"always"}],"actions":[]}})",
      R"({"rule":{"conditions":[{"test":"always","value":null}],"actions":[]}})",
      R"({"rule":{"conditions":[{"test":"subjectorbody","value":"x"}],"actions":[]}})",
      R"({"rule":{"conditions":[{"test":"from","value":"x","option":"Domain"}],"actions":[]}})",
      R"({"rule":{"conditions":[],"actions":[{"action":"markjunk"}]}})",
      R"({"rule":{"conditions":[],"actions":[{"arg":"x"}]}})",
      R"({"id":"7","rule":{"conditions":[],"actions":[]}})",
      R"({"id":7.0,"rule":{"conditions":[],"actions":[]}})",
      R"({"id":9223372036854775808,"rule":{"conditions":[],"actions":[]}})",
      R"({"order":2147483648,"rule":{"conditions":[],"actions":[]}})",
      R"({"order":-2147483649,"rule":{"conditions":[],"actions":[]}})",
      R"({"enabled":"yes","rule":{"conditions":[],"actions":[]}})",
      R"({"rule":{"conditions":{},"actions":[]}})",
      R"([])",
  };
  for (const char* text : refused) EXPECT_FALSE(rules::read_filter(settings_json(text))) << text;
  // The accepted counterpart: the smallest 64-bit id and the greatest 32-bit order still fit,
  // while 2147483648 above is one too many. For "always" an empty value is enough, as long as the
  // member is there.
  EXPECT_TRUE(rules::read_filter(settings_json(R"({"id":-9223372036854775808,"order":2147483647,"rule":{"conditions":[{)"
                                        R"("test":"always","value":""}],"actions":[]}})")));
  // One bad rule fails the list; a repeated member fails where the text is read.
  EXPECT_FALSE(rules::read_filter_list(settings_json(R"([{"rule":{"conditions":[],"actions":[]}},{"rule":{}}])")));
  EXPECT_FALSE(json_input::parse_unique_keys(R"({"id":1,"id":2,"rule":{"conditions":[],"actions":[]}})"));
}

// The new order is the greatest present one plus one: 3, 7 and a rule without an order give 8.
// With no order at all it starts at 0. At the 32-bit maximum it stays there instead of
// overflowing, so the new rule then shares that order with an existing one.
TEST(FilterRecord, ANewRuleGoesAfterTheGreatestOrder) {
  auto with_orders = [](std::vector<std::optional<std::int32_t>> orders) {
    std::vector<rules::FilterDto> listed;
    for (auto o : orders) listed.push_back(rules::FilterDto{.order = o});
    return rules::next_order(listed);
  };
  EXPECT_EQ(with_orders({3, 7, std::nullopt}), 8);
  EXPECT_EQ(with_orders({4, std::nullopt, 9}), 10);
  EXPECT_EQ(with_orders({std::nullopt}), 0);
  EXPECT_EQ(with_orders({}), 0);
  EXPECT_EQ(with_orders({std::numeric_limits<std::int32_t>::max(), 5}), std::numeric_limits<std::int32_t>::max());
  // Zero is not a lower bound: the greatest of -9 and -5 is -5, which gives -4.
  EXPECT_EQ(with_orders({-9, -5}), -4);
}

// The service keeps the addresses in one comma-separated string and the copy choice as "keep" or
// "delete"; the web UI has a list and a boolean. Writing joins the addresses untouched, so the
// blanks in " a@x " survive, whereas reading trims them.
TEST(ForwardingRecord, TheServiceTextAndTheWebUiList) {
  namespace fw = mail::forwarding::models;
  EXPECT_EQ(fw::serialize_forwarding_request({true, {"a@x.test", "b@y.test"}, false}),
            R"({"email":"a@x.test, b@y.test","enabled":true,"options":"delete"})");
  EXPECT_EQ(fw::serialize_forwarding_request({false, {" a@x "}, true}),
            R"({"email":" a@x ","enabled":false,"options":"keep"})");

  // Splitting at the commas gives "a@x", " ", "b@y ", " c@z" and an empty last part. After
  // trimming, the two blank parts are dropped and three addresses remain.
  auto read = fw::from_server_record(settings_json(R"({"email":"a@x, ,b@y , c@z,","enabled":true,"options":"delete"})"));
  EXPECT_EQ(read.emails, (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  EXPECT_TRUE(read.enabled);
  EXPECT_FALSE(read.keep_copy);
  // Reading the service's record never fails. When options is missing or is not text, keep_copy is
  // true; when it is text, only the exact "keep" counts, so "Keep" reads as false. An email member
  // that is not text gives an empty list.
  struct Case {
    const char* record;
    bool keep_copy;
    std::size_t emails;
  } cases[] = {
      {R"({"enabled":true})", true, 0},
      {R"({"email":5,"options":"keep"})", true, 0},
      {R"({"email":"a","options":"Keep"})", false, 1},
      {R"({"email":"a","options":3})", true, 1},
  };
  for (const auto& c : cases) {
    auto r = fw::from_server_record(settings_json(c.record));
    EXPECT_EQ(r.keep_copy, c.keep_copy) << c.record;
    EXPECT_EQ(r.emails.size(), c.emails) << c.record;
  }
  // The argument's own member is written with its underscore; a camel-case one is not it.
  EXPECT_FALSE(fw::read_settings(settings_json(R"({"enabled":true,"emails":[],"keepCopy":true})")));
  auto kept = fw::read_settings(settings_json(R"({"enabled":true,"emails":[],"keep_copy":true,"x":1})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(fw::to_reply(*kept).dump(), R"({"enabled":true,"emails":[],"keep_copy":true})");
}

// The web UI sees five members, the service receives eight. Subject and message go out twice, the
// second time under their ext_ names, and ext_enabled is true here although enabled is false.
// Missing dates are written as null in both forms and not left out.
TEST(VacationRecord, EightMembersOutAndNullsForMissingDates) {
  namespace vc = mail::vacation::models;
  auto settings = vc::read_settings(settings_json(R"({"enabled":false,"subject":"Away","message":"Back soon","x":1})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(vc::to_reply(*settings).dump(),
            R"({"enabled":false,"since":null,"until":null,"subject":"Away","message":"Back soon"})");
  EXPECT_EQ(vc::serialize_vacation_request(*settings),
            R"({"enabled":false,"ext_enabled":true,"ext_message":"Back soon","ext_subject":"Away",)"
            R"("message":"Back soon","since":null,"subject":"Away","until":null})");
  // Input from the web UI is strict: a missing subject or a date that is a number is refused.
  EXPECT_FALSE(vc::read_settings(settings_json(R"({"enabled":true,"message":"m"})")));
  EXPECT_FALSE(vc::read_settings(settings_json(R"({"enabled":true,"subject":"s","message":"m","since":5})")));
  // The service's record is read leniently: "on" is not a boolean and becomes false, the numeric
  // subject becomes empty text, and the members of the right type are kept.
  auto server = vc::from_server_record(settings_json(R"({"enabled":"on","subject":3,"message":"m","until":"2027-01-02"})"));
  EXPECT_EQ(vc::to_reply(server).dump(),
            R"({"enabled":false,"since":null,"until":"2027-01-02","subject":"","message":"m"})");
}

// The service may send these integers as numbers or as decimal text. Text may carry a sign but no
// blanks, needs at least one digit and must be digits to its end. Both forms must fit 64 bits
// signed, and 42.0 is refused although its value is whole.
TEST(SenderListEntry, IntegersAsNumbersOrDecimalText) {
  namespace acl = mail::sender_acl;
  struct Case {
    const char* value;
    std::optional<std::int64_t> read;
  } cases[] = {
      {R"("42")", 42},
      {R"("+2")", 2},
      {R"("-0")", 0},
      {R"(-7)", -7},
      {R"("9223372036854775807")", std::numeric_limits<std::int64_t>::max()},
      {R"(9223372036854775807)", std::numeric_limits<std::int64_t>::max()},
      {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
      {R"("9223372036854775808")", std::nullopt},
      {R"(9223372036854775808)", std::nullopt},
      {R"(42.0)", std::nullopt},
      {R"("4x")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"(" 4")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(acl::models::read_acl_integer(settings_json(c.value)), c.read) << c.value;

  // Text goes in and numbers come out: "42" and "+2" are written back as 42 and 2, and the unknown
  // "at" is dropped. The second argument names the operation for error details.
  auto entry = acl::service::parse_acl_item(settings_json(R"({"id":"42","subject":"a","type":"+2","at":"x"})"), "list");
  ASSERT_TRUE(entry);
  EXPECT_EQ(acl::models::to_reply(*entry).dump(), R"({"id":42,"subject":"a","type":2})");
  // An id of the wrong kind, such as 42.0, and a null subject are reported in the same words as a
  // missing member. The type is read from "type" only; "aclType" does not stand in for it.
  struct Refusal {
    const char* item;
    const char* detail;
  } refusals[] = {
      {R"([])", "sender_acl find 항목 형식 오류: 예상 object"},
      {R"({"id":42.0,"subject":"a","type":1})", "sender_acl find 항목에 id 누락"},
      {R"({"id":1,"subject":null,"type":1})", "sender_acl find 항목에 subject 누락"},
      {R"({"id":1,"subject":"a","aclType":1})", "sender_acl find 항목에 type 누락"},
  };
  for (const auto& r : refusals) {
    auto read = acl::service::parse_acl_find_response(settings_json(r.item));
    ASSERT_FALSE(read) << r.item;
    // The message is the same general code for each refusal; only the detail tells which member
    // was at fault.
    EXPECT_EQ(read.error().message, "error.platform.server.internal");
    EXPECT_EQ(read.error().detail.value_or(""), r.detail) << r.item;
  }
  // Null and an empty object are valid answers that mean no entry was found. The result then holds
  // an empty optional, which is a different thing from an error.
  for (const char* none : {"null", "{}"}) {
    auto read = acl::service::parse_acl_find_response(settings_json(none));
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
  // The third entry has no subject, and that fails the whole list; the two good entries before it
  // are not returned.
  auto list = acl::service::parse_acl_list_response(
      settings_json(R"([{"id":1,"subject":"a","type":1},{"id":2,"subject":"b","type":1},{"id":3,"type":1}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().detail.value_or(""), "sender_acl list 항목에 subject 누락");
  // The list must be the top-level array itself. One wrapped in an object is refused, even under a
  // plausible name like "items".
  auto wrapped = acl::service::parse_acl_list_response(settings_json(R"({"items":[]})"));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().detail.value_or(""), "sender_acl 목록 응답 형식 오류: 예상 배열");
}

TEST(Dustveil, AddressFormAndCountRules) {
  namespace dv = commands::dustveil;
  // Accepted are 64 and 32 upper-case hexadecimal digits. The refused values below miss this by
  // one character in length, by lower case, or by a single "G".
  EXPECT_TRUE(dv::valid_encrypted_email(std::string(64, 'A')));
  EXPECT_TRUE(dv::valid_encrypted_email("0123456789ABCDEF0123456789ABCDEF"));
  for (const std::string& bad : {std::string(), std::string(31, 'A'), std::string(33, 'A'), std::string(32, 'a'),
                                 std::string(31, 'A') + "G"})
    EXPECT_FALSE(dv::valid_encrypted_email(bad)) << bad;

  // The checks come in steps, and the error tells which one failed. The body must be a single JSON
  // object without repeated members and with a boolean "error"; then that flag must be false; only
  // then is the count looked at. With "error":true the count of 5 is therefore ignored.
  struct Case {
    const char* body;
    // The greatest accepted count is 9007199254740991, which is 2^53 - 1, as a number or as text.
    // 3.0 passes because its value is whole, and "0012" reads as 12, but text may contain digits
    // only: no sign and no blank.
    std::optional<std::uint64_t> count;
    const char* error;
  } cases[] = {
      {R"({"error":false,"count":12})", 12, ""},
      {R"({"error":false,"count":3.0,"x":[1]})", 3, ""},
      {R"({"error":false,"count":"0012"})", 12, ""},
      {R"({"error":false,"count":9007199254740991})", 9007199254740991ULL, ""},
      {R"({"error":false,"count":"9007199254740991"})", 9007199254740991ULL, ""},
      {R"({"error":false,"count":9007199254740992})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":"9007199254740992"})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":12.5})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":-1})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":"+12"})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":"1 2"})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":""})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false,"count":null})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"error":false})", std::nullopt, "Dustveil: invalid count value"},
      {R"({"count":5})", std::nullopt, "Dustveil: invalid count response"},
      {R"({"error":"false","count":5})", std::nullopt, "Dustveil: invalid count response"},
      {R"({"error":false,"error":false,"count":5})", std::nullopt, "Dustveil: invalid count response"},
      {R"({"error":false,"count":5} x)", std::nullopt, "Dustveil: invalid count response"},
      {R"({"error":true,"count":5})", std::nullopt, "Dustveil: server rejected count request"},
  };
  for (const auto& c : cases) {
    auto read = dv::read_count_response(c.body);
    if (c.count) {
      ASSERT_TRUE(read) << c.body << ": " << read.error();
      EXPECT_EQ(*read, *c.count) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace brimlet
