// The draft commands against Dovecot: a save leaves exactly one copy in Drafts (with the token header) bound to the
// row, a changed save replaces it, a discard removes copy and row, and a Trash copy goes through the queue with
// \Seen \Draft and without the token header. A second plain session checks the server.
#include "drafts_dovecot_fixture.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"

namespace brimlet::mail::outbox {
namespace {

TEST_F(DraftsDovecot, SaveLeavesOneTokenedCopyAndAChangedSaveReplacesIt) {
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  auto saved = run(commands::compose::save_draft(*state, account, request("초안", "first"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string id = *saved;
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + id + "'") == "synced"; }));
  auto first = uids(drafts);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(q("SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), std::to_string(first[0]));
  auto field = run(imap_client::fetch_header_field(*checker, "X-Brimlet-Draft-Push", first[0]));
  ASSERT_TRUE(field && *field);
  EXPECT_TRUE(parse_push_token_header(**field).has_value());
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "1");
  ASSERT_TRUE(eventually([&] { return heard().size() >= 4; }));
  const auto events_seen = heard();
  const std::string started = R"("message_id":")" + id + R"(","phase":"started")";
  const std::string finished = R"("message_id":")" + id + R"(","ok":true,"phase":"finished")";
  auto has = [&](const std::string& piece) {
    return std::any_of(events_seen.begin(), events_seen.end(),
                       [&](const std::string& e) { return e.find(piece) != std::string::npos; });
  };
  EXPECT_TRUE(has("draft-push")) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has(started)) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has(finished)) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has("db:mail_changed")) << ::testing::PrintToString(events_seen);

  // New content: one copy again, under a new UID, and the count stays.
  auto resaved = run(commands::compose::save_draft(*state, account, request("초안", "second"), id));
  ASSERT_TRUE(resaved.has_value()) << resaved.error();
  EXPECT_EQ(*resaved, id);
  ASSERT_TRUE(eventually([&] {
    return q("SELECT sync_status || ':' || (SELECT uid FROM message_bridge WHERE message_id = m.id) FROM messages m "
             "WHERE id = '" + id + "'") != "synced:" + std::to_string(first[0]) &&
           q("SELECT sync_status FROM messages WHERE id = '" + id + "'") == "synced";
  }));
  // The old copy goes after the row took the new one.
  ASSERT_TRUE(eventually([&] { return uids(drafts).size() == 1; }));
  auto second = uids(drafts);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(q("SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), std::to_string(second[0]));
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "1");
  auto body = run(imap_client::fetch_body(*checker, second[0]));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("second"), std::string::npos);
}

TEST_F(DraftsDovecot, DiscardRemovesTheServerCopyAndTheRow) {
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  auto saved = run(commands::compose::save_draft(*state, account, request("버릴 초안", "x"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + *saved + "'") == "synced"; }));
  ASSERT_EQ(uids(drafts).size(), 1u);
  auto discarded = run(commands::compose::discard_autosaved_draft(*state, account, *saved));
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_TRUE(uids(drafts).empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id = '" + *saved + "'"), "0");
  // Gone: a second discard finds nothing.
  auto again = run(commands::compose::discard_autosaved_draft(*state, account, *saved));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "error.mail.not_found");
}

TEST_F(DraftsDovecot, TrashCopyIsQueuedOnceAndAppendedWithoutTheTokenHeader) {
  const auto trash = unique("Trash");
  server_folder("trash", trash, "trash");
  auto saved = run(commands::compose::save_draft_to_trash(*state, account, request("휴지통", "body")));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(q("SELECT COALESCE(message_id, 'NULL') || sync_status FROM messages WHERE id = '" + *saved + "'"),
            "NULLsynced");
  const auto blobs = *data_root::get() / "pending_append";
  auto blob_count = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(blobs, ec), std::filesystem::directory_iterator());
  };
  const auto before = blob_count();
  auto uploaded = run(commands::compose::upload_trashed_draft(*state, account, *saved));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'append_sent'"), "1");
  EXPECT_EQ(blob_count(), before + 1);
  auto twice = run(commands::compose::upload_trashed_draft(*state, account, *saved));
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "1");
  EXPECT_EQ(blob_count(), before + 1);

  // The drain (the kick may already be on it) puts one copy into the Trash.
  op_queue::ImapExecutor executor;
  (void)run(op_queue::drain_with(executor, pool, account, rt::CancellationToken{}));
  ASSERT_TRUE(eventually([&] { return uids(trash).size() == 1; }));
  const auto copy = uids(trash).front();
  auto flags = run(imap_client::fetch_flags(*checker, std::to_string(copy)));
  ASSERT_TRUE(flags && flags->size() == 1);
  // The client reports flags without their backslash.
  EXPECT_EQ(flags->front().flags, (std::vector<std::string>{"Seen", "Draft"}));
  auto field = run(imap_client::fetch_header_field(*checker, "X-Brimlet-Draft-Push", copy));
  ASSERT_TRUE(field);
  EXPECT_FALSE(*field && parse_push_token_header(**field).has_value());

  // Not a Trash copy (a draft elsewhere, another account's id): NOT_FOUND, no blob left behind.
  const auto after = blob_count();
  auto refused = run(commands::compose::upload_trashed_draft(*state, account, "no-such-row"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error.mail.not_found");
  EXPECT_EQ(blob_count(), after);
}

}  // namespace
}  // namespace brimlet::mail::outbox
