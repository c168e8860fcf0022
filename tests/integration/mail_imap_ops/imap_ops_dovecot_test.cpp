// The typed commands against Dovecot: header fetch with enrichment, flags through CHANGEDSINCE from a second
// session, APPEND, UID MOVE, UID EXPUNGE, CREATE/RENAME with non-ASCII names, body and lean fetch, and the folder
// delete plan over a real LIST. Each test works in mailboxes of its own, so the tests may run side by side.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/folder_delete/planner.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::imap_client {
namespace {

using rt::testing::run_on;

// Builds a mailbox name from the stem, the running test's name and the process id: unique("src")
// in AppendMoveAndExpunge under pid 4242 gives "src-AppendMoveAndExpunge-4242". Repeating a stem
// within one test gives the same name again, which the error-text checks rely on. It must be
// called while a test is running, because current_test_info() is null otherwise.
std::string unique(std::string_view stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(stem) + "-" + info->name() + "-" + std::to_string(::getpid());
}

// Takes the Message-ID without angle brackets and adds them here. Lines end in CRLF because
// BodyAndLeanFetch compares the fetched message with this string octet for octet.
std::string plain_message(std::string_view message_id, std::string_view subject) {
  return "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <" + std::string(message_id) + ">\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello there.\r\n";
}

// The METHOD line in the calendar body is always written; method_in_type decides whether the
// Content-Type repeats it. With false, the structure alone cannot reveal the method and the
// content has to be read.
std::string invitation(std::string_view message_id, std::string_view method, bool method_in_type) {
  std::string type = "text/calendar; charset=utf-8";
  if (method_in_type) type += "; method=" + std::string(method);
  return "From: Dave <dave@example.test>\r\nTo: alice@example.test\r\nSubject: Meeting\r\nMessage-ID: <" +
         std::string(message_id) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: text/plain\r\n\r\nSee the invitation.\r\n"
         "--outer\r\nContent-Type: " + type + "\r\n\r\n"
         "BEGIN:VCALENDAR\r\nMETHOD:" + std::string(method) +
         "\r\nBEGIN:VEVENT\r\nUID:1\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:dave@example.test\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n--outer--\r\n";
}

// A message with an inline text part and a large base64 attachment that a lean fetch leaves out.
std::string with_attachment(std::string_view message_id) {
  // Each line is 76 base64 characters, a multiple of four, so it decodes without padding to 57
  // octets. The 4,000 lines therefore stand for 228,000 decoded octets.
  std::string b64;
  for (int line = 0; line < 4000; ++line) b64 += std::string(76, 'Q') + "\r\n";  // 312,000 octets
  // The text parts sit in a nested multipart, so IMAP numbers them 1.1 and 1.2 and the attachment
  // 2. The base64 text already ends in CRLF, which puts the closing boundary on a line of its own.
  return "From: Erin <erin@example.test>\r\nTo: alice@example.test\r\nSubject: Report\r\nMessage-ID: <" +
         std::string(message_id) +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "preamble\r\n--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
         "--b2\r\nContent-Type: text/plain\r\n\r\nplain body\r\n--b2\r\nContent-Type: text/html\r\n\r\n"
         "<p>html body</p>\r\n--b2--\r\n"
         "--b1\r\nContent-Type: application/pdf; name=report.pdf\r\nContent-Disposition: attachment; "
         "filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "--b1--\r\n";
}

// Fixture for tests that issue typed commands one after another on sessions they open themselves.
// Within a session the selected mailbox carries over from one call to the next, so the order of
// calls in a test matters.
class ImapOpsDovecot : public testing::MailPeersTest<> {
 protected:
  // Blocks the test thread until the coroutine finishes and returns its result, so each command is
  // complete before the next is issued.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime.executor(), std::move(task));
  }

  // Logs in over implicit TLS, as alice unless told otherwise. Each call opens a separate
  // connection, which lets one test hold two independent sessions.
  ImapSession login(std::string user = "alice", std::string password = "alicepw") {
    auto session = run(connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                         Security::tls, user, PasswordAuth{password}));
    if (!session) ADD_FAILURE() << session.error();
    return std::move(*session);
  }

  // Creates `mailbox` and appends the messages to it (no flags).
  void fill(ImapSession& session, const std::string& mailbox, const std::vector<std::string>& messages) {
    // The mailbox must not exist yet, since a second CREATE of the same name is an error. Messages
    // are appended in the given order, so their UIDs ascend in that order too. Nothing is selected
    // here: callers select the mailbox before they use UID commands on it.
    auto created = run(create_folder(session, mailbox));
    ASSERT_TRUE(created) << created.error();
    for (const auto& message : messages) {
      auto appended = run(append_message(session, mailbox, {}, message));
      ASSERT_TRUE(appended) << appended.error();
    }
  }

  rt::Runtime runtime{2};
};

TEST_F(ImapOpsDovecot, HeaderFetchOfSeededInbox) {
  // Other suites deliver into bob's INBOX at the same time; the seeded messages are told apart by their subject.
  std::string seed = "/usr/bin/python3 tests/peers/seed-maildir.py " + peers.maildir_root + " bob INBOX 25 >/dev/null";
  // The script path is relative, so the test has to run from the directory that contains tests/. A
  // nonzero result stops the test before it can read an unseeded mailbox.
  ASSERT_EQ(std::system(seed.c_str()), 0);
  auto session = login("bob", "bobpw");
  auto status = run(select_folder(session, "INBOX"));
  ASSERT_TRUE(status) << status.error();
  auto records = run(fetch_headers(session, "1:*", nullptr));
  ASSERT_TRUE(records) << records.error();
  // A lower bound, because the INBOX is shared and may hold more than the 25 messages seeded here.
  ASSERT_GE(records->size(), 25u);
  // Searching from the back finds the seeded message with the highest UID, given the ascending
  // order checked below.
  auto seeded = std::find_if(records->rbegin(), records->rend(), [](const ImapMessage& m) {
    return m.header.find("Subject: Seed message") != std::string::npos;
  });
  ASSERT_NE(seeded, records->rend());
  const auto& last = *seeded;
  EXPECT_TRUE(last.text_prefix.starts_with("Message number "));
  ASSERT_TRUE(last.internal_date);
  EXPECT_EQ(last.internal_date->size(), 25u) << *last.internal_date;  // 2024-01-01T00:00:00+00:00
  EXPECT_GT(last.size, 200u);
  // The metadata must be present even for a plain message; its empty fields then mean that there
  // is no attachment or invitation, not that the structure went unread.
  ASSERT_TRUE(last.list_meta);
  EXPECT_FALSE(last.list_meta->has_attachments);
  EXPECT_FALSE(last.list_meta->invite_type);
  EXPECT_TRUE(std::is_sorted(records->begin(), records->end(),
                             [](const ImapMessage& a, const ImapMessage& b) { return a.uid < b.uid; }));

  // The variant without structure must return the identical header but leave the text prefix
  // empty.
  auto plain = run(fetch_headers_without_structure(session, std::to_string(last.uid)));
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->front().header, last.header);
  EXPECT_TRUE(plain->front().text_prefix.empty());

  auto field = run(fetch_header_field(session, "Subject", last.uid));
  ASSERT_TRUE(field) << field.error();
  ASSERT_TRUE(*field);
  EXPECT_TRUE((*field)->starts_with("Subject: Seed message"));
  auto sizes = run(fetch_sizes(session, std::to_string(last.uid)));
  ASSERT_TRUE(sizes) << sizes.error();
  EXPECT_EQ(sizes->size(), 1u);
  // The UID set becomes part of the command, where the space would end it and let BODY[] pass as
  // another fetch item. The expected text shows that the argument itself is refused.
  auto bad = run(fetch_sizes(session, "1 BODY[]"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("error.mail.fetch_failed: invalid argument")) << bad.error();
  (void)run(logout(std::move(session)));
}

TEST_F(ImapOpsDovecot, EnrichmentSettlesInvitations) {
  auto session = login();
  std::string box = unique("invites");
  // Only the REPLY leaves the method out of its Content-Type, so that one message exercises the
  // path that reads the calendar text.
  fill(session, box,
       {invitation("req@x", "REQUEST", true), invitation("cancel@x", "CANCEL", true),
        invitation("reply@x", "REPLY", false), invitation("publish@x", "PUBLISH", true)});
  ASSERT_TRUE(run(select_folder(session, box)));
  auto records = run(fetch_headers_with_prefix(session, "1:*", nullptr));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 4u);
  // Asserted for every record first, because the checks below dereference list_meta. They index
  // the records by append order.
  for (const auto& r : *records) ASSERT_TRUE(r.list_meta) << r.uid;
  EXPECT_EQ((*records)[0].list_meta->invite_type, "invited");
  EXPECT_EQ((*records)[1].list_meta->invite_type, "cancelled");
  // No method in the BODYSTRUCTURE: the prefix (or the part fetch) reads METHOD:REPLY and the attendee's answer.
  EXPECT_EQ((*records)[2].list_meta->invite_type, "accepted");
  // PUBLISH names its method in the type just as REQUEST does, yet yields no invite type.
  EXPECT_FALSE((*records)[3].list_meta->invite_type);
  (void)run(logout(std::move(session)));
}

TEST_F(ImapOpsDovecot, FlagChangeSeenThroughChangedSinceFromSecondSession) {
  auto watcher = login();
  std::string box = unique("flags");
  fill(watcher, box, {plain_message("f1@x", "one"), plain_message("f2@x", "two")});
  auto selected = run(select_folder_with_condstore_fallback(watcher, box, true, nullptr));
  ASSERT_TRUE(selected) << selected.error();
  ASSERT_TRUE(selected->second) << "CONDSTORE select";
  ASSERT_TRUE(selected->first.highest_modseq);
  // The baseline, taken before the second session writes. CHANGEDSINCE reports only messages whose
  // mod-sequence is strictly greater, so the query right below returns nothing and the later one
  // returns just the changed message.
  std::uint64_t before = *selected->first.highest_modseq;

  auto unchanged = run(fetch_flags_changed_since(watcher, "1:*", before));
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_TRUE(unchanged->empty());

  auto writer = login();
  ASSERT_TRUE(run(select_folder(writer, box)));
  // The padded, bracketed id must find the message just as the bare "m1@x" form does in
  // AppendMoveAndExpunge.
  auto found = run(uid_search_message_id(writer, " <f2@x> "));
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  // A system flag and a keyword are stored together because they come back differently: \Flagged
  // as "Flagged", $Forwarded as "Custom(\"$Forwarded\")".
  auto stored = run(uid_store_flags(writer, {**found}, "+FLAGS (\\Flagged $Forwarded)"));
  ASSERT_TRUE(stored) << stored.error();
  (void)run(logout(std::move(writer)));

  // Dovecot reports the other session's change first as a FETCH without UID (sequence number only), which no
  // UID-keyed reader can use; a NOOP takes that notice, and the CHANGEDSINCE query then answers by UID.
  ASSERT_TRUE(run(noop(watcher)));
  auto changed = run(fetch_flags_changed_since(watcher, "1:*", before));
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ(changed->front().uid, **found);
  EXPECT_NE(std::find(changed->front().flags.begin(), changed->front().flags.end(), "Flagged"),
            changed->front().flags.end());
  EXPECT_NE(std::find(changed->front().flags.begin(), changed->front().flags.end(), "Custom(\"$Forwarded\")"),
            changed->front().flags.end());
  ASSERT_TRUE(changed->front().modseq);
  EXPECT_GT(*changed->front().modseq, before);

  auto flags = run(fetch_flags(watcher, "1:*"));
  ASSERT_TRUE(flags) << flags.error();
  // An unrestricted fetch returns both messages in UID order, so the front one is f1, which the
  // other session never touched.
  ASSERT_EQ(flags->size(), 2u);
  const auto& first = flags->front().flags;
  EXPECT_EQ(std::find(first.begin(), first.end(), "Flagged"), first.end());
  (void)run(logout(std::move(watcher)));
}

TEST_F(ImapOpsDovecot, AppendMoveAndExpunge) {
  auto session = login();
  std::string source = unique("src");
  std::string target = unique("dst");
  // The target has to exist before the move, and it stays empty until m1 arrives.
  ASSERT_TRUE(run(create_folder(session, target)));
  fill(session, source, {plain_message("m1@x", "one"), plain_message("m2@x", "two"), plain_message("m3@x", "three")});
  // The date is passed as a complete IMAP date-time, its double quotes included.
  auto seen = run(append_message_at(session, source, {"\\Seen", "\\Draft"}, plain_message("m4@x", "four"),
                                    std::string("\"01-Feb-2024 10:00:00 +0000\"")));
  ASSERT_TRUE(seen) << seen.error();

  // This lookup names its mailbox and leaves it selected. The test has no select_folder call, so
  // the fetches, searches, move and expunge that follow all work in source because of this line.
  auto m4 = run(uid_by_message_id(session, source, "<m4@x>"));
  ASSERT_TRUE(m4 && *m4) << (m4 ? "none" : m4.error());
  auto m4_flags = run(fetch_flags(session, std::to_string(**m4)));
  ASSERT_TRUE(m4_flags);
  const auto& m4_texts = m4_flags->front().flags;
  EXPECT_NE(std::find(m4_texts.begin(), m4_texts.end(), "Seen"), m4_texts.end());
  EXPECT_NE(std::find(m4_texts.begin(), m4_texts.end(), "Draft"), m4_texts.end());
  auto dates = run(fetch_internaldate(session, std::to_string(**m4)));
  ASSERT_TRUE(dates) << dates.error();
  EXPECT_EQ(dates->size(), 1u);
  EXPECT_FALSE(*run(uid_search_message_id(session, "<nobody@x>")));
  EXPECT_FALSE(*run(uid_search_message_id(session, "<>")));  // nothing to search: no command

  auto m1 = *run(uid_search_message_id(session, "m1@x"));
  auto m2 = *run(uid_search_message_id(session, "m2@x"));
  ASSERT_TRUE(m1 && m2);
  auto moved = run(uid_move_set(session, {*m1}, target));
  ASSERT_TRUE(moved) << moved.error();
  // A refused move must leave m2 in source, since the next steps flag and expunge it there. The
  // error has to name both the UIDs and the target.
  auto refused = run(uid_move_set(session, {*m2}, unique("missing")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error.mail.move_failed: uids=" + std::to_string(*m2) + " target=" +
                                          unique("missing") + " "))
      << refused.error();
  EXPECT_FALSE(poisons_session(refused.error()));

  // UID EXPUNGE removes only messages that carry \Deleted, so the flag comes first. Zero is not a
  // valid IMAP UID: it must be dropped from {m2, 0} before sending, and a set holding nothing else
  // succeeds without a command.
  ASSERT_TRUE(run(uid_store_flags(session, {*m2, 0}, "+FLAGS (\\Deleted)")));
  auto expunged = run(uid_expunge(session, {*m2, 0}));
  ASSERT_TRUE(expunged) << expunged.error();
  EXPECT_TRUE(run(uid_expunge(session, {0})));  // nothing to send
  auto left = run(uid_search_query(session, "ALL"));
  ASSERT_TRUE(left) << left.error();
  // Four messages were appended; m1 was moved away and m2 expunged, which leaves two.
  EXPECT_EQ(left->size(), 2u);  // m3 and m4
  // The embedded CRLF would end the SEARCH line and turn the rest into a second command, so the
  // query has to be rejected. The session is used again right after.
  auto bad_query = run(uid_search_query(session, "ALL\r\nA9 LOGOUT"));
  ASSERT_FALSE(bad_query);

  // This lookup switches the selected mailbox from source to target and proves that m1 arrived
  // there.
  EXPECT_TRUE(*run(uid_by_message_id(session, target, "<m1@x>")));
  auto missing_box = run(append_message(session, unique("nowhere"), {}, plain_message("m5@x", "five")));
  ASSERT_FALSE(missing_box);
  EXPECT_TRUE(missing_box.error().starts_with("error.mail.append_failed: mailbox=" + unique("nowhere") + " "))
      << missing_box.error();
  // TRYCREATE is the response code by which a server says that the APPEND target does not exist
  // but could be created, so it must survive into the error text.
  EXPECT_NE(missing_box.error().find("TRYCREATE"), std::string::npos) << missing_box.error();
  (void)run(logout(std::move(session)));
}

TEST_F(ImapOpsDovecot, CreateAndRenameNonAsciiNames) {
  auto session = login();
  std::string stem = unique("x");
  // Mailbox names travel in modified UTF-7, and the folder commands here take them already
  // encoded: "Entwürfe" becomes "Entw&APw-rfe".
  std::string original = encode_utf7_imap("Entwürfe " + stem);
  // This name adds the two awkward ASCII cases: "&" starts an encoded run and must itself be
  // written "&-", and the double quotes need escaping inside a quoted string.
  std::string renamed = encode_utf7_imap("日本語 & \"quoted\" " + stem);
  auto created = run(create_folder(session, original));
  ASSERT_TRUE(created) << created.error();
  auto twice = run(create_folder(session, original));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("error.mail.folder_create_failed: ")) << twice.error();
  // A line break in a mailbox name would start a new command, here a DELETE, so the name must be
  // refused.
  auto injected = run(create_folder(session, "evil\r\nA1 DELETE INBOX"));
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().starts_with("error.mail.folder_create_failed: ")) << injected.error();

  auto moved = run(rename_folder(session, original, renamed));
  ASSERT_TRUE(moved) << moved.error();
  auto folders = run(list_folders(session));
  ASSERT_TRUE(folders) << folders.error();
  // Looks folders up by full_path, which holds the encoded name. The iterators it returns point
  // into the listing, so that must stay unchanged while they are in use.
  auto named = [&](const std::string& path) {
    return std::find_if(folders->begin(), folders->end(), [&](const ImapFolder& f) { return f.full_path == path; });
  };
  ASSERT_NE(named(renamed), folders->end());
  // Unlike full_path, name is the decoded form meant for display.
  EXPECT_EQ(named(renamed)->name, "日本語 & \"quoted\" " + stem);
  EXPECT_EQ(named(original), folders->end());
  ASSERT_NE(named("INBOX"), folders->end());
  auto sent = named("Sent");
  ASSERT_NE(sent, folders->end());
  EXPECT_NE(std::find(sent->flags.begin(), sent->flags.end(), "Sent"), sent->flags.end());
  // The first rename already used up the original name, so repeating it must fail.
  auto gone = run(rename_folder(session, original, renamed));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("error.mail.folder_rename_failed: ")) << gone.error();
  (void)run(logout(std::move(session)));
}

TEST_F(ImapOpsDovecot, BodyAndLeanFetch) {
  auto session = login();
  std::string box = unique("bodies");
  std::string big = with_attachment("big@x");
  std::string small = plain_message("small@x", "small");
  fill(session, box, {big, small});
  ASSERT_TRUE(run(select_folder(session, box)));
  // The first dereference unwraps the command's result and the second the optional UID, which is
  // present because fill has just appended the message.
  auto big_uid = **run(uid_search_message_id(session, "big@x"));
  auto small_uid = **run(uid_search_message_id(session, "small@x"));

  auto whole = run(fetch_body(session, big_uid));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, big);
  // A server answers a FETCH for an unknown UID with OK and no data, so the client itself has to
  // turn the missing body into an error.
  auto none = run(fetch_body(session, 999999));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "error.mail.not_found");

  auto lean = run(fetch_body_lean(session, big_uid, std::nullopt));
  ASSERT_TRUE(lean) << lean.error();
  // The attachment alone is over 300,000 octets, so a result under 10,000 proves that it was left
  // out while both text parts are still there.
  EXPECT_LT(lean->size(), 10'000u);
  EXPECT_NE(lean->find("plain body\r\n"), std::string::npos);
  EXPECT_NE(lean->find("<p>html body</p>"), std::string::npos);
  // About 312,000 octets of base64 (the server may leave the line end before the boundary out of the part).
  EXPECT_NE(lean->find("X-ZV-Placeholder-Size: 2279"), std::string::npos);
  EXPECT_NE(lean->find("filename=report.pdf"), std::string::npos);
  // The closing boundary must remain, or the reduced message would no longer be a complete
  // multipart.
  EXPECT_TRUE(lean->ends_with("--b1--\r\n"));

  // A hint below the threshold, and a message with nothing to leave out, give the whole message.
  auto hinted = run(fetch_body_lean(session, big_uid, 131'071));
  ASSERT_TRUE(hinted);
  EXPECT_EQ(*hinted, big);
  auto plain = run(fetch_body_lean(session, small_uid, std::nullopt));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, small);
  (void)run(logout(std::move(session)));
}

TEST_F(ImapOpsDovecot, DeletePlanOverRealListing) {
  auto session = login();
  std::string root = unique("Projects");
  // root + "Old" begins with the same characters as root but is its sibling. A plan that compared
  // bare prefixes without the delimiter would delete it too.
  for (const auto& path : {root, root + "/2024", root + "/2024/Q1", root + "/A", root + "Old"}) {
    auto created = run(create_folder(session, path));
    ASSERT_TRUE(created) << created.error();
  }
  auto listed = run(list_folders(session));
  ASSERT_TRUE(listed) << listed.error();
  storage::Folder target;
  target.account_id = "acc";
  target.full_path = root;
  target.delimiter = "/";
  auto plan = folder_delete::plan(target, {}, *listed);
  ASSERT_TRUE(plan) << plan.error().detail.value_or("");
  // The comparison includes the order: each folder comes after everything below it, so 2024/Q1
  // precedes 2024 and root is last. The "Old" sibling must not appear.
  EXPECT_EQ(*plan, (std::vector<std::string>{root + "/2024/Q1", root + "/2024", root + "/A", root}));
  storage::Folder sent;
  sent.account_id = "acc";
  sent.full_path = "Sent";
  // Sent is in the same real listing, and here the planner must return an error instead of a plan.
  auto refused = folder_delete::plan(sent, {}, *listed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "Protected server folder: Sent");
  (void)run(logout(std::move(session)));
}

}  // namespace
}  // namespace brimlet::mail::imap_client
