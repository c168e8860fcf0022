// Bulk actions over scopes: the plan (chunks, skipped local targets, sender list), the execution through the
// single-purpose bodies with its counts and undo items, the merged-scope refusal, and the delete preflight tally.
#include <gtest/gtest.h>

#include "commands/search/bulk.h"
#include "organise_fixture.h"

namespace brimlet::commands::search {
namespace {

using error::IpcError;
using test::exec;
using test::run;
namespace msearch = ::brimlet::mail::search;

// Defaults describe a message on the server with no known sender; tests override only what they
// need.
SearchTarget target(std::string id, std::string account, std::string thread, std::optional<std::string> folder,
                    std::optional<std::string> from = std::nullopt, bool local = false) {
  return SearchTarget{std::move(id), std::move(account), std::move(thread), std::move(folder), std::move(from), local};
}

TEST(BulkPlan, ChunksSkipsAndSenders) {
  std::vector<SearchTarget> targets;
  // Thread ids repeat through i % 10, so these 2500 messages fall into 10 threads. Threads x and y
  // below make the 12 expected.
  for (int i = 0; i < 2500; ++i) targets.push_back(target("b" + std::to_string(i), "b", "t" + std::to_string(i % 10), "f"));
  // Same address as a2 apart from case and surrounding blanks. The two collapse into one sender,
  // and the first spelling is the one kept, trimmed.
  targets.push_back(target("a1", "a", "x", "f", " Ann@Example.org "));
  targets.push_back(target("a2", "a", "x", "f", "ann@example.org"));
  // A sender of blanks only counts as no sender.
  targets.push_back(target("a3", "a", "y", "f", "  "));
  // The local target is what the skip count is about. When it is skipped its sender is left out
  // too, so bob does not appear for the move.
  targets.push_back(target("a4", "a", "y", "drafts", "bob@example.org", true));
  struct Case {
    SearchBulkAction action;
    std::uint32_t skipped;
    std::vector<std::string> senders;
  };
  // Only the move reports senders. Delete skips nothing, because a message that exists only here
  // can still be deleted.
  const Case cases[] = {
      {{SearchBulkAction::Move{"t"}}, 1, {"Ann@Example.org"}},
      {{SearchBulkAction::SetRead{true}}, 1, {}},
      {{SearchBulkAction::Archive{}}, 1, {}},
      {{SearchBulkAction::Delete{false, false}}, 0, {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_search_bulk(targets, c.action);
    // Counted before skipping: 2500 + 4 = 2504 for all four actions.
    EXPECT_EQ(plan.resolved_messages, 2504u);
    EXPECT_EQ(plan.matched_threads, 12u);
    EXPECT_EQ(plan.skipped_local, c.skipped) << c.action.debug();
    EXPECT_EQ(plan.distinct_from_addrs, c.senders) << c.action.debug();
    ASSERT_EQ(plan.account_chunks.size(), 2u);
    // Account "b" comes first in the input, yet "a" leads: chunks are ordered by account id.
    EXPECT_EQ(plan.account_chunks.begin()->first, "a");
    // Account a keeps 3 of its 4 targets when the local one is skipped, and all 4 for the delete.
    EXPECT_EQ(plan.account_chunks["a"].front().size(), 4u - c.skipped);
    const auto& b = plan.account_chunks["b"];
    // 2500 splits into 1000, 1000 and 500. Input order is kept across the chunks, so the second
    // one starts at b1000.
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].size(), 1000u);
    EXPECT_EQ(b[2].size(), 500u);
    EXPECT_EQ(b[1].front().message_id, "b1000");
  }
  EXPECT_TRUE(plan_search_bulk({}, {SearchBulkAction::Archive{}}).account_chunks.empty());
}

TEST(BulkAction, ReadsItsVariants) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"delete","permanent":true,"mark_read_first":false})", "Delete { permanent: true, mark_read_first: false }"},
      {R"({"type":"move","target_folder_id":"x","extra":1})", R"(Move { target_folder_id: "x" })"},
      {R"({"type":"archive"})", "Archive"},
      {R"({"type":"set_read","read":false})", "SetRead { read: false }"},
  };
  // The debug text shows both the chosen variant and its fields, so one comparison covers the two.
  // The extra key in the move case is ignored.
  for (const auto& [json, debug] : cases) EXPECT_EQ(nlohmann::json::parse(json).get<SearchBulkAction>().debug(), debug);
  // An unknown type, a missing field and a field of the wrong type: none of them may fall back to
  // a default action.
  for (const char* bad : {R"({"type":"purge"})", R"({"type":"move"})", R"({"type":"set_read","read":"yes"})"})
    EXPECT_THROW((void)nlohmann::json::parse(bad).get<SearchBulkAction>(), nlohmann::json::exception) << bad;
}

class Bulk : public test::OrganiseTest {
 protected:
  // A page size of 50 is set although the bulk actions below work on the whole scope. Tests that
  // need a merged scope add the account list themselves.
  msearch::ListScopeRequest scope(const std::string& folder, bool thread = false) {
    msearch::ListScopeRequest s;
    s.list.folder_id = folder;
    s.list.per_page = 50;
    s.thread = thread;
    return s;
  }
  void seed(const std::string& id, const std::string& folder, const std::string& uid, int read = 0) {
    message(id, "acc", "<" + id + "@x>");
    // The day depends on the length of the UID text, not its value: "7" gives 1 + 1 = 2, "99"
    // gives 3 and "101" gives 4. The modulo keeps the day between 1 and 8, so the literal "0" in
    // front stays a valid date.
    exec(pool, "UPDATE messages SET date = '2024-01-0" + std::to_string(1 + (uid.size() % 8)) +
                   "T00:00:00+00:00', from_addr = 'S@x' WHERE id = '" + id + "'");
    add_bridge(id, folder, uid, read);
  }
};

TEST_F(Bulk, ListScopeSetReadAndMove) {
  for (int i = 1; i <= 5; ++i) seed("m" + std::to_string(i), "inbox", std::to_string(i));
  auto read = run(run_list_bulk_action(ctx, scope("inbox"), {SearchBulkAction::SetRead{true}}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->resolved_messages, 5u);
  EXPECT_EQ(read->applied, 5u);
  // Reading marks the rows dirty as well, so the change is recorded here and still waits to reach
  // the server.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE is_read = 1 AND flags_dirty = 1"), 5);

  auto moved = run(run_list_bulk_action(ctx, scope("inbox"), {SearchBulkAction::Move{"archive"}}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->applied, 5u);
  EXPECT_EQ(moved->failed, 0u);
  // One undo item per message, each naming the folder it came from, so the move can be reversed
  // without another lookup.
  ASSERT_EQ(moved->undo.size(), 5u);
  EXPECT_EQ(moved->undo[0].source_folder_id, "inbox");
  // The five messages share one sender, which is reported once in its stored spelling.
  EXPECT_EQ(moved->distinct_from_addrs, std::vector<std::string>{"S@x"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'archive'"), 5);
  nlohmann::ordered_json out;
  to_json(out, *moved);
  // An ordered object keeps the order in which keys were added. Fourteen characters cover the
  // opening brace, the quoted key and the colon, so this fixes message_id as the first key.
  EXPECT_EQ(out["undo"][0].dump().substr(0, 14), R"({"message_id":)");

  auto merged = scope("inbox");
  // Setting the account list is enough to make the scope a merged one, even with a single account
  // in it.
  merged.list.account_ids = std::vector<std::string>{"acc"};
  EXPECT_EQ(run(run_list_bulk_action(ctx, merged, {SearchBulkAction::Archive{}})).error(),
            IpcError::validation_with_detail("error.mail.move_failed", "merged scope"));

  // A delete over the archive: all to trash, each with an undo item.
  auto deleted = run(run_list_bulk_action(ctx, scope("archive"), {SearchBulkAction::Delete{false, false}}));
  // The five messages are in the archive because of the move above, so this step depends on that
  // one.
  EXPECT_EQ(deleted->applied, 5u);
  EXPECT_EQ(deleted->undo.size(), 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'trash'"), 5);
}

TEST_F(Bulk, DeletePreflightTalliesByFolderGroup) {
  for (int i = 1; i <= 30; ++i) seed("s" + std::to_string(i), "inbox", std::to_string(i));
  seed("d", "inbox", "99");
  // The draft's UID 99 is in the inbox, not in a drafts folder, so it does not count as a server
  // draft.
  exec(pool, "UPDATE messages SET is_draft = 1, sync_status = 'draft' WHERE id = 'd'");
  for (int i = 1; i <= 4; ++i) seed("t" + std::to_string(i), "trash", std::to_string(100 + i));

  // Targets are built by hand so that they can name a message that has been removed and one that
  // never existed, which a scope lookup would not return.
  std::vector<SearchTarget> targets;
  for (int i = 1; i <= 30; ++i) targets.push_back(target("s" + std::to_string(i), "acc", "t", "inbox"));
  targets.push_back(target("d", "acc", "t", "inbox"));
  for (int i = 1; i <= 4; ++i) targets.push_back(target("t" + std::to_string(i), "acc", "t", "trash"));
  targets.push_back(target("nowhere", "acc", "t", std::nullopt));
  // The group's first member is gone: one error, the next member decides for the rest.
  exec(pool, "DELETE FROM messages WHERE id = 't1'");
  auto tally = run(tally_planned_delete(pool, targets));
  nlohmann::ordered_json out;
  to_json(out, tally);
  // 30 synced messages to trash as one group; the draft (no server Drafts copy) is removed locally and the trash
  // group is deleted for good; the missing member and the message that does not exist are refused.
  EXPECT_EQ(out.dump(), R"({"resolved_messages":36,"trashed":30,"permanent":4,"errors":2})");

  // The inbox still resolves to its 30 messages and the draft, so the tally above changed nothing.
  auto listed = run(classify_list_bulk_delete(pool, scope("inbox")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->resolved_messages, 31u);
  EXPECT_EQ(listed->trashed, 30u);
  EXPECT_EQ(listed->permanent, 1u);
}

}  // namespace
}  // namespace brimlet::commands::search
