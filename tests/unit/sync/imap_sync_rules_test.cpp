// The pure rules of the IMAP folder synchronisation: where a fetch starts and how a backlog is cut, the probe's
// date query and choice, the desync bisection, the removal diff and window, the save record's sources, the
// CONDSTORE state table and the MODSEQ watermark.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/flag_sync/flag_sync.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/background.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/older.h"
#include "sync/imap_provider/probe.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider {
namespace {

using namespace std::chrono_literals;

// A cursor of 0 starts twenty UIDs below UIDNEXT and no lower than 1: UIDNEXT 22 gives 2:* (UIDs 2
// to 21) and 1000 gives 980:* (980 to 999). That is why a first fill of a large folder is still
// one fetch. A cursor above 0 has no such cut: 57 starts at 58 whatever UIDNEXT says, and the size
// of the gap then picks the plan.
TEST(ImapSyncRange, InitialRangeAndBacklogPlan) {
  struct Case {
    std::int64_t cursor;
    std::optional<std::uint32_t> uid_next;
    std::string range;
    // The plan has to stop the fetch, because the range cannot. In IMAP a range ending in * also
    // matches the last message when its UID is below the start, so sending 58:* to a folder whose
    // highest UID is 57 would bring message 57 again.
    folder_sync::RangePlan plan;
  };
  using P = folder_sync::RangePlan;
  const std::vector<Case> cases = {
      {57, 1000, "58:*", P::listed},      // 942 new UIDs: listed and chunked
      {57, 558, "58:*", P::one_fetch},     // exactly 500 new
      {57, 559, "58:*", P::listed},        // 501 new
      {57, 58, "58:*", P::nothing_new},    // UIDNEXT at cursor+1: no FETCH at all
      {57, 40, "58:*", P::nothing_new},
      {0, 21, "1:*", P::one_fetch},
      {0, 22, "2:*", P::one_fetch},
      {0, 1000, "980:*", P::one_fetch},
      {0, 1, "1:*", P::nothing_new},       // empty folder
      {0, std::nullopt, "1:*", P::listed}, // no UIDNEXT: the whole folder, listed
      {57, std::nullopt, "58:*", P::listed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe::compute_initial_uid_range(c.cursor, c.uid_next), c.range) << c.cursor;
    EXPECT_EQ(folder_sync::plan_range(c.cursor, c.uid_next), c.plan) << c.cursor << " " << c.uid_next.value_or(0);
  }
}

// Counting back 31 days crosses a short month, a day below ten and a year. From 5 March 2026, five
// days lead to 28 February and twenty-six more to 2 February, written with two digits. From 10
// January 2025 the count ends on 10 December of the year before.
TEST(ImapSyncProbe, SinceDateUsesEnglishMonthsAndThirtyOneDays) {
  using namespace std::chrono;
  // The ten hours put the instant inside the day, so the query has to drop the time of day before
  // it counts back.
  const auto at = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}} + 10h; };
  EXPECT_EQ(probe::since_query(at(2026, 12, 17)), "SINCE 16-Nov-2026");
  EXPECT_EQ(probe::since_query(at(2026, 3, 5)), "SINCE 02-Feb-2026");
  EXPECT_EQ(probe::since_query(at(2025, 1, 10)), "SINCE 10-Dec-2024");
}

TEST(ImapSyncProbe, PickNewestKeepsHundredByInstantTiesToHigherUid) {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> dated;
  // 110 messages one minute apart; UID order is the reverse of date order for the first ten.
  for (std::uint32_t uid = 1; uid <= 110; ++uid) {
    const int minute = static_cast<int>(uid);
    char text[40];
    // The minute is the UID itself, carried into hours: UID 110 becomes 01:50. A higher UID is
    // therefore newer here, and UIDs 11 to 110 would be the hundred newest if nothing else were
    // dated.
    std::snprintf(text, sizeof text, "2026-12-01T%02d:%02d:00+00:00", minute / 60, minute % 60);
    dated.emplace_back(uid, std::string(text));
  }
  dated.emplace_back(200, std::nullopt);             // undated: never picked
  dated.emplace_back(201, std::string("yesterday"));  // unparsable: never picked
  // Two at the instant of UID 11, which is the 100th newest: the higher UID takes the place.
  dated.emplace_back(300, std::string("2026-12-01T00:11:00+00:00"));
  auto picked = probe::pick_newest(dated);
  ASSERT_EQ(picked.size(), 100u);
  EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end()));
  // UIDs 12 to 110 fill ninety-nine places. The last place is contested by 11 and 300, both at
  // 00:11, and goes to 300. The result is ordered by UID and not by date, so 300 stands at the end
  // although it is the oldest one picked.
  EXPECT_EQ(picked.front(), 12u);
  EXPECT_EQ(picked.back(), 300u);
  EXPECT_EQ(std::count(picked.begin(), picked.end(), 11u), 0);
  // An offset counts: 09:00+09:00 is midnight UTC.
  auto zoned = probe::pick_newest({{1, "2026-12-01T09:00:00+09:00"}, {2, "2026-12-01T01:00:00+00:00"}});
  EXPECT_EQ(zoned, (std::vector<std::uint32_t>{1, 2}));
}

// The bisection ends because a set of one queues nothing: it cannot be halved, so the bad UID has
// been found. An odd set puts the smaller half first, so seven UIDs become three and four, and the
// order of the UIDs is kept.
TEST(ImapSyncRecovery, SplitAndSeedQueue) {
  std::deque<std::vector<std::uint32_t>> queue;
  headers::split_header_batch(queue, {1});
  EXPECT_TRUE(queue.empty());
  headers::split_header_batch(queue, {1, 2, 3, 4, 5, 6, 7});
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0], (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(queue[1], (std::vector<std::uint32_t>{4, 5, 6, 7}));

  const std::string plain = "From: a@example.test\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\n";
  const std::string invite =
      "From: a@example.test\r\nSubject: meet\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n";
  const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::vector<headers::ImapMessage> ten;
  for (std::uint32_t uid = 1; uid <= 10; ++uid) {
    headers::ImapMessage m;
    m.uid = uid;
    // UID 4 is the single calendar message, by its header as well as its text. The seeding gives
    // it a batch of its own in front, so a suspect message is tried alone and the other nine can
    // still arrive in one fetch.
    m.header = uid == 4 ? invite : plain;
    m.text_prefix = uid == 4 ? ics : "hello";
    ten.push_back(m);
  }
  auto seeded = headers::seed_recovery_queue(ten);
  ASSERT_EQ(seeded.size(), 2u);
  EXPECT_EQ(seeded[0], (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(seeded[1].size(), 9u);
  // Index 3 holds UID 4, since the UIDs start at 1. With no suspect left to single out, the nine
  // plain messages are halved into four and five.
  ten.erase(ten.begin() + 3);  // only plain ones: two halves
  seeded = headers::seed_recovery_queue(ten);
  ASSERT_EQ(seeded.size(), 2u);
  EXPECT_EQ(seeded[0].size(), 4u);
  EXPECT_EQ(seeded[1].size(), 5u);
}

// A value means that the recovery may go on. The flag tells whether a desync came before the
// cancellation: if so, its text is put in front of the reason. The combined text must still be
// read as a stopped account, or a cancelled recovery would be reported as a protocol error.
TEST(ImapSyncRecovery, CancellationAndErrorKinds) {
  rt::CancellationToken token;
  EXPECT_TRUE(headers::recovery_cancelled(token, true).has_value());
  token.cancel();
  EXPECT_EQ(headers::recovery_cancelled(token, false).error(), "sync.cancelled: account stopped");
  const auto during = headers::recovery_cancelled(token, true).error();
  EXPECT_EQ(during, std::string(headers::kDesyncText) + "; sync.cancelled: account stopped");
  EXPECT_EQ(headers::recovery_sync_error(during), provider::SyncError::account_stopped());
  EXPECT_EQ(headers::recovery_sync_error("error.mail.fetch_failed: x").kind, provider::SyncErrorKind::Protocol);
  // The errors travel as plain strings and are sorted by what they say, so the length pins the
  // wording of the desync text against an accidental edit.
  EXPECT_EQ(headers::kDesyncText.size(), 61u);
  EXPECT_EQ(preview::uid_sequence_set(std::vector<std::uint32_t>{5, 6, 7, 9}), "5,6,7,9");  // never ranges
}

// Stale UIDs are local ones at or above the lower bound, here 3, that the server did not list.
// Missing ones are on the server but not stored, and come out ascending although the server's list
// was descending. UID 8 is in neither: fetching it would bring back a message that is about to
// leave the folder.
TEST(ImapSyncReconcile, DiffAndWindow) {
  // Local 1..6 and 9; server lost 2 and 5, has 7, 8 (8 queued to move away) and 10.
  auto diff = reconcile::diff_uid_sets({9, 1, 2, 3, 4, 5, 6}, {10, 8, 7, 6, 4, 3, 1}, 3, {8});
  EXPECT_EQ(diff.stale, (std::vector<std::int64_t>{9, 5}));  // local order, 2 is below the window
  EXPECT_EQ(diff.missing, (std::vector<std::uint32_t>{7, 10}));
  // The SELECT reported UIDNEXT 9: local 9 was given after the session's view was taken, so it is not judged.
  EXPECT_EQ(reconcile::diff_uid_sets({9, 1, 2, 3, 4, 5, 6}, {10, 8, 7, 6, 4, 3, 1}, 3, {8}, 9).stale,
            (std::vector<std::int64_t>{5}));
  // The cursor itself is kept and 12 is dropped. UIDs above the cursor belong to the incremental
  // fetch, which starts at cursor + 1, so taking them here too would ask for the same messages
  // twice.
  EXPECT_EQ(reconcile::drop_above_cursor({7, 10, 12}, 10), (std::vector<std::uint32_t>{7, 10}));

  // The result is the largest of the two given bounds and UIDNEXT less 2000, and at least 1. So
  // 5000 gives 3000, while 1500 would go below zero and leaves the bound at 100. Without UIDNEXT
  // the given bounds decide alone, and two zeros still give 1, the lowest valid UID.
  EXPECT_EQ(reconcile::inbox_window_lower_bound(100, 0, 5000), 3000);
  EXPECT_EQ(reconcile::inbox_window_lower_bound(100, 0, 1500), 100);
  EXPECT_EQ(reconcile::inbox_window_lower_bound(100, 400, 1500), 400);
  EXPECT_EQ(reconcile::inbox_window_lower_bound(100, 50, std::nullopt), 100);
  EXPECT_EQ(reconcile::inbox_window_lower_bound(0, 0, std::nullopt), 1);
}

// The message, the parsed header and the prefix values disagree on purpose, so each checked column
// shows which source it was taken from. The second half changes the inputs and builds the record
// again, to show the order in which the sources give way.
TEST(ImapSyncSave, RecordTakesEachColumnFromTheRightSource) {
  headers::ImapMessage m;
  m.uid = 9;
  m.flags = {"Seen"};
  m.internal_date = "2026-12-01T10:00:00+00:00";
  m.size = 0;
  mime_parser::mail::ParsedHeader h;
  h.subject = "s";
  h.date = "Tue, 1 Dec 2026 09:00:00 +0000";
  h.size = 321;
  h.has_attachments = true;
  mime_parser::mail::PrefixDerived derived;
  derived.preview = "from the prefix";
  derived.invite_type = "request";
  // This false is a finding and not an absent value. It must beat the header's true, which a test
  // for truth instead of presence would let through.
  derived.has_attachments = false;

  auto r = headers::build_save_record("a", "f", m, h, derived, false);
  EXPECT_EQ(r.flags, "[\"Seen\"]");
  EXPECT_EQ(r.date, m.internal_date);  // internal date first
  EXPECT_EQ(r.sender_date, h.date);
  EXPECT_EQ(r.preview, "from the prefix");  // the header has none
  EXPECT_EQ(r.size, 321);                    // RFC822.SIZE 0 falls back to the header's
  EXPECT_EQ(r.invite_type, "request");
  EXPECT_FALSE(r.has_attachments);  // the prefix decides before the header

  // The structure metadata carries an invite type and an attachment flag, both unlike the prefix
  // values. It ranks above the prefix for the two columns it can fill.
  m.list_meta = mail::imap_client::ListMetadata{"cancel", true};
  m.size = 1000;
  m.internal_date = "  ";
  h.preview = "header preview";
  r = headers::build_save_record("a", "f", m, h, derived, false);
  EXPECT_TRUE(r.has_attachments);        // the structure decides first
  EXPECT_EQ(r.invite_type, "cancel");    // structure before prefix
  EXPECT_EQ(r.preview, "header preview");
  EXPECT_EQ(r.size, 1000);
  EXPECT_EQ(r.date, h.date);  // a blank internal date gives way
  // The header's invite type ranks above both others, so the full order is header, structure,
  // prefix: reply wins over cancel, and cancel over request.
  h.invite_type = "reply";
  EXPECT_EQ(headers::build_save_record("a", "f", m, h, derived, false).invite_type, "reply");

  // The verdict has three outcomes: true or false when the structure or the prefix knows, and
  // empty when neither does. The saved record may still use the header's guess, but the verdict
  // must stay empty so that a guess is not taken for knowledge.
  EXPECT_EQ(headers::attachment_verdict(m, derived), true);
  m.list_meta.reset();
  EXPECT_EQ(headers::attachment_verdict(m, derived), false);
  derived.has_attachments.reset();
  EXPECT_EQ(headers::attachment_verdict(m, derived), std::nullopt);  // the header's guess is not recorded
}

TEST(ImapSyncSave, SendersAndCandidates) {
  // The first entry has a name but no address and is passed over. The second has an address but a
  // blank name, so the fallback text takes the place of the name.
  const std::optional<std::string> from = R"([{"email":"","name":"x"},{"email":"b@example.test","name":"  "}])";
  auto first = headers::first_from_address(from, std::string("Fallback"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "b@example.test");
  EXPECT_EQ(first->second, "Fallback");
  EXPECT_FALSE(headers::first_from_address(std::string("not json"), std::nullopt));
  // The notice shows the name alone, else the address; without an address the trimmed sender text.
  struct SenderCase {
    std::optional<std::string> json, text;
    std::string shown;
  };
  // Trimming decides whether a name is blank but does not change the name shown, so " Cee " keeps
  // its spaces. The fallback also keeps them when it names a known address, and loses them when it
  // stands alone. The Korean text means an unknown sender and is used when nothing else is left.
  const SenderCase senders[] = {
      {R"([{"email":"c@x.test","name":"Cee"}])", std::nullopt, "Cee"},
      {R"([{"email":"c@x.test","name":" Cee "}])", std::nullopt, " Cee "},
      {R"([{"email":"c@x.test","name":"  "}])", std::nullopt, "c@x.test"},
      {R"([{"email":"c@x.test"}])", std::string("  Fallback  "), "  Fallback  "},
      {std::nullopt, std::string("  Kim  "), "Kim"},
      {std::string("not json"), std::string("   "), "알 수 없는 발신자"},
      {std::nullopt, std::nullopt, "알 수 없는 발신자"},
  };
  for (const auto& c : senders) EXPECT_EQ(headers::display_sender(c.json, c.text), c.shown) << c.shown;
  using std::chrono::sys_seconds;
  // Both spellings name 01:00 UTC on 1 December 2026: ten o'clock less the nine hours of the
  // offset. The spaces around the first text must not make it unreadable.
  EXPECT_EQ(headers::parse_received_at(std::string(" 2026-12-01T10:00:00+09:00 ")),
            sys_seconds{std::chrono::seconds(1796086800)});
  EXPECT_EQ(headers::parse_received_at(std::string("Tue, 01 Dec 2026 10:00:00 +0900")),
            sys_seconds{std::chrono::seconds(1796086800)});
  EXPECT_FALSE(headers::parse_received_at(std::string("yesterday")));
  EXPECT_FALSE(headers::parse_received_at(std::nullopt));

  std::vector<headers::SavedHeader> saved(2);
  saved[0].message_id = "m1";
  saved[0].uid = 5;
  saved[0].is_new = true;
  saved[0].display_date = "2026-12-01T10:00:00+00:00";
  saved[1].message_id = "m2";
  saved[1].is_new = false;  // only updated a bridge
  EXPECT_TRUE(headers::imap_arrival_candidates(saved, "f", 0).empty());  // a first fill announces nothing
  // With a cursor of 4 from before the pass, the new row is announced and the bridge update is
  // not. The empty subject is replaced by the Korean for "no subject", and the key is built from
  // the folder and the UID.
  auto candidates = headers::imap_arrival_candidates(saved, "f", 4);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].fallback_key, "imap:f:5");
  EXPECT_EQ(candidates[0].subject, "(제목 없음)");
  EXPECT_EQ(candidates[0].received_text, "2026-12-01T10:00:00+00:00");
  EXPECT_EQ(candidates[0].received_at, std::chrono::sys_seconds{std::chrono::seconds(1796119200)});
  EXPECT_FALSE(candidates[0].is_sent);
}

// The arguments are CONDSTORE support, the stored MODSEQ and the server's. With nothing stored
// there is no point to ask changes from, so a usable server value is only remembered; 0 or none is
// not usable. With a stored value but none from the server, equality cannot be shown, so the
// changes are fetched.
TEST(ImapSyncFlags, CondstoreStateTable) {
  using A = folder_sync::FlagAction;
  constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(folder_sync::flag_action(false, 500, 600), A::none);
  EXPECT_EQ(folder_sync::flag_action(true, std::nullopt, std::nullopt), A::none);
  EXPECT_EQ(folder_sync::flag_action(true, std::nullopt, 0), A::none);
  EXPECT_EQ(folder_sync::flag_action(true, std::nullopt, 12345), A::store_initial);
  EXPECT_EQ(folder_sync::flag_action(true, 500, 500), A::none);
  EXPECT_EQ(folder_sync::flag_action(true, 500, 600), A::fetch_changes);
  EXPECT_EQ(folder_sync::flag_action(true, 500, std::nullopt), A::fetch_changes);
  // A plain cast of the largest unsigned value to the signed type gives -1, which would rank below
  // every real MODSEQ. Capping keeps the order.
  EXPECT_EQ(folder_sync::cap_modseq(huge), std::numeric_limits<std::int64_t>::max());
}

// The result is the highest value seen, unless a change was held back; then it stops one below
// that change and later values no longer count. A held change without a MODSEQ could lie anywhere,
// so the watermark does not move from 500.
TEST(ImapSyncFlags, WatermarkStaysBelowAChangeThatWasNotWritten) {
  mail::flag_sync::WatermarkTracker all(500);
  all.seen(510);
  all.seen(530);
  EXPECT_EQ(all.result(), 530u);

  mail::flag_sync::WatermarkTracker dirty(500);
  dirty.seen(510);
  dirty.seen(520);
  dirty.held(520);  // a membership whose local change was still pending
  dirty.seen(530);
  EXPECT_EQ(dirty.result(), 519u);  // the change at 520 comes again next pass

  mail::flag_sync::WatermarkTracker low(500);
  low.seen(530);
  low.held(501);
  EXPECT_EQ(low.result(), 500u);  // never below the stored one

  mail::flag_sync::WatermarkTracker unknown(500);
  unknown.seen(530);
  unknown.held(std::nullopt);
  EXPECT_EQ(unknown.result(), 500u);
}

// A folder without a type and the INBOX are both outside the policy. The role is compared by its
// exact lower-case spelling, so "Inbox" is not taken for the INBOX.
TEST(ImapSyncFolders, PolicyAndSelectability) {
  mail::storage::Folder f;
  EXPECT_FALSE(folder_sync::is_reconcile_policy_folder(f));
  for (const char* role : {"sent", "junk", "drafts", "archive", "trash"}) {
    f.folder_type = role;
    EXPECT_TRUE(folder_sync::is_reconcile_policy_folder(f)) << role;
  }
  f.folder_type = "inbox";
  EXPECT_FALSE(folder_sync::is_reconcile_policy_folder(f));
  EXPECT_TRUE(folder_sync::is_inbox(f));
  f.folder_type = "Inbox";
  EXPECT_FALSE(folder_sync::is_inbox(f));
  f.flags = R"(["NoSelect","HasChildren"])";
  EXPECT_TRUE(folder_sync::is_unselectable(f));
  // An attribute stored in its Extension form must be recognised inside that wrapping. The x in
  // the raw string's delimiter is needed because the text itself holds a closing bracket followed
  // by a quote, which would end a plain raw string early.
  f.flags = R"x(["Extension(\"\\\\NonExistent\")"])x";
  EXPECT_TRUE(folder_sync::is_unselectable(f));
  f.flags = R"(["HasNoChildren"])";
  EXPECT_FALSE(folder_sync::is_unselectable(f));

  f.folder_type = "sent";
  auto options = folder_sync::incremental_save_options(f, 0);
  EXPECT_FALSE(options.collect_recipients);
  f.folder_type = "inbox";
  // Saved headers are collected for announcing new mail, and a first fill announces none. At
  // cursor 0 they would be gathered for nothing; from 3 on they are needed.
  EXPECT_FALSE(folder_sync::incremental_save_options(f, 0).collect_saved_headers);
  EXPECT_TRUE(folder_sync::incremental_save_options(f, 3).collect_saved_headers);
}

}  // namespace
}  // namespace brimlet::sync::imap_provider

namespace brimlet::sync::imap_provider {
namespace {

// The window is the hundred UIDs just below the given one, cut off at 1: 250 gives 150 to 249 and
// 60 gives 1 to 59. The UID set sorts, drops repeats and leaves out values below 1, which are no
// valid UIDs.
TEST(ImapSyncOlder, WindowsAndRowSets) {
  EXPECT_EQ(older::older_window(250), (std::pair<std::int64_t, std::int64_t>{150, 249}));
  EXPECT_EQ(older::older_window(60), (std::pair<std::int64_t, std::int64_t>{1, 59}));
  EXPECT_EQ(older::older_window(102), (std::pair<std::int64_t, std::int64_t>{2, 101}));
  EXPECT_EQ(older::older_window(2), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(preview::uid_sequence_set(std::vector<std::int64_t>{7, 3, 7, 0, -1}), "3,7");
  EXPECT_EQ(preview::uid_sequence_set(std::vector<std::int64_t>{}), "");
}

// The sixth failure in a row asks for a stop. The oversized message counts in the total and as
// permanent but not in the row, so five, one oversized and one more make seven failures of which
// six count. Database failures have a row of their own with the same limit.
TEST(ImapSyncBackground, GuardCountsConsecutiveFailuresButNotTooLarge) {
  body::BgBodyGuard guard;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(guard.record_fetch_failure("error.mail.body_fetch_failed: x")) << i;
  EXPECT_FALSE(guard.record_fetch_failure("error.mail.body_too_large: 70000000 bytes"));
  EXPECT_EQ(guard.permanent, 1u);
  EXPECT_TRUE(guard.record_fetch_failure("error.mail.body_fetch_failed: sixth"));
  EXPECT_EQ(guard.fetch_failures, 7u);

  body::BgBodyGuard db;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(db.record_db_failure()) << i;
  EXPECT_TRUE(db.record_db_failure());
  db.skip_folder("f");
  EXPECT_TRUE(db.skipped_folders.contains("f"));
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
