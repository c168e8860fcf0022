// The rules of the Gmail pass that need no server: labels to folder specs, history classification, the walk
// records and their stored texts, the arrival candidates, the folder rows' upsert and removal, the sent rows'
// convergence, the cursor commit behind a large ledger, and the bounded metadata fan-out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gmail/label_kinds.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail_folders.h"
#include "settings/repo.h"
#include "sync/gmail_provider/arrivals.h"
#include "sync/gmail_provider/cursors.h"
#include "sync/gmail_provider/folders.h"
#include "sync/gmail_provider/history.h"
#include "sync/gmail_provider/housekeeping.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/reconcile.h"
#include "sync/gmail_provider/sync_state.h"
#include "unit/mail/mail_fixture.h"
#include "support/zone_for_scope.h"
#include "unit/sync_gmail/scripted_gmail.h"

namespace brimlet::sync::gmail_provider {
namespace {

using mail::storage::gmail::GmailFolderSpec;

// Writes each spec as one "path|name|type" line, with "-" for a spec that has no folder type, so a
// single string comparison checks the number of specs, their order and all three fields at once.
std::string spec_text(const std::vector<GmailFolderSpec>& specs) {
  std::string out;
  for (const auto& s : specs) out += s.full_path + "|" + s.name + "|" + s.folder_type.value_or("-") + "\n";
  return out;
}

// An empty name falls back to the id, so label("INBOX", "system") is named INBOX, while
// label("Label_7", "user", "Work/Projects") keeps its id and its name apart.
gmail::GmailLabel label(std::string id, std::optional<std::string> type, std::string name = "") {
  return {id, name.empty() ? id : name, std::move(type)};
}

TEST(GmailFolderPlan, SkipsLabelsThatHoldNoMailAndKeepsUserLabels) {
  // Seven labels go in and three come out, in the order given: INBOX, CATEGORY_SOCIAL and Label_7.
  // UNREAD, STARRED, CHAT and CATEGORY_PERSONAL yield no folder. The all-mail row in front matches
  // no label of the input; the plan adds it by itself.
  const auto plan = plan_folders({label("INBOX", "system"), label("UNREAD", "system"), label("STARRED", "system"),
                                  label("CHAT", "system"), label("CATEGORY_PERSONAL", "system"),
                                  label("CATEGORY_SOCIAL", "system"), label("Label_7", "user", "Work/Projects")});
  EXPECT_EQ(spec_text(plan.specs),
            "____ALL_MAIL____|모든 메일|all_mail\nINBOX|INBOX|inbox\nCATEGORY_SOCIAL|CATEGORY_SOCIAL|category_social\n"
            "Label_7|Work/Projects|-\n");
  EXPECT_TRUE(plan.has_system_labels);
}

TEST(GmailFolderPlan, CaseAndTypeRules) {
  struct Case {
    gmail::GmailLabel in;
    const char* kept;  // the folder-plan line, or "" when the label is no folder
  };
  // The id is matched against the never-folders first, whatever the type says: "Unread" is dropped
  // even as a user label. After that the type decides for ids without a known kind, which is why
  // OTHER_SYS is dropped as "SYSTEM" and kept as "user". A known kind needs no type at all, as
  // IMPORTANT shows.
  const Case cases[] = {
      {label("Unread", "user"), ""},                         // the never-folders in any case
      {label("chat", std::nullopt), ""},                     //
      {label("Spam", "SYSTEM"), "Spam|Spam|junk\n"},         // "SYSTEM" is a system label; the id is kept as given
      {label("OTHER_SYS", "SYSTEM"), ""},                    // a system label without a kind
      {label("OTHER_SYS", "user"), "OTHER_SYS|OTHER_SYS|-\n"},  // the same id of another type
      {label("IMPORTANT", std::nullopt), "IMPORTANT|IMPORTANT|important\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.id);
    auto plan = plan_folders({c.in});
    // Drops the all-mail row that the plan puts first, so that what is left comes from the one
    // label of the case. This relies on that row being there even when the label itself yields
    // nothing; erasing from an empty vector would be undefined.
    plan.specs.erase(plan.specs.begin());
    EXPECT_EQ(spec_text(plan.specs), c.kept);
  }
  EXPECT_FALSE(plan_folders({label("Label_1", "user")}).has_system_labels);
  // The lookup ignores the case of the id and answers with the lower-case kind. An empty id has no
  // kind.
  EXPECT_EQ(gmail::labels::system_folder_type("category_forums"), "category_forums");
  EXPECT_FALSE(gmail::labels::system_folder_type(""));
}

TEST(GmailHistory, ClassifiesOnlyIdsAndDeletionWins) {
  // The ids are spread over three records to show that the result is one merged view. "a" occurs
  // as an added message and as a labelled one and is refreshed once; "gone" is added in the first
  // record and deleted in the last, so it appears in deleted alone.
  std::vector<gmail::GmailHistoryRecord> records(3);
  records[0].messages_added = {"a", "b", "gone"};
  records[1].labels_added = {"c", "a"};
  records[1].labels_removed = {"d"};
  records[2].messages_deleted = {"gone", "x"};
  const auto changes = classify_history(records);
  EXPECT_EQ(changes.deleted, (std::set<std::string>{"gone", "x"}));
  EXPECT_EQ(changes.refresh, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(changes.added, (std::set<std::string>{"a", "b"}));
  // Two deleted ids and four to refresh make 6. The added ids "a" and "b" are already part of
  // refresh and are not counted again, or the sum would be 8.
  EXPECT_EQ(changes.count(), 6u);
}

TEST(GmailWalkRecords, StoredTextsAndDecodingErrors) {
  // The stored text is compared byte for byte: boundary, page_token, done in that order, no
  // spaces, and a missing token written out as null instead of being left out.
  EXPECT_EQ(backfill_cursor_text({"2024-01-01T00:00:00+00:00", std::nullopt, false}),
            R"({"boundary":"2024-01-01T00:00:00+00:00","page_token":null,"done":false})");
  EXPECT_EQ(backfill_cursor_text({"b", "p1", true}), R"({"boundary":"b","page_token":"p1","done":true})");
  struct Case {
    const char* text;
    const char* outcome;  // "ok" or the error
  };
  // A position reads from an object or from an array in field order, and an unknown field such as
  // "extra" is passed over. The duplicate case needs a check while the text is being parsed,
  // because a finished nlohmann object holds one value per key and would hide the second
  // before_id.
  const Case recheck[] = {
      {R"({"before":"2024","before_id":"m1","extra":1})", "ok"},
      {R"(["2024","m1"])", "ok"},
      {R"({"before":"2024"})", "missing field `before_id`"},
      {R"({"before":"2024","before_id":"a","before_id":"b"})", "duplicate field `before_id`"},
  };
  for (const auto& c : recheck) {
    SCOPED_TRACE(c.text);
    auto got = parse_older_recheck(c.text);
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.outcome);
  }
  // boundary and done must be there, while page_token may be left out of the object form. In the
  // array form its place has to be filled, here with null.
  const Case backfill[] = {
      {R"({"boundary":"b","done":true})", "ok"},
      {R"(["b",null,false])", "ok"},
      {R"({"done":true})", "missing field `boundary`"},
      {R"({"boundary":"b"})", "missing field `done`"},
      {R"({"boundary":"b","done":true,"done":false})", "duplicate field `done`"},
  };
  for (const auto& c : backfill) {
    SCOPED_TRACE(c.text);
    auto got = parse_backfill_cursor(c.text);
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.outcome);
  }
  // A page_token left out reads as no token, the same as a written null.
  EXPECT_FALSE(parse_backfill_cursor(R"({"boundary":"b","done":true})")->page_token);
}

TEST(GmailWalkRecords, NextPositions) {
  // The walk's dates are texts at +00:00, so each step has to give the same text whatever local
  // zone the process runs in.
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    SCOPED_TRACE(zone);
    brimlet::testing::ZoneForScope in_zone(zone);
    std::vector<std::pair<std::string, std::string>> rows;
    // With 199 rows there is no next position; the 200th row brings one. A batch shorter than 200
    // therefore ends the recheck.
    for (int i = 0; i < 199; ++i) rows.emplace_back("m" + std::to_string(i), "2024-01-01T00:00:00+00:00");
    EXPECT_FALSE(next_older_recheck_cursor(rows));
    rows.emplace_back("last", "2023-12-31T00:00:00+00:00");
    // The position is the last row's date and id. Mind the order: the rows are pairs of id and
    // date, while the cursor holds the date first and the id second.
    EXPECT_EQ(next_older_recheck_cursor(rows), (OlderRecheckCursor{"2023-12-31T00:00:00+00:00", "last"}));

    const std::string boundary = "2024-03-01T00:00:00+00:00";
    // While the server hands out another page token, the boundary must stay as it is and done
    // stays false, since the token continues the same query.
    EXPECT_EQ(next_backfill_cursor(boundary, std::nullopt, "p2"), (BackfillCursor{boundary, "p2", false}));
    // Without a token and without a date, the boundary steps down by one second:
    // 2024-03-01T00:00:00 becomes 2024-02-29T23:59:59, which also crosses a month end in a leap
    // year.
    EXPECT_EQ(next_backfill_cursor(boundary, std::nullopt, std::nullopt),
              (BackfillCursor{"2024-02-29T23:59:59+00:00", std::nullopt, true}));
    // A supplied date older than the boundary becomes the new boundary unchanged, with no second
    // taken off.
    EXPECT_EQ(next_backfill_cursor(boundary, "2024-01-15T10:00:00+00:00", std::nullopt),
              (BackfillCursor{"2024-01-15T10:00:00+00:00", std::nullopt, true}));
    // A supplied date that is not older moves one second down all the same.
    EXPECT_EQ(next_backfill_cursor(boundary, "2024-05-01T00:00:00+00:00", std::nullopt).boundary,
              "2024-02-29T23:59:59+00:00");
    // 2024-06-01T12:00:00.250 in UTC; the quarter second is there to show what happens to
    // fractions.
    const auto at = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::hours(12) +
                    std::chrono::milliseconds(250);
    // 90 days before 1 June is 3 March. Only the first 19 characters are compared, that is the
    // date and time down to the seconds, so this check says nothing about a fraction or offset
    // behind them. The reconcile boundary below lies 80 days back, on 13 March, and is compared in
    // full.
    EXPECT_EQ(initial_backfill_boundary(at).substr(0, 19), "2024-03-03T12:00:00");
    EXPECT_EQ(reconcile_boundary(at), "2024-03-13T12:00:00+00:00");  // whole seconds, as internal dates compare
  }
}

TEST(GmailArrivals, OnlyNewInboxMailOfTheSpan) {
  // Each row but the first fails exactly one condition: "sent" lacks the INBOX label, "known" is
  // in the set of ids already known, "relabelled" is not among the added ids, and "lower" has
  // "inbox", which does not match because label ids are compared with their case.
  const std::vector<SavedGmailMeta> saved{{"new", {"INBOX", "UNREAD"}, "1"},
                                          {"sent", {"SENT"}, "2"},
                                          {"known", {"INBOX"}, "3"},
                                          {"relabelled", {"INBOX"}, "4"},
                                          {"lower", {"inbox"}, "5"}};
  const auto picked = arrival_candidates(saved, {"new", "sent", "known", "lower"}, {"known"});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].remote_id, "new");
}

// What a notice is built from: unread and sent by the labels, the time from the internal date (an instant, the
// same in every zone), the row's texts with a stand-in for a missing subject, the Gmail id as the duplicate key.
TEST(GmailArrivals, ACandidateTakesItsStateFromTheLabelsAndItsTimeFromTheInternalDate) {
  // The row has no subject, and it has both a sender address and a sender name; the checks below
  // expect the name to be used.
  const ArrivalRow row{"row-1", "m1", std::string("<a@x.test>"), std::nullopt, std::string("kim@x.test"),
                       std::string("Kim"), std::string("Wed, 01 May 2024 21:00:00 +0900"), std::string("Hello")};
  // The internal date is in milliseconds and is cut to whole seconds: 1714564800999 gives
  // 1714564800, not the next second. A date that is missing or no number leaves the time empty but
  // does not touch the unread state, which comes from an exact "UNREAD" label.
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::string> internal_date;
    bool unread, sent;
    std::optional<long long> at;  // seconds since the epoch: 1714564800 is 2024-05-01T12:00:00Z
  } cases[] = {
      {{"INBOX", "UNREAD"}, "1714564800000", true, false, 1714564800},
      {{"INBOX", "SENT"}, "1714564800999", false, true, 1714564800},
      {{"INBOX", "unread"}, std::nullopt, false, false, std::nullopt},
      {{"INBOX", "UNREAD"}, "not a number", true, false, std::nullopt},
  };
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    brimlet::testing::ZoneForScope in_zone(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.internal_date.value_or("none"));
      const auto got = gmail_arrival_candidate(SavedGmailMeta{"m1", c.labels, c.internal_date}, row);
      EXPECT_EQ(got.message_id, "row-1");
      EXPECT_EQ(got.fallback_key, "gmail:m1");
      EXPECT_EQ(got.internet_message_id, std::optional<std::string>("<a@x.test>"));
      EXPECT_EQ(got.sender, "Kim");
      EXPECT_EQ(got.subject, "(제목 없음)");
      // The row's date text is passed on as it stands. It is no fallback for the time: in the last
      // two cases it is perfectly readable, and received_at is still expected to be empty.
      EXPECT_EQ(got.received_text, "Wed, 01 May 2024 21:00:00 +0900");
      EXPECT_EQ(got.preview, "Hello");
      EXPECT_EQ(got.is_unread, c.unread);
      EXPECT_EQ(got.is_sent, c.sent);
      // Must be an ASSERT, because the line below reads through received_at whenever the case has
      // a time.
      ASSERT_EQ(got.received_at.has_value(), c.at.has_value());
      if (c.at) {
        EXPECT_EQ(got.received_at->time_since_epoch().count(), *c.at);
      }
    }
  }
}

class GmailFolderRows : public brimlet::test::MailStoreTest {
 protected:
  // Runs the save to its end and hands back the stored rows, or an empty list after recording the
  // error. saved.error() is evaluated only when the check fails, since the macro streams its
  // message on failure alone. listed_at is the time at which the label answer was asked for.
  std::vector<mail::storage::Folder> save(std::vector<GmailFolderSpec> specs, bool system,
                                          std::optional<std::string> listed_at = std::nullopt) {
    auto saved = brimlet::test::run(
        mail::storage::gmail::save_gmail_folders(pool, "gacc", std::move(specs), system, std::move(listed_at)));
    EXPECT_TRUE(saved) << saved.error();
    return saved ? *saved : std::vector<mail::storage::Folder>{};
  }
  // The inner query sorts before group_concat joins. The order is by bytes, so capitals come
  // before underscores, and "____ALL_MAIL____" before "__local__:outbox".
  std::string paths() {
    return q("SELECT group_concat(full_path, ' ') FROM (SELECT full_path FROM folders WHERE account_id = 'gacc' "
             "ORDER BY full_path)");
  }
  const GmailFolderSpec all{"____ALL_MAIL____", "모든 메일", "all_mail"};
  const GmailFolderSpec sent{"SENT", "SENT", "sent"};
  const GmailFolderSpec important{"IMPORTANT", "IMPORTANT", "important"};
  const GmailFolderSpec work{"Label_7", "Work", std::nullopt};
};

// A label the user created while a label answer was on its way is not in that answer: its folder stays, while one
// made before the answer was asked for and missing from it goes.
TEST_F(GmailFolderRows, AFolderMadeAfterTheAnswerWasAskedForStays) {
  save({all, {"INBOX", "INBOX", "inbox"}, work}, true);
  // Has to be taken after the first save and before Label_9 is made, because this time divides the
  // two: Label_7 is older and missing from the answer, so it goes; Label_9 is younger, so it
  // stays.
  const std::string asked_at = mail::storage::now_text();
  ASSERT_TRUE(brimlet::test::run(mail::storage::create_user_folder(pool, "gacc", "Receipts", "Label_9", "/")));
  save({all, {"INBOX", "INBOX", "inbox"}}, true, asked_at);
  EXPECT_EQ(paths(), "INBOX Label_9 ____ALL_MAIL____");
}

TEST_F(GmailFolderRows, UpsertsByPathAndRemovesOnlyUnprotectedRowsOfAFullAnswer) {
  add_folder("local_outbox", "gacc", "__local__:outbox", "outbox");
  brimlet::test::exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local_outbox'");
  const auto first = save({all, sent, important, work, {"INBOX", "INBOX", "inbox"}}, true);
  // The same five paths, one with a new name. The path is the key of the upsert, so the ids must
  // not change; message_bridge rows point at folders by these ids.
  const auto again = save({all, sent, important, {"Label_7", "Work renamed", std::nullopt}, {"INBOX", "INBOX", "inbox"}}, true);
  // Six folders exist by now, but the save returns the five of the answer and leaves the local
  // outbox out.
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].id, again[i].id);
  EXPECT_EQ(q("SELECT name FROM folders WHERE full_path = 'Label_7'"), "Work renamed");
  EXPECT_EQ(paths(), "IMPORTANT INBOX Label_7 SENT ____ALL_MAIL____ __local__:outbox");

  // SENT, IMPORTANT and the user label gone: only the protected sent row and the local row stay.
  save({all, {"INBOX", "INBOX", "inbox"}}, true);
  EXPECT_EQ(paths(), "INBOX SENT ____ALL_MAIL____ __local__:outbox");
}

TEST_F(GmailFolderRows, AnAnswerWithoutSystemLabelsDeletesNothing) {
  save({all, sent, work}, true);
  // Sent and the user label are missing here just as in a full answer, but with the flag false the
  // answer is not taken as a complete list, and no row is removed on the strength of it.
  save({all}, false);
  EXPECT_EQ(paths(), "INBOX Label_7 SENT ____ALL_MAIL____");  // the fixture's INBOX row stays too
}

class GmailCommit : public brimlet::test::MailStoreTest {};

TEST_F(GmailCommit, TheCursorMovesBehindALedgerPastTheSettingsCap) {
  std::vector<std::string> many;
  // Each id has 28 fixed characters and one to four digits, 62,890 characters over all 2000, which
  // makes the ledger as large as the test's name asks for.
  for (int i = 0; i < 2000; ++i) many.push_back("message-id-with-some-length-" + std::to_string(i));
  ASSERT_TRUE(brimlet::test::run(record_failures(pool, "gacc", many)));
  // Commits the new cursor and records one more failed id in the same call. The large ledger must
  // not hold the cursor back, and the cursor must not cost the ledger an entry: 2000 ids before
  // and "one-more" make 2001.
  auto committed = brimlet::test::run(settle_and_commit_cursor(pool, "gacc", "777", {"one-more"}));
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(brimlet::test::run(read_text_value(pool, "gacc", "gmailHistoryId")).value(),
            std::optional<std::string>("777"));
  EXPECT_EQ(brimlet::test::run(load_pending_failures_strict(pool, "gacc"))->size(), 2001u);
}

TEST_F(GmailCommit, ACursorThatIsNoStringCountsAsNone) {
  settings::SettingsRepo repo(pool);
  // Stores a JSON number where a text is expected. The read then succeeds with an empty value and
  // does not report an error.
  ASSERT_TRUE(brimlet::test::run(repo.set("account:gacc", "gmailHistoryId", nlohmann::json(12345))));
  EXPECT_EQ(brimlet::test::run(read_text_value(pool, "gacc", "gmailHistoryId")).value(), std::optional<std::string>());
}

TEST_F(GmailCommit, SentRowsConvergeOnceTheServerCopyIsSeenOutsideTheOutbox) {
  add_folder("gout", "gacc", "__local__:outbox", "outbox");
  brimlet::test::exec(pool,
                      "INSERT INTO messages (id, account_id, thread_id, remote_id, sync_status, is_draft, flags, "
                      "created_at, updated_at) VALUES "
                      "('seen', 'gacc', 't1', 'r1', 'sent', 0, '[\"x\"]', '2024', '2024'),"
                      "('unseen', 'gacc', 't2', 'r2', 'sent', 0, '[]', '2024', '2024'),"
                      "('queued', 'gacc', 't3', 'r3', 'sent', 0, '[]', '2024', '2024')");
  // 'seen' has a bridge row in the inbox with its own remote id r1. 'unseen' is bridged under
  // another id, so its server copy has not turned up. 'queued' has the matching r3 in the inbox
  // but also still lies in the outbox, which holds it back.
  brimlet::test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, remote_id) VALUES "
                            "('seen', 'ginbox', 'r1'), ('unseen', 'ginbox', 'other'), ('queued', 'ginbox', 'r3'), "
                            "('queued', 'gout', NULL)");
  auto changed = brimlet::test::run(converge_gmail_sent_to_synced(pool, "gacc", "2025-01-01T00:00:00+00:00"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);
  // Converging also empties the flags: the row started with ["x"]. Status and flags are joined
  // into one text, hence "synced[]".
  EXPECT_EQ(q("SELECT sync_status || flags FROM messages WHERE id = 'seen'"), "synced[]");
  EXPECT_EQ(q("SELECT group_concat(sync_status) FROM messages WHERE id IN ('unseen', 'queued')"), "sent,sent");
}

TEST(GmailMetadataStream, NeverMoreThanThreeInFlightAndEveryItemOnce) {
  test::gmail_script::ScriptedGmail server;
  std::vector<MetadataStream::Pair> pairs;
  for (int i = 0; i < 10; ++i) {
    server.put("m" + std::to_string(i), {"INBOX"}, 1);
    pairs.emplace_back("m" + std::to_string(i), "t" + std::to_string(i));
  }
  // The server was never given this message, so its request fails. It has no thread id either.
  pairs.emplace_back("missing", std::nullopt);
  gmail::GmailClient client("tok", server.connection());
  // The coroutine reaches client and pairs through the lambda's reference captures, so the lambda
  // has to outlive it. As a named local it does; a temporary lambda would be gone once the call
  // expression ended.
  auto collect = [&]() -> asio::awaitable<std::map<std::string, bool>> {
    MetadataStream stream(client, pairs);
    std::map<std::string, bool> seen;
    for (;;) {
      auto item = co_await stream.next();
      // An empty item marks the end of the stream. A failed fetch is no end: it arrives as an item
      // whose outcome holds no value.
      if (!item) break;
      // Checked before the id is entered in the map, where a second delivery would otherwise just
      // overwrite the first. The map also makes the test independent of the order of arrival.
      EXPECT_FALSE(seen.contains(item->id));
      seen[item->id] = item->outcome.has_value();
    }
    co_return seen;
  };
  const auto seen = brimlet::test::run(collect());
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_FALSE(seen.at("missing"));
  // Exactly three: more would break the bound, and fewer would mean that the fetches do not
  // overlap as far as they may.
  EXPECT_EQ(server.max_in_flight, 3u);
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
