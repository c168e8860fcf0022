// Saving synced IMAP headers: the invariants that keep mail from being lost or stored twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/rfc3339.h"
#include "mail/storage/common.h"
#include "mail/storage/save.h"
#include "mail/storage/write_session.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// Each save runs in a transaction of its own, so a test that saves twice sees the second call work
// against the stored result of the first.
class Save : public test::MailStoreTest {
 protected:
  // The default Message-ID is the same for every UID, so tests that need distinct messages pass
  // their own. Flags and sender are JSON text. The date carries a +09:00 offset so that its
  // conversion to UTC shows: 09:00 becomes 00:00.
  SyncedMessageHeader header(std::int64_t uid, std::string message_id = "<m@x>") {
    SyncedMessageHeader h;
    h.account_id = "acc";
    h.folder_id = "inbox";
    h.uid = uid;
    h.flags = R"(["Seen"])";
    h.message_id = std::move(message_id);
    h.subject = "Quarterly numbers";
    h.from_addr = R"([{"name":"Kim","email":"kim@example.org"}])";
    h.date = "2024-03-01T09:00:00+09:00";
    h.size = 1234;
    return h;
  }
  // `eligible` ends up in `body_prefetch_eligible`; the other tests leave it at true.
  std::expected<SaveOutcome, std::string> save(const SyncedMessageHeader& h, bool eligible = true) {
    return in_tx([&](db::Connection& c) { return save_message_in_conn(c, h, eligible); });
  }
  // A message that a local move left in `folder` without UID.
  void waiting_bridge(const std::string& id, const std::string& folder, const std::string& message_id,
                      const std::string& status = "synced", int dirty = 0) {
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, sync_status, created_at, "
                     "updated_at) VALUES ('" + id + "', 'acc', '" + message_id + "', 't', '" + status + "', 'c', 'u')");
    // The stored flags say Flagged while `header()` says Seen, so a test can tell whose flags won.
    // `dirty` = 1 marks them as a local change still to be pushed.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_flagged, flags_dirty) VALUES ('" +
                         id + "', '" + folder + "', NULL, '[\"Flagged\"]', 1, " + std::to_string(dirty) + ")");
  }
};

TEST_F(Save, AFolderAndUidIsSavedOnce) {
  auto first = save(header(10));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->inserted);
  auto updated_at = q("SELECT updated_at FROM messages");
  auto second = save(header(10));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->inserted);
  // The repeat is recognised by folder and UID and answers with the row id of the first save, so
  // callers can go on with it as if they had inserted it.
  EXPECT_EQ(second->message_id, first->message_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1);
  // An unchanged timestamp shows that a repeat with nothing new leaves the message row alone.
  EXPECT_EQ(q("SELECT updated_at FROM messages"), updated_at);
}

TEST_F(Save, NewRowCarriesNormalisedDatesFlagsAndSearchRow) {
  auto h = header(1);
  // The order differs from that of the columns and one keyword has no column here, so the flags
  // must be found by name, not by position.
  h.flags = R"(["Flagged","Seen","$NotJunk"])";
  h.references_ = "<a@x> <b@x>";
  h.sender_date = "Fri, 1 Mar 2024 09:00:00 +0900";
  auto saved = save(h);
  ASSERT_TRUE(saved);
  EXPECT_EQ(q("SELECT date FROM messages"), "2024-03-01T00:00:00+00:00");
  // Unlike `date`, the sender's own date text is stored exactly as it came.
  EXPECT_EQ(q("SELECT sender_date FROM messages"), "Fri, 1 Mar 2024 09:00:00 +0900");
  // Read digit by digit: read 1, flagged 1, answered 0, priority probed 1, body fetched 0, then
  // the status. A header save counts the priority as probed but the body as still to be fetched.
  EXPECT_EQ(q("SELECT is_read || is_flagged || is_answered || priority_probed || body_fetched || sync_status "
              "FROM messages"), "11010synced");
  // The third 1 is the UID. The bridge holds its own copy of flags and date, so both tables have
  // to be written alike.
  EXPECT_EQ(q("SELECT is_read || is_flagged || uid || date FROM message_bridge"), "111" "2024-03-01T00:00:00+00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_references"), 2);
  // The join by `rowid` matters: a hit in the index leads to a message just as long as the index
  // and the content table use the same row number.
  EXPECT_EQ(q("SELECT c.message_id FROM messages_fts f JOIN messages_fts_content c ON c.rowid = f.rowid "
              "WHERE messages_fts MATCH 'Quarterly'"), saved->message_id);
}

// Preview and invite type are filled while empty and then kept, so "other words" does not replace
// "first words". The prefetch mark goes one way: false clears it, and a later true does not set it
// again.
TEST_F(Save, RepeatedSaveFillsAMissingPreviewOnceAndOnlyClearsPrefetch) {
  ASSERT_TRUE(save(header(1)));
  auto h = header(1);
  h.preview = "first words";
  h.invite_type = "invited";
  ASSERT_TRUE(save(h));
  EXPECT_EQ(q("SELECT preview || '/' || invite_type FROM messages"), "first words/invited");
  h.preview = "other words";
  h.invite_type = "cancelled";
  ASSERT_TRUE(save(h, /*eligible=*/false));
  EXPECT_EQ(q("SELECT preview || '/' || invite_type FROM messages"), "first words/invited");
  EXPECT_EQ(q("SELECT body_prefetch_eligible FROM messages"), "0");
  ASSERT_TRUE(save(h, /*eligible=*/true));
  EXPECT_EQ(q("SELECT body_prefetch_eligible FROM messages"), "0");
}

TEST_F(Save, WaitingBridgeIsClaimedByMessageIdAndKeepsPendingFlags) {
  // This row has a pending local flag change. Claiming it must give it the server's UID without
  // losing that change.
  waiting_bridge("local", "inbox", "<moved@x>", "synced", /*dirty=*/1);
  auto saved = save(header(42, "<moved@x>"));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->inserted);
  EXPECT_EQ(saved->message_id, "local");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  // UID 42 comes from the header, while the flags stay local: Flagged, hence read 0 and flagged 1.
  // Taking the header's Seen here would undo what the user did before it reached the server.
  EXPECT_EQ(q("SELECT uid || flags || is_read || is_flagged FROM message_bridge"), "42[\"Flagged\"]01");

  // With no pending change the server's flags win on a claim: Seen, hence read 1 and flagged 0.
  waiting_bridge("local2", "archive", "<moved2@x>");
  auto h = header(7, "<moved2@x>");
  h.folder_id = "archive";
  ASSERT_TRUE(save(h));
  EXPECT_EQ(q("SELECT flags || is_read || is_flagged FROM message_bridge WHERE message_id = 'local2'"),
            "[\"Seen\"]10");
}

// Three near misses, each with one reason against a claim: a blank Message-ID identifies nothing,
// a draft is not a moved message, and the third row waits in `archive` while the save goes to
// `inbox`. A wrong claim would tie a server message to an unrelated local row.
TEST_F(Save, BlankIdsDraftsAndOtherFoldersAreNeverClaimed) {
  waiting_bridge("blank", "inbox", "  ");
  waiting_bridge("draft", "inbox", "<d@x>", "draft");
  waiting_bridge("elsewhere", "archive", "<e@x>");
  for (auto [uid, mid] : {std::pair{1, "  "}, {2, "<d@x>"}, {3, "<e@x>"}}) {
    auto saved = save(header(uid, mid));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->inserted) << mid;
  }
  // All three rows still wait without UID, so the saves made new rows and left these untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE uid IS NULL"), 3);
}

// Copies and moves the server never confirmed keep their rows without UID; a folder gathers thousands. Looking for
// a row to claim goes by the saved message's Message-ID: a save into such a folder reads no more pages than one
// into a folder without them.
TEST_F(Save, WaitingRowsOfTheFolderAreNotWalkedByEverySave) {
  // The recursive query counts from 1 to 3000 and makes one message per number, `w1` to `w3000`,
  // each with a Message-ID of its own.
  test::exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                   "INSERT INTO messages (id, account_id, message_id, thread_id, sync_status, created_at, updated_at) "
                   "SELECT 'w' || i, 'acc', '<w' || i || '@x>', 'w' || i, 'synced', 'c', 'u' FROM n");
  // Takes every row of `messages`, so it has to run before the saves below; their messages would
  // otherwise get a waiting bridge in `archive` as well.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'archive', NULL FROM messages");
  auto pages_read = [&](const std::string& folder, std::int64_t uid) {
    return in_tx([&](db::Connection& c) {
      // The last argument 0 leaves SQLite's counters running, so the cost of a save is the
      // difference between two readings. Hits and misses are added because a page counts as read
      // whether or not it was already cached.
      auto read = [&] {
        int hits = 0, misses = 0, high = 0;
        sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
        sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
        return hits + misses;
      };
      auto before = read();
      // The id depends on the UID alone, so the `archive` save repeats the id just used in
      // `inbox`. It still has to be inserted as a new row.
      auto h = header(uid, "<new" + std::to_string(uid) + "@x>");
      h.folder_id = folder;
      auto saved = save_message_in_conn(c, h, true);
      EXPECT_TRUE(saved && saved->inserted) << folder;
      return read() - before;
    });
  };
  // Both folders once first, so that neither pays for the first use of a statement.
  pages_read("inbox", 1);
  pages_read("archive", 1);
  // Measured with new UIDs, so both calls are real inserts and not repeats of the warm-up saves.
  auto plain = pages_read("inbox", 2);
  auto crowded = pages_read("archive", 2);
  // The 200 pages of slack absorb small differences between the two folders. Looking up the
  // message behind each of 3000 waiting rows would take at least one page read per row and go far
  // past it.
  EXPECT_LT(crowded, plain + 200) << "inbox " << plain << " pages, archive " << crowded;
  // The two new `archive` rows have UIDs, so exactly the 3000 prepared ones remain and none was
  // claimed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'archive' AND uid IS NULL"), 3000);
}

TEST_F(Save, FailedSearchIndexWriteKeepsTheMessage) {
  // Makes each insert into the search content fail. The search row can be rebuilt from the
  // message, so its failure must not cost the mail itself.
  test::exec(pool, "CREATE TRIGGER fts_boom BEFORE INSERT ON messages_fts_content BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto h = header(5);
  h.references_ = "<r@x>";
  auto saved = save(h);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge"), 1);
  // The references stay too: what is undone is the search write, not the rest of the save.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_references"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 0);
}

TEST_F(Save, CompanionsWriteOnlyWhenTheyChangeSomething) {
  auto saved = save(header(1));
  ASSERT_TRUE(saved);
  const auto& id = saved->message_id;
  ASSERT_TRUE(in_tx([&](db::Connection& c) { return set_attachment_metadata_in_conn(c, id, true); }));
  EXPECT_EQ(q("SELECT has_attachments FROM messages"), "1");
  // Marks the body as fetched, after which a "no attachments" from the header data must no longer
  // replace the stored 1.
  test::exec(pool, "UPDATE messages SET body_fetched = 1");
  ASSERT_TRUE(in_tx([&](db::Connection& c) { return set_attachment_metadata_in_conn(c, id, false); }));
  EXPECT_EQ(q("SELECT has_attachments FROM messages"), "1");
  // A save leaves `priority_probed` at 1; this call puts it back to 0 so that the message counts
  // as unprobed again.
  ASSERT_TRUE(in_tx([&](db::Connection& c) { return mark_priority_unprobed_in_conn(c, id); }));
  EXPECT_EQ(q("SELECT priority_probed FROM messages"), "0");
}

// The batch save as the header sync uses it: one savepoint per message, search rows written after the last one.
class SaveBatch : public Save {
 protected:
  // Results come back in the order of the headers, one for each, so a caller can match a failure
  // to its message by index. The whole batch shares one transaction.
  std::vector<std::expected<SaveOutcome, std::string>> save_batch(const std::vector<SyncedMessageHeader>& headers,
                                                                   const AfterSave& after = {}) {
    return in_tx([&](db::Connection& c) { return save_messages_in_conn(c, headers, true, after); });
  }
  // `group_concat` promises no order here, so tests with more than one hit look for each id in the
  // text instead of comparing the whole.
  std::string found_by_search(const std::string& word) {
    return q("SELECT group_concat(c.message_id) FROM messages_fts f JOIN messages_fts_content c ON c.rowid = f.rowid "
             "WHERE messages_fts MATCH '" + word + "'");
  }
};

// Combines the three outcomes in one batch: new, refused and repeated. The messages after the
// refused one must come out as if it had not been there.
TEST_F(SaveBatch, AFailedMessageLeavesNoTraceAndTheOthersAreSavedThreadedAndIndexed) {
  auto root = header(1, "<root@x>");
  auto broken = header(2, "<broken@x>");
  broken.folder_id = "ginbox";  // a folder of another account: the bridge insert is refused
  broken.references_ = "<root@x>";
  auto reply = header(3, "<reply@x>");
  reply.subject = "Re: Quarterly numbers";
  reply.in_reply_to = "<root@x>";
  reply.references_ = "<root@x>";
  auto again = header(1, "<root@x>");  // the root's folder and UID once more in the same batch

  auto results = save_batch({root, broken, reply, again});
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0]) << results[0].error();
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]) << results[2].error();
  ASSERT_TRUE(results[3]) << results[3].error();
  EXPECT_TRUE(results[0]->inserted);
  EXPECT_TRUE(results[2]->inserted);
  // The repeat is judged against the batch's own earlier write, not just against what was stored
  // before it began.
  EXPECT_FALSE(results[3]->inserted);
  EXPECT_EQ(results[3]->message_id, results[0]->message_id);

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_references"), 1);  // the broken message's went with it
  EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages"), 1);
  // The reply finds its parent although both arrive in the same batch, so each message must be
  // visible to the threading of those after it.
  EXPECT_EQ(q("SELECT thread_id FROM messages WHERE message_id = '<reply@x>'"), "<root@x>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 2);
  // Search rows are written at the end; one for the rolled-back message would point to a row that
  // does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content WHERE message_id NOT IN (SELECT id FROM messages)"), 0);
  auto both = found_by_search("Quarterly");
  EXPECT_NE(both.find(results[0]->message_id), std::string::npos) << both;
  EXPECT_NE(both.find(results[2]->message_id), std::string::npos) << both;
  // This special insert stores nothing. It asks SQLite's full-text index to verify itself and ends
  // in an error if its structures do not agree.
  test::exec(pool, "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
}

TEST_F(SaveBatch, ARowTheIndexRefusesCostsOnlyItsOwnSearchEntry) {
  // The `WHEN` clause limits the failure to one subject, so the rows before and after it show
  // whether a single refusal spoils the shared index write.
  test::exec(pool, "CREATE TRIGGER fts_poison BEFORE INSERT ON messages_fts_content WHEN NEW.subject = 'poison' "
                   "BEGIN SELECT RAISE(ABORT, 'poison'); END");
  auto first = header(1, "<a@x>");
  auto poisoned = header(2, "<b@x>");
  poisoned.subject = "poison";
  auto last = header(3, "<c@x>");
  last.subject = "Invoice";
  auto results = save_batch({first, poisoned, last});
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  // Three messages but two search rows: the refused entry is dropped alone, and "Invoice", which
  // comes after it, is still found.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 2);
  EXPECT_EQ(found_by_search("Quarterly"), results[0]->message_id);
  EXPECT_EQ(found_by_search("Invoice"), results[2]->message_id);
  test::exec(pool, "INSERT INTO messages_fts (messages_fts) VALUES ('integrity-check')");
}

// The after step belongs to its message: if it fails, the save before it is undone and its error
// becomes that message's result.
TEST_F(SaveBatch, TheAfterStepSharesTheMessagesSavepoint) {
  auto results = save_batch({header(1, "<a@x>"), header(2, "<b@x>")},
                            [](db::Connection& c, std::size_t index, const SaveOutcome& saved)
                                -> std::expected<void, std::string> {
                              // By now the first message has been saved successfully, so this
                              // error tests the undoing of finished work, not a refused insert.
                              if (index == 0) return std::unexpected("structure unreadable");
                              return set_attachment_metadata_in_conn(c, saved.message_id, true);
                            });
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error(), "structure unreadable");
  ASSERT_TRUE(results[1]) << results[1].error();
  EXPECT_EQ(q("SELECT group_concat(message_id) FROM messages"), "<b@x>");
  EXPECT_EQ(q("SELECT has_attachments FROM messages"), "1");
  // The one bridge left is that of `<b@x>`; the first message's bridge went together with its row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1);
}

TEST_F(Save, SessionLendsAFreshStatementWhileTheCachedOneIsInUse) {
  in_tx([&](db::Connection& c) {
    WriteSession session(c);
    const std::string sql = "SELECT value FROM json_each('[1,2,3]') WHERE value >= ?";
    // The handle stays in use while its rows are being read, which is what keeps the session from
    // lending the same statement again.
    auto outer = session.statement(sql);
    EXPECT_TRUE(outer);
    (*outer)->bind(1, std::int64_t{1});
    EXPECT_TRUE(*(*outer)->step());
    EXPECT_EQ((*outer)->column_int(0), 1);
    {
      // Same SQL text, so a lookup by text alone would give back the busy statement. Binding 3 on
      // it would disturb the outer walk. The block returns the inner handle before the outer one
      // goes on.
      auto inner = session.statement(sql);
      EXPECT_TRUE(inner);
      (*inner)->bind(1, std::int64_t{3});
      // The bound 3 skips 1 and 2, so the first row here is 3 while the outer statement still
      // stands on 1.
      EXPECT_TRUE(*(*inner)->step());
      EXPECT_EQ((*inner)->column_int(0), 3);
    }
    EXPECT_TRUE(*(*outer)->step());
    EXPECT_EQ((*outer)->column_int(0), 2);  // the outer walk went on undisturbed
    return 0;
  });
}

TEST(NormalizeDateUtc, RewritesRfc3339AndKeepsOtherText) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // Fractions come out in groups of three digits, as short as the value allows: `.100000` becomes
  // `.100`, while `.000001` needs all six. Text that is not RFC 3339, such as a mail header date,
  // passes through unchanged, and a missing date stays missing.
  const Case cases[] = {
      {"2024-03-01T09:00:00+09:00", "2024-03-01T00:00:00+00:00"},
      {"2024-03-01T00:00:00.250Z", "2024-03-01T00:00:00.250+00:00"},
      {"2024-03-01T00:00:00.000001Z", "2024-03-01T00:00:00.000001+00:00"},
      {"2024-03-01T00:00:00.123456789Z", "2024-03-01T00:00:00.123456789+00:00"},
      {"2024-03-01T00:00:00.100000Z", "2024-03-01T00:00:00.100+00:00"},
      // offsets that move the instant across a day, a leap day and a year
      {"2024-03-01T08:59:59+09:00", "2024-02-29T23:59:59+00:00"},
      {"2023-12-31T20:30:05-05:00", "2024-01-01T01:30:05+00:00"},
      {"Fri, 1 Mar 2024 09:00:00 +0900", "Fri, 1 Mar 2024 09:00:00 +0900"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_utc(c.in), c.out) << c.in.value_or("(none)");
  auto now = now_text();
  // Generated times use the same `+00:00` ending as normalised dates, not `Z`, so that stored
  // times share one form.
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_TRUE(config::rfc3339::parse(now)) << now;
}

}  // namespace
}  // namespace brimlet::mail::storage
