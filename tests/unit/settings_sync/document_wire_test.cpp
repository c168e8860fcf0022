// The user-settings document on the wire: the written form compared as text, the strict reader, the two unwraps of
// an answer, the feed list's names both ways, and the small readers of ETags and refused statuses.
#include <gtest/gtest.h>

#include <limits>

#include "platform/http/headers.h"
#include "settings/sync_client.h"
#include "settings/sync_document.h"

namespace brimlet::settings {
namespace {

using Json = nlohmann::json;
using sync_adapter::ServerSettingsBody;
using sync_adapter::ServerSettingsDoc;

// The written form is compared as text, since a comparison of parsed JSON would not notice a
// change of order. Sections that hold nothing are still written, as {}.
TEST(SettingsWire, SevenMembersInOrderAndSectionKeysInByteOrder) {
  ServerSettingsDoc doc;
  // Keys sort by byte, not by alphabet: Zeta (0x5A) comes before alpha (0x61), then viewMode
  // (0x76), and the two-byte letter starting with 0xC3 is last. The nested object shows the same
  // order applied one level down.
  doc.setting.email = Json{{"viewMode", "list"}, {"Zeta", 1}, {"alpha", {{"b", 1}, {"a", 2}}}, {"\xc3\xa9", true}};
  doc.setting.general = Json{{"locale", "en"}};
  doc.setting.version = 9;
  auto wire = sync_adapter::to_wire(doc);
  ASSERT_TRUE(wire) << wire.error();
  EXPECT_EQ(*wire,
            "{\"setting\":{\"account\":{},\"ai\":{},\"calendar\":{},\"email\":{\"Zeta\":1,\"alpha\":{\"a\":2,\"b\":1},"
            "\"viewMode\":\"list\",\"\xc3\xa9\":true},\"general\":{\"locale\":\"en\"},\"todo\":{},\"version\":9}}");
  // The lowest signed 64-bit value has no positive counterpart, so it would expose a writer that
  // negates the number before printing it. The two closing braces in the search text also pin
  // version as the last member.
  doc.setting.version = std::numeric_limits<std::int64_t>::min();
  EXPECT_NE(sync_adapter::to_wire(doc)->find("\"version\":-9223372036854775808}}"), std::string::npos);
}

TEST(SettingsWire, ReaderTakesAnyOrderAndRefusesRepeatsAndBadVersions) {
  struct Case {
    const char* answer;
    bool ok;
    std::int64_t version;
  };
  // Members may come in any order and an unknown one such as extra is passed over. A missing
  // version reads as 2, but one that is present and unusable is refused, not replaced:
  // 9223372036854775808 is one above the maximum. A repeated member fails the answer even when its
  // first copy is empty.
  const Case cases[] = {
      {R"({"setting":{"version":5,"todo":{"a":1},"account":{}}})", true, 5},
      {R"({"setting":{"email":{},"extra":[1,2]}})", true, 2},
      {R"({"setting":{"version":9223372036854775807}})", true, std::numeric_limits<std::int64_t>::max()},
      {R"({"setting":{"version":-9223372036854775808}})", true, std::numeric_limits<std::int64_t>::min()},
      {R"({"setting":{"version":9223372036854775808}})", false, 0},
      {R"({"setting":{"version":1.5}})", false, 0},
      {R"({"setting":{"version":"3"}})", false, 0},
      {R"({"setting":{"email":{},"email":{"x":1}}})", false, 0},
      {R"({"data":{"setting":{"version":3,"version":4}}})", false, 0},
      {R"({"setting":[]})", false, 0},
  };
  for (const auto& c : cases) {
    auto body = sync_client::read_pull_answer(c.answer);
    EXPECT_EQ(body.has_value(), c.ok) << c.answer;
    // The EXPECT above does not stop the loop, so body is tested again before it is read.
    if (body && c.ok) {
      EXPECT_EQ(body->version, c.version) << c.answer;
    }
  }
  // A key repeated inside a section is the section's business, not a repeated field of the document.
  EXPECT_TRUE(sync_client::read_pull_answer(R"({"setting":{"email":{"a":1,"a":2}}})"));
  auto missing = sync_client::read_pull_answer(R"({"setting":{}})");
  ASSERT_TRUE(missing);
  // A section missing from the answer reads as an empty object and not as null, so callers can
  // look up keys without a check.
  EXPECT_EQ(missing->todo, Json::object());
}

TEST(SettingsWire, MainAnswerUnwrapsDataThenTopLevel) {
  // The same setting inside the data envelope and at the top level must give the same section.
  auto from_data = sync_client::read_pull_answer(R"({"code":200,"data":{"setting":{"email":{"viewMode":"thread"}}}})");
  auto from_top = sync_client::read_pull_answer(R"({"setting":{"email":{"viewMode":"thread"}}})");
  ASSERT_TRUE(from_data);
  ASSERT_TRUE(from_top);
  EXPECT_EQ(from_data->email, from_top->email);
  // `data` without `setting`: the top level is read, and fails without `setting` there too.
  auto top_after_data = sync_client::read_pull_answer(R"({"data":{"x":1},"setting":{"ai":{"summary":true}}})");
  ASSERT_TRUE(top_after_data);
  EXPECT_EQ(top_after_data->ai, (Json{{"summary", true}}));
  // Neither place has a setting, which is a failure here. The sub-account reader takes this same
  // answer as an empty document.
  EXPECT_FALSE(sync_client::read_pull_answer(R"({"data":{"x":1}})"));
  EXPECT_FALSE(sync_client::read_pull_answer("not json"));
}

// This reader hands back the setting object as it stands. A null or absent setting counts as an
// empty document, while one of the wrong kind is an error.
TEST(SettingsWire, SubAnswerUnwrapRules) {
  struct Case {
    const char* answer;
    const char* setting;  // the object read, or null for a failure
    const char* detail;
  };
  // The integer code 500 refuses an answer even when a setting is present. The string "500" and
  // the fraction 200.5 are not read as codes, so their settings are returned. An array at the top
  // has neither member and fails like an object without them.
  const Case cases[] = {
      {R"({"code":200,"data":null})", "{}", ""},
      {R"({"code":500,"data":{"setting":{}}})", nullptr, "user-setting envelope code=500"},
      {R"({"code":"500","data":{"setting":{"a":1}}})", R"({"a":1})", ""},
      {R"({"code":200.5,"data":{"setting":{"a":1}}})", R"({"a":1})", ""},
      {R"({"data":{"other":1}})", "{}", ""},
      {R"({"data":{"setting":"x"}})", nullptr, "user-setting setting 이 객체가 아님"},
      {R"({"data":[1]})", nullptr, "user-setting data 가 객체가 아님"},
      {R"({"setting":{"account":{"replyTo":"a@b"}}})", R"({"account":{"replyTo":"a@b"}})", ""},
      {R"({"setting":null})", "{}", ""},
      {R"({"other":1})", nullptr, "user-setting body 에 data·setting 이 모두 없음"},
      {R"([1])", nullptr, "user-setting body 에 data·setting 이 모두 없음"},
  };
  for (const auto& c : cases) {
    auto read = sync_client::read_sub_answer(c.answer);
    if (c.setting) {
      ASSERT_TRUE(read) << c.answer << ": " << read.error();
      EXPECT_EQ(*read, Json::parse(c.setting)) << c.answer;
    } else {
      ASSERT_FALSE(read) << c.answer;
      // The whole detail text is compared, so changing a message in the reader means changing this
      // table.
      EXPECT_EQ(read.error(), c.detail) << c.answer;
    }
  }
}

TEST(SettingsWire, EtagsFromBodyAndHeader) {
  // The tag inside data comes first. An empty string or a number there does not end the search:
  // the next two lines fall through to the top-level tag. When that is empty too the result is
  // nullopt, never an empty tag.
  EXPECT_EQ(sync_client::etag_from_body(R"({"data":{"etag":"abc"}})"), "abc");
  EXPECT_EQ(sync_client::etag_from_body(R"({"data":{"etag":""},"etag":"abc"})"), "abc");
  EXPECT_EQ(sync_client::etag_from_body(R"({"data":{"etag":5},"etag":"top"})"), "top");
  EXPECT_EQ(sync_client::etag_from_body(R"({"etag":""})"), std::nullopt);
  EXPECT_EQ(sync_client::etag_from_body(R"(["etag"])"), std::nullopt);
  EXPECT_EQ(sync_client::etag_from_body("garbage"), std::nullopt);
  using platform::http::Headers;
  // The value is kept whole, with its W/ prefix and quotes, and a tab is allowed. The lower-case
  // name here and ETag below are both found. A byte such as 0xE9 or a control character such as
  // 0x01 makes the tag count as absent.
  EXPECT_EQ(sync_client::printable_etag(Headers{{"etag", "W/\"a\tb\""}}), "W/\"a\tb\"");
  EXPECT_EQ(sync_client::printable_etag(Headers{{"ETag", "\"caf\xe9\""}}), std::nullopt);
  EXPECT_EQ(sync_client::printable_etag(Headers{{"ETag", "\"a\x01\""}}), std::nullopt);
  EXPECT_EQ(sync_client::printable_etag(Headers{}), std::nullopt);
}

TEST(SettingsWire, FeedListNamesBothWaysAndLogsShowOnlyTheHost) {
  // Covers the three fates of a field on push: renamed (is_sync), dropped (last_synced, timezone)
  // and passed through (url). The string element tests a list whose entries are not all objects.
  const Json local = Json::array({{{"is_sync", true}, {"display_name", "Team"}, {"refresh_interval", 30},
                                   {"last_synced", "2026-01-01"}, {"timezone", "Asia/Seoul"},
                                   {"url", "https://cal.example/private/s3cr3t/basic.ics"}},
                                  "not-an-object"});
  const Json wire = sync_adapter::transform_subs_for_push(local);
  EXPECT_EQ(wire, Json::array({{{"isSync", true}, {"displayName", "Team"}, {"refreshInterval", 30},
                                {"url", "https://cal.example/private/s3cr3t/basic.ics"}},
                               "not-an-object"}));
  // The way back is not a mirror of the push: lastSynced is renamed and kept, and the unknown
  // field x survives.
  const Json back = sync_adapter::transform_subs_for_pull(
      Json::array({{{"isSync", false}, {"lastSynced", "t"}, {"displayName", "D"}, {"refreshInterval", 5}, {"x", 1}}}));
  EXPECT_EQ(back, Json::array({{{"is_sync", false}, {"last_synced", "t"}, {"display_name", "D"},
                                {"refresh_interval", 5}, {"x", 1}}}));
  // Both spellings: the later one in byte order ("is_sync" after "isSync") wins.
  EXPECT_EQ(sync_adapter::transform_subs_for_pull(Json::array({{{"isSync", true}, {"is_sync", false}}})),
            Json::array({{{"is_sync", false}}}));
  // A value that is not a list comes back unchanged in place of an error.
  EXPECT_EQ(sync_adapter::transform_subs_for_push(Json("x")), Json("x"));

  // Feed addresses can carry a secret in their path, so the copy made for logging must show no
  // more than scheme and host. The nesting matters: this is where the list sits in a full
  // document.
  const Json doc = {{"setting", {{"calendar", {{"icsSubscriptions", wire}}}}}};
  const auto shown = sync_adapter::for_log(doc).dump();
  EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"url\":\"https://cal.example\""), std::string::npos) << shown;
  // User name, password, path, query and fragment go; the port stays. Without a scheme there is no
  // host to pick out, and a fixed mark is returned.
  EXPECT_EQ(sync_adapter::scheme_and_host("webcal://user:pw@h.example:8443/a?b#c"), "webcal://h.example:8443");
  EXPECT_EQ(sync_adapter::scheme_and_host("no-scheme/x"), "<invalid>");
}

}  // namespace
}  // namespace brimlet::settings
