/*
 * Checks how send-as identities are turned into JSON, read back from server replies and prepared
 * for the cache, without a server or database. Replies go through body_to_json first and
 * list_from_member second, so broken text fails in the first and a wrong shape in the second.
 * Lists then become cache rows through rows_of and return through from_rows, while Gmail entries
 * pass through to_cached and then filter_sendable. The tests share no state, and the error texts
 * are compared word for word, so rewording a detail message breaks them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/send_as/cache/cache.h"
#include "mail/send_as/service.h"

namespace brimlet::mail::send_as {
namespace {

using Json = nlohmann::json;

TEST(SendAsRecords, JsonTextsKeepTheirMemberOrder) {
  // The initializer order is not the output order: an alias is built as id, local part, name but
  // written as id, name, local_part. Comparing the dumped text, not parsed JSON, is what catches a
  // swapped member.
  SendAsListResult list{{{7, "kim", "Kim"}}, {{"team", "Team"}}};
  EXPECT_EQ(to_json(list).dump(),
            R"({"aliases":[{"id":7,"name":"Kim","local_part":"kim"}],"group_mails":[{"name":"Team","local_part":"team"}]})");
  GmailSendAsListResult gmail{{{"a@x.io", "A", true, false, "<b>s</b>"}}};
  EXPECT_EQ(to_json(gmail).dump(),
            R"({"entries":[{"email":"a@x.io","name":"A","is_primary":true,"is_default":false,"signature":"<b>s</b>"}]})");
  // The request keeps the blanks around the local part, so any trimming has to happen before this
  // call. The quotes in the name are escaped by the serializer.
  EXPECT_EQ(service::serialize_alias_request("Kim \"K\"", " kim "), R"({"enabled":true,"local_part":" kim ","name":"Kim \"K\""})");
}

TEST(SendAsRecords, AliasItemsAreReadStrictly) {
  struct Case {
    const char* item;
    const char* detail;  // empty: accepted
  };
  // An id of the wrong type is reported just like a missing one: text, 7.5, and
  // 18446744073709551615, which is one less than 2^64 and too large for a signed 64-bit integer. A
  // null name is accepted.
  const std::vector<Case> cases{
      {R"({"id": 7, "local_part": "kim", "name": "Kim"})", ""},
      {R"({"id": 7, "local_part": "", "name": null})", ""},
      {R"({"id": "7", "local_part": "kim"})", "send_as add alias 항목에 id 누락"},
      {R"({"id": 7.5, "local_part": "kim"})", "send_as add alias 항목에 id 누락"},
      {R"({"id": 18446744073709551615, "local_part": "kim"})", "send_as add alias 항목에 id 누락"},
      {R"({"local_part": "kim"})", "send_as add alias 항목에 id 누락"},
      {R"({"id": 7})", "send_as add alias 항목에 local_part 누락"},
      {R"({"id": 7, "local_part": 5})", "send_as add alias 항목에 local_part 누락"},
      {R"([1])", "send_as add alias 항목 형식 오류: 예상 object"},
  };
  for (const auto& c : cases) {
    auto read = service::parse_alias_item(Json::parse(c.item), "add");
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(read) << c.item;
    } else {
      // ASSERT rather than EXPECT, because the lines below read error(), which a successful result
      // does not have.
      ASSERT_FALSE(read) << c.item;
      EXPECT_EQ(read.error().message, "error.platform.server.internal");
      EXPECT_EQ(read.error().detail, c.detail) << c.item;
    }
  }
}

TEST(SendAsRecords, MemberListingIsWholeOrNothing) {
  struct Case {
    const char* body;
    std::size_t aliases;
    std::size_t groups;
    const char* detail;
  };
  // An absent key means an empty list, but a key that is present with null or an object is
  // refused. One bad item discards the good ones before it: id 1 is valid, id "7" is not, and no
  // list comes back. Two aliases sharing local part "a" both stay here; repeats are dropped later,
  // in rows_of.
  const std::vector<Case> cases{
      {"", 0, 0, ""},
      {"  \n", 0, 0, ""},
      {R"({"quota": 1})", 0, 0, ""},
      {R"({"_aliases": [{"id": 1, "local_part": "a"}, {"id": 2, "local_part": "a"}], "_maillists": [{"local_part": "t"}]})", 2, 1, ""},
      {R"({"_aliases": null})", 0, 0, "send_as _aliases 형식 오류: 예상 배열"},
      {R"({"_aliases": [{"id": 1, "local_part": "a"}, {"id": "7", "local_part": "b"}]})", 0, 0, "send_as list alias 항목에 id 누락"},
      {R"({"_maillists": {}})", 0, 0, "send_as _maillists 형식 오류: 예상 배열"},
      {R"({"_maillists": [3]})", 0, 0, "send_as _maillists 항목 형식 오류: 예상 object"},
      {R"({"_maillists": [{"name": "x"}]})", 0, 0, "send_as _maillists 항목에 local_part 누락"},
      {R"([])", 0, 0, "send_as /member 응답 형식 오류: 예상 object, 실제 array"},
  };
  for (const auto& c : cases) {
    auto value = service::body_to_json(c.body, "list");
    // Each body in the table must parse, even the array, so the expected failures come from
    // list_from_member alone.
    ASSERT_TRUE(value) << c.body;
    auto list = service::list_from_member(*value);
    if (std::string(c.detail).empty()) {
      ASSERT_TRUE(list) << c.body;
      EXPECT_EQ(list->aliases.size(), c.aliases);
      EXPECT_EQ(list->group_mails.size(), c.groups);
    } else {
      ASSERT_FALSE(list) << c.body;
      EXPECT_EQ(list.error().detail, c.detail) << c.body;
    }
  }
  auto broken = service::body_to_json("<html>", "list");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, error::ErrorCode::network);
  // Only the prefix is compared, which leaves the rest of the parse message free to change.
  EXPECT_TRUE(broken.error().detail->starts_with("send_as list 응답 파싱 실패: "));
}

TEST(SendAsRecords, CachedRowsKeepTheFirstOfARepeatAndReadBackInOrder) {
  // A repeat is judged by kind and local part together: alias "a" with id 2 gives way to id 1, yet
  // the group mail "a" survives beside the alias "a". Five entries become three rows, aliases
  // first.
  SendAsListResult listed{{{1, "a", "A"}, {2, "a", "A2"}, {3, "b", ""}}, {{"a", "Group"}, {"a", "again"}}};
  const auto rows = cache::zeph::rows_of(listed);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CachedAliasRow{"alias", "a", 1, "A"}));
  EXPECT_EQ(rows[1], (CachedAliasRow{"alias", "b", 3, ""}));
  EXPECT_EQ(rows[2], (CachedAliasRow{"group_mail", "a", std::nullopt, "Group"}));
  // Reading back skips an alias row without an id and a row of an unknown kind. A group mail row
  // may carry an id, 9 here, which is ignored.
  const auto back = cache::zeph::from_rows({{"alias", "x", std::nullopt, "no id"},
                                            {"other", "y", 4, ""},
                                            {"group_mail", "g", 9, "G"},
                                            {"alias", "z", 5, "Z"}});
  ASSERT_EQ(back.aliases.size(), 1u);
  EXPECT_EQ(back.aliases[0], (SendAsAlias{5, "z", "Z"}));
  ASSERT_EQ(back.group_mails.size(), 1u);
  EXPECT_EQ(back.group_mails[0], (SendAsGroupMail{"g", "G"}));
}

TEST(SendAsRecords, GmailIdentitiesAreCachedCleanAndOnlySendableOnesHandedOut) {
  const std::vector<GmailSendAsEntry> entries{
      {"me@gmail.com", "Me", "  <p onclick=x>Sig</p>  ", true, true, std::nullopt},
      {"  ", "blank", std::nullopt, false, false, "accepted"},
      {"me@gmail.com", "again", std::nullopt, false, false, "accepted"},
      {"alias@x.io", std::nullopt, "   ", false, false, "accepted"},
      {"pending@x.io", "P", std::nullopt, false, false, "pending"},
      {"caps@x.io", "C", std::nullopt, false, false, "Accepted"},
  };
  const auto rows = service::to_cached(entries);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].signature, "<p>Sig</p>");
  EXPECT_EQ(rows[0].display_name, "Me");
  EXPECT_EQ(rows[1].email, "alias@x.io");
  EXPECT_EQ(rows[1].signature, "");
  EXPECT_EQ(rows[1].display_name, "");
  // The status is compared with its case, so "Accepted" is held back just like "pending". The
  // primary address passes although it has no status.
  const auto sendable = service::filter_sendable(rows);
  ASSERT_EQ(sendable.size(), 2u);
  EXPECT_EQ(sendable[0].email, "me@gmail.com");
  EXPECT_EQ(sendable[1].email, "alias@x.io");
}

}  // namespace
}  // namespace brimlet::mail::send_as
