// Flags format, row mappers and JSON forms of the store's records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/storage/records.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// The first tests check the flag text functions alone, without a database. RecordsDb then inserts
// a message, runs a query and hands its current row to the mappers, whose records are checked
// directly and as JSON. The column aliases in each query decide what a mapper sees, so the SQL is
// part of the test input.
TEST(ParseFlags, ComparesWholeNames) {
  struct Case {
    const char* text;
    FlagBits expected;
  };
  // The same flags may come as a JSON array, with or without backslashes, or as a bracketed IMAP
  // list.
  const Case cases[] = {
      {"[]", {}},
      {R"(["Seen","Deleted"])", {.read = true, .deleted = true}},
      {R"(["\\Seen","\\Draft"])", {.read = true, .draft = true}},
      {R"((\Seen \Draft))", {.read = true, .draft = true}},
      {R"(["Flagged","Answered"])", {.flagged = true, .answered = true}},
      // Keywords that merely contain a system flag name are not that flag.
      {R"x(["$NotSeen","Custom(\"Flagged-later\")","Unanswered"])x", {}},
      {"$NotSeen", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_flags(c.text), c.expected) << c.text;
}

TEST(CanonicalFlags, SortsDeduplicatesAndLeavesOtherTextAlone) {
  EXPECT_EQ(canonical_flags_json(R"(["Seen", "Flagged", "Seen"])"), R"(["Flagged","Seen"])");
  EXPECT_EQ(canonical_flags_json("[]"), "[]");
  // Text that is not a JSON array of strings comes back unchanged, as does the array of numbers in
  // the next check.
  EXPECT_EQ(canonical_flags_json("Seen"), "Seen");
  EXPECT_EQ(canonical_flags_json("[1,2]"), "[1,2]");
  // Sorting works on the decoded names, and the quote inside b"q is escaped again on output.
  EXPECT_EQ(canonical_flags_json(R"(["b\"q","a"])"), R"(["a","b\"q"])");
}

class RecordsDb : public test::MailStoreTest {
 protected:
  void insert_message(const std::string& id) {
    test::exec(pool,
               "INSERT INTO messages (id, account_id, message_id, thread_id, subject, flags, is_read, sync_status, "
               "created_at, updated_at) VALUES ('" + id + "', 'acc', '<" + id + "@x>', 't', 'S', '[\"Seen\"]', 1, "
               "'synced', 'c', 'u')");
  }
  // Passes the statement itself, standing on its first row, while the connection is still held. A
  // failed ASSERT leaves only this helper, so the callback's checks are then not run.
  template <typename F>
  void with_row(const std::string& sql, F&& f) {
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().text();
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    f(*stmt);
  }
};

TEST_F(RecordsDb, UidIsSetOnlyWhenPositive) {
  insert_message("m1");
  for (const char* uid : {"NULL", "0", "-4", "'abc'"}) {
    with_row(std::string("SELECT m.*, ") + uid + " AS uid, 'inbox' AS folder_id FROM messages m", [&](auto& row) {
      auto m = row_to_message(row);
      EXPECT_FALSE(m.uid) << uid;
      // An unset uid is left out of the JSON altogether, not written as null.
      nlohmann::ordered_json j = m;
      EXPECT_FALSE(j.contains("uid")) << uid;
      EXPECT_EQ(j["folder_id"], "inbox");
    });
  }
  with_row("SELECT m.*, 7 AS uid FROM messages m", [](auto& row) { EXPECT_EQ(row_to_message(row).uid, 7); });
}

TEST_F(RecordsDb, BridgeAliasesOverrideOneByOne) {
  insert_message("m1");
  with_row("SELECT m.* FROM messages m", [](auto& row) {
    auto m = row_to_message_with_bridge_flags(row);
    EXPECT_EQ(m.flags, R"(["Seen"])");
    EXPECT_TRUE(m.is_read);
  });
  // Each alias falls back on its own: the NULL bridge_flags keeps the message's ["Seen"], while
  // the 0 in mb_is_read still overrides its stored 1.
  with_row("SELECT m.*, NULL AS bridge_flags, 0 AS mb_is_read, 1 AS mb_is_flagged, NULL AS mb_is_draft FROM messages m",
           [](auto& row) {
             auto m = row_to_message_with_bridge_flags(row);
             EXPECT_EQ(m.flags, R"(["Seen"])");
             EXPECT_FALSE(m.is_read);
             EXPECT_TRUE(m.is_flagged);
             EXPECT_FALSE(m.is_draft);
           });
}

TEST_F(RecordsDb, JsonFormsKeepOrderAndNulls) {
  insert_message("m1");
  with_row("SELECT * FROM messages", [](auto& row) {
    nlohmann::ordered_json j = row_to_message(row);
    EXPECT_FALSE(j.contains("auth_results"));
    EXPECT_FALSE(j.contains("gmail_draft_id"));
    // Two kinds of emptiness: the keys above are absent when unset, while send_error is always
    // expected and holds null.
    ASSERT_TRUE(j.contains("send_error"));
    EXPECT_TRUE(j["send_error"].is_null());
    // The ordered JSON type keeps the order in which keys were added, so the first and last key
    // can be checked.
    EXPECT_EQ(j.begin().key(), "id");
    EXPECT_EQ(std::prev(j.end()).key(), "priority");
  });
  with_row("SELECT * FROM folders WHERE id = 'inbox'", [](auto& row) {
    auto f = row_to_folder(row);
    EXPECT_EQ(f.folder_type, "inbox");
    EXPECT_FALSE(f.display_total);
    nlohmann::ordered_json j = f;
    EXPECT_TRUE(j["display_total"].is_null());
    // The fixture sets no sync_state when it inserts a folder, so idle is the default.
    EXPECT_EQ(j["sync_state"], "idle");
  });
}

}  // namespace
}  // namespace brimlet::mail::storage
