// Server bodies and attachments are stored only while the message is still what the fetch started from.
#include <gtest/gtest.h>

#include "mail/storage/bodies.h"
#include "mail/storage/fts_rows.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// Starts each test with one synced message "m" in the inbox under UID 10, in a folder whose UID
// validity is 7. guard() describes that same state by default, so a test breaks one condition at a
// time.
class Bodies : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Must follow the base SetUp, which provides the pool and the folders, and must agree with the
    // default validity in guard().
    test::exec(pool, "UPDATE folders SET uid_validity = 7");
    message("m", "synced");
  }
  // Creates the message row, its inbox bridge and its search index entry. The UID is ten times the
  // length of the id, 10 for "m" and 50 for "draft", so ids of equal length would share a UID.
  void message(const std::string& id, const std::string& status) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, preview, sync_status, created_at, "
                     "updated_at) VALUES ('" + id + "', 'acc', 't', 'Plan', 'old preview', '" + status + "', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                         std::to_string(id.size() * 10) + ")");
    auto indexed = in_tx([&](db::Connection& c) { return fts_rows::insert_fts_content_in_conn(c, id, {.subject = "Plan"}); });
    ASSERT_TRUE(indexed);
  }
  // Folder and UID are fixed to those of "m"; a test for another message has to build its own
  // BridgeGuard.
  ServerWriteGuard guard(std::optional<std::string> token, std::optional<std::int64_t> validity = 7) {
    return BridgeGuard{std::move(token), "inbox", 10, validity};
  }
  // Reduces a save to one comparable string: the reason if it was skipped, otherwise "written". A
  // database error is reported as a test failure first.
  std::string reason(const std::expected<BodyWriteOutcome, std::string>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (const auto* s = std::get_if<BodySkipped>(&*r)) return s->reason;
    return "written";
  }
};

TEST_F(Bodies, OnlyTheFirstOfTwoFetchesWritesAndTheIndexFollows) {
  auto token = test::run(capture_body_token(pool, "m"));
  ASSERT_TRUE(token);
  // The call succeeded, but the token inside is empty because no body is stored yet. Both saves
  // below carry this same empty token; the first one changes the state, so the second no longer
  // matches.
  EXPECT_FALSE(*token);
  DerivedMetadata derived{.has_attachments = true, .invite_type = std::nullopt, .preview = "",
                          .attachments = {{.size = 10, .filename = "a.pdf", .mime_type = "application/pdf"}}};
  EXPECT_EQ(reason(test::run(save_server_body(pool, "m", "<p>first</p>", "first body", guard(*token), derived))),
            "written");
  EXPECT_EQ(reason(test::run(save_server_body(pool, "m", "<p>second</p>", "second", guard(*token), std::nullopt))),
            "state_handle_or_token");
  // The columns are joined into one text: "first body", 1 for body_fetched, 1 for has_attachments,
  // then "old preview". The derived preview was empty, and an empty one must not overwrite the
  // stored one.
  EXPECT_EQ(q("SELECT b.text || body_fetched || has_attachments || preview FROM message_bodies b JOIN messages m ON "
              "m.id = b.message_id"), "first body11old preview");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'first'"), 1);
  // The token has to be captured again, because the save above made the empty one stale.
  auto current = *test::run(capture_body_token(pool, "m"));
  ASSERT_TRUE(test::run(mark_cid_resolved(pool, "m", guard(current))));
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "1");
}

// A body with no inline image to settle goes in already resolved; one whose images still need files stays
// unresolved until they are linked. Either way the message row takes its derived fields in the same save.
TEST_F(Bodies, TheResolvedMarkGoesInWithTheBodyOnlyWhenNothingIsLeftToSettle) {
  for (bool settled : {true, false}) {
    // Puts the message back to having no body, so the empty token holds in the second round as
    // well.
    test::exec(pool, "DELETE FROM message_bodies; UPDATE messages SET body_fetched = 0, has_attachments = 0");
    DerivedMetadata derived{.has_attachments = true, .invite_type = "REQUEST", .preview = "fresh", .attachments = {},
                            .cid_settled = settled};
    EXPECT_EQ(reason(test::run(save_server_body(pool, "m", "<p>b</p>", "b", guard(std::nullopt), derived))),
              "written");
    // Joins the two marks: "11" when nothing is left to settle, "01" when images are pending. The
    // body counts as loaded in both cases.
    EXPECT_EQ(q("SELECT cid_resolved || is_loaded FROM message_bodies"), settled ? "11" : "01") << settled;
    EXPECT_EQ(q("SELECT body_fetched || has_attachments || invite_type || preview FROM messages WHERE id = 'm'"),
              "11REQUESTfresh") << settled;
  }
}

TEST_F(Bodies, GuardsThatNoLongerHoldWriteNothing) {
  // A guard without a validity cannot be compared at all and gets a reason of its own, distinct
  // from a comparison that fails.
  EXPECT_EQ(reason(test::run(save_server_body(pool, "m", "x", "x", guard(std::nullopt, std::nullopt), std::nullopt))),
            "server_gen_unknown");
  // From here the folder is at 8 while guard() still says 7, so the default guard is out of date
  // for the rest of the test.
  test::exec(pool, "UPDATE folders SET uid_validity = 8 WHERE id = 'inbox'");
  EXPECT_EQ(reason(test::run(save_server_body(pool, "m", "x", "x", guard(std::nullopt), std::nullopt))),
            "state_handle_or_token");
  message("draft", "draft");
  // UID 50 and validity 8 are both correct for this message, which leaves its draft status as the
  // cause of the refusal.
  ServerWriteGuard draft_guard = BridgeGuard{std::nullopt, "inbox", 50, 8};
  EXPECT_EQ(reason(test::run(save_server_body(pool, "draft", "x", "x", draft_guard, std::nullopt))),
            "state_handle_or_token");
  // Here a skip comes back as a filled optional inside a successful result, so the outer and inner
  // values are checked separately.
  auto skipped = test::run(save_server_attachments(pool, "m", {{.filename = "a"}}, guard(std::nullopt)));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(*skipped);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bodies") + count("SELECT COUNT(*) FROM attachments"), 0);
}

TEST_F(Bodies, CapCutsAtACharacterBoundary) {
  // One byte is left under the cap, and the next character needs three. It is dropped whole, which
  // leaves kBodyCapBytes - 1 bytes of text.
  std::string big(kBodyCapBytes - 1, 'a');
  big += "가나";  // the cap falls inside the first three-byte character
  auto capped = cap_body(big);
  // The notice adds 53 bytes: 2 newlines, 2 brackets, 4 spaces and 15 Korean syllables of 3 bytes
  // each.
  EXPECT_EQ(capped->size(), kBodyCapBytes - 1 + 53);
  EXPECT_TRUE(capped->ends_with("\n\n[본문이 너무 커서 일부만 표시됩니다]"));
  // A body of exactly the cap is not cut and gets no notice.
  std::string exact(kBodyCapBytes, 'b');
  EXPECT_EQ(cap_body(exact), exact);
  EXPECT_EQ(cap_body(std::nullopt), std::nullopt);
}

TEST_F(Bodies, AttachmentsMergeByPartAndName) {
  auto tx_merge = [&](std::vector<ParsedAttachment> list) {
    return in_tx([&](db::Connection& c) { return save_attachments_in_conn(c, "m", list); });
  };
  ASSERT_TRUE(tx_merge({{.filename = "A", .mime_type = "text/plain", .content = "AAA"},
                        {.filename = "B", .mime_type = "text/plain"}}));
  // Part 1 has the same name as before, so it keeps its stored content "AAA" instead of "new" and
  // gains the content id, stripped of blanks and angle brackets. Part 2 changes its name from B to
  // C, so B's row gives way to a new one.
  ASSERT_TRUE(tx_merge({{.filename = "A", .mime_type = "text/plain", .content_id = " <cid-a> ", .content = "new"},
                        {.filename = "C", .mime_type = "text/plain"}}));
  // Each row reads as part, name, content id, content and fetched flag, with "-" for a missing
  // value: 1, A, cid-a, AAA, 1 and then 2, C, -, -, 0.
  EXPECT_EQ(q("SELECT group_concat(part_id || filename || COALESCE(content_id, '-') || COALESCE(CAST(content AS TEXT), "
              "'-') || fetched, ' ') FROM (SELECT * FROM attachments ORDER BY part_id)"),
            "1Acid-aAAA1 2C--0");
  EXPECT_EQ(normalize_content_id("<>"), "");
  EXPECT_EQ(normalize_content_id(std::nullopt), std::nullopt);
  // An empty list is a valid result of parsing and removes the stored rows; it does not mean
  // "leave them alone".
  ASSERT_TRUE(tx_merge({}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);

  // Two entries are calendar files with a method. The first is the one returned, together with its
  // method, although a REQUEST follows.
  ASSERT_TRUE(tx_merge({{.filename = "x.ics", .mime_type = "application/ics", .method = "CANCEL", .content = "ics1"},
                        {.filename = "y", .mime_type = "TEXT/CALENDAR", .content = "no"},
                        {.filename = "z.ics", .mime_type = "text/calendar", .method = "REQUEST", .content = "ics3"}}));
  auto ics = test::run(get_ics_attachment(pool, "m"));
  ASSERT_TRUE(ics && *ics);
  EXPECT_EQ((*ics)->first, "CANCEL");
  EXPECT_EQ((*ics)->second, "ics1");
}

TEST_F(Bodies, MetadataPrefersTheInboxBridgeAndMissingIsNotFound) {
  add_folder("trash", "acc", "Trash", "trash");
  // The second bridge has a lower UID and is inserted later, so neither order would pick the inbox
  // by accident.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'trash', 3)");
  auto meta = test::run(get_message_metadata(pool, "m"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->folder_id, "inbox");
  EXPECT_EQ(meta->uid, 10);
  auto missing = test::run(get_message_detail(pool, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error.mail.not_found");
  // A message whose body was never fetched is found all the same, with an empty body; only an
  // unknown id is an error.
  auto detail = test::run(get_message_detail(pool, "m"));
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->body);
}

}  // namespace
}  // namespace brimlet::mail::storage
