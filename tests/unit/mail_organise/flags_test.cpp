// Read and flagged state: the whole-element flag list edit, the IMAP and Gmail writes with their push marks, the
// no-change test, and the once-per-call recounts, events and kicks.
#include <gtest/gtest.h>

#include "commands/mail/flags.h"
#include "mail/storage/flag_writes.h"
#include "mail/storage/records.h"
#include "organise_fixture.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;
using test::exec;
using test::run;

// Gives the tests direct SQL access to one membership, so they can seed and read the stored flags
// without going through the command under test.
class Flags : public test::OrganiseTest {
 protected:
  // Folds the list, both booleans and the push mark into one string, so a single comparison covers
  // them all. COALESCE is needed because in SQLite a NULL operand makes the whole || chain NULL,
  // which would hide the other three values. The ids are spliced in unescaped and must hold no
  // single quote.
  std::string bridge(const std::string& m, const std::string& f) {
    return q("SELECT COALESCE(flags, 'NULL') || ' read=' || is_read || ' flagged=' || is_flagged || ' dirty=' || "
             "flags_dirty FROM message_bridge WHERE message_id = '" + m + "' AND folder_id = '" + f + "'");
  }
  // Overwrites the list alone and leaves is_read, is_flagged and flags_dirty as they are, so a
  // test can start from a list that disagrees with its columns.
  void flags(const std::string& m, const std::string& f, const std::string& json) {
    exec(pool, "UPDATE message_bridge SET flags = '" + json + "' WHERE message_id = '" + m + "' AND folder_id = '" +
                   f + "'");
  }
};

TEST(FlagListEdit, WholeElements) {
  // A nullopt list stands for SQL NULL. unsorted is what flags_json_with must return, sorted what
  // edit_flag_list must return with its last argument true; the two differ only in the second row,
  // where Flagged sorts before Seen.
  struct Case {
    std::optional<std::string> list;
    std::string name;
    bool on;
    std::string unsorted, sorted;
  };
  // A name matches with or without its leading backslash: adding Seen to a list that holds \Seen
  // changes nothing, and removing it takes out both spellings. NULL, or text that is not a JSON
  // list such as (\Seen), counts as empty, so adding Flagged leaves just that one element.
  const Case cases[] = {
      {R"(["Seen","Flagged"])", "Seen", false, R"(["Flagged"])", R"(["Flagged"])"},
      {R"(["Seen","Flagged"])", "Seen", true, R"(["Seen","Flagged"])", R"(["Flagged","Seen"])"},
      {R"(["\\Seen"])", "Seen", true, R"(["\\Seen"])", R"(["\\Seen"])"},
      {R"(["\\Seen","Seen","$X"])", "Seen", false, R"(["$X"])", R"(["$X"])"},
      // A keyword that only contains the name is neither the flag nor removed with it.
      {R"(["$NotSeen"])", "Seen", true, R"(["$NotSeen","Seen"])", R"(["$NotSeen","Seen"])"},
      {R"(["$NotSeen","Seen"])", "Seen", false, R"(["$NotSeen"])", R"(["$NotSeen"])"},
      // The form the IMAP sync stores keywords in.
      {R"x(["Custom(\"$NotSeen\")"])x", "Seen", true, R"x(["Custom(\"$NotSeen\")","Seen"])x",
       R"x(["Custom(\"$NotSeen\")","Seen"])x"},
      {std::nullopt, "Flagged", true, R"(["Flagged"])", R"(["Flagged"])"},
      {"(\\Seen)", "Flagged", true, R"(["Flagged"])", R"(["Flagged"])"},
      {"[]", "Seen", false, "[]", "[]"},
  };
  for (const auto& c : cases) {
    // The streamed list tells which row failed, as all rows share this loop.
    EXPECT_EQ(flags_json_with(c.list, c.name, c.on), c.unsorted) << c.list.value_or("NULL");
    EXPECT_EQ(::brimlet::mail::storage::edit_flag_list(c.list, c.name, c.on, true), c.sorted);
  }
}

// The message sits in two folders and the command is not told which one to change. It must pick
// the inbox, although archive was added first and has the higher UID.
TEST_F(Flags, ImapReadAndFlaggedKeepKeywords) {
  message("m", "acc");
  add_bridge("m", "archive", "5");
  add_bridge("m", "inbox", "4");
  // Flagged goes into the list while is_flagged keeps its starting 0, the value the untouched
  // archive row still shows below. The flagged=1 after the first write therefore comes from the
  // list.
  flags("m", "inbox", R"(["$NotSeen","Flagged"])");
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::seen, true)));
  // The representative membership (INBOX) changes; the keyword stays and does not block the read mark.
  EXPECT_EQ(bridge("m", "inbox"), R"(["$NotSeen","Flagged","Seen"] read=1 flagged=1 dirty=1)");
  // An IMAP change writes one membership only; the other copy keeps its values and gets no push
  // mark.
  EXPECT_EQ(bridge("m", "archive"), "[] read=0 flagged=0 dirty=0");
  // The message row mirrors the changed membership. The 1 after the bracket is is_read, joined on
  // without a separator.
  EXPECT_EQ(q("SELECT flags || is_read FROM messages WHERE id = 'm'"), R"(["$NotSeen","Flagged","Seen"]1)");
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::seen, false)));
  EXPECT_EQ(bridge("m", "inbox"), R"(["$NotSeen","Flagged"] read=0 flagged=1 dirty=1)");
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::flagged, false)));
  EXPECT_EQ(bridge("m", "inbox"), R"(["$NotSeen"] read=0 flagged=0 dirty=1)");
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(kicks.size(), 3u);
}

TEST_F(Flags, NothingToChangeStillKicks) {
  message("m", "acc");
  add_bridge("m", "inbox", "4", 1);
  // The count 7 is wrong on purpose: a recount would replace it, so finding it again shows that
  // none ran.
  exec(pool, "UPDATE folders SET unread = 7 WHERE id = 'inbox'");
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::seen, true)));
  // The list lacks Seen and still is not edited, so the no-change test goes by the is_read column,
  // not by the list.
  EXPECT_EQ(bridge("m", "inbox"), "[] read=1 flagged=0 dirty=0");
  EXPECT_EQ(q("SELECT unread FROM folders WHERE id = 'inbox'"), "7");  // no recount
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"acc", false}}));

  // Flagged has no such test: the same value is written and marked again.
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::flagged, false)));
  // Writing Flagged derives both columns from the list. The list is empty, so is_read goes from 1
  // to 0 although only Flagged was named.
  EXPECT_EQ(bridge("m", "inbox"), "[] read=0 flagged=0 dirty=1");
}

// With no row in message_bridge, the edit works on the list in messages itself and still counts as
// a change, with its own event and kick.
TEST_F(Flags, MessageWithoutMembershipChangesItsRowOnly) {
  message("m", "acc", "", "", "queued");
  exec(pool, "UPDATE messages SET flags = '[\"Draft\",\"$X\"]', is_draft = 1 WHERE id = 'm'");
  ASSERT_TRUE(run(set_message_flag(ctx, "m", Flag::seen, true)));
  EXPECT_EQ(q("SELECT flags || ' read=' || is_read || ' draft=' || is_draft FROM messages WHERE id = 'm'"),
            R"(["Draft","$X","Seen"] read=1 draft=0)");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 1u);
  // Lacking a membership is accepted, but lacking a messages row is an error.
  EXPECT_EQ(run(set_message_flag(ctx, "unknown", Flag::seen, true)).error(), IpcError::not_found("error.mail.not_found"));
}

TEST_F(Flags, GmailFlagsAreMessageWide) {
  message("g", "gacc", "", "G1");
  add_bridge("g", "ginbox", "NULL");
  add_bridge("g", "glabel", "NULL");
  add_bridge("g", "gall", "NULL");
  // The memberships must start as read, or marking the message unread would change nothing. No
  // WHERE is needed because g is the only message so far.
  exec(pool, "UPDATE message_bridge SET is_read = 1, flags = '[]'");
  // Another deliberately wrong count: 1,1,1 below can only come from a recount of each of the
  // three folders.
  exec(pool, "UPDATE folders SET unread = 5");
  ASSERT_TRUE(run(set_message_flag(ctx, "g", Flag::seen, false)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE message_id = 'g' AND is_read = 0 AND flags_dirty = 1 AND "
                  "flags = '[]'"),
            3);
  EXPECT_EQ(q("SELECT is_read FROM messages WHERE id = 'g'"), "0");
  EXPECT_EQ(q("SELECT group_concat(unread) FROM (SELECT unread FROM folders WHERE id IN ('gall','ginbox','glabel') "
              "ORDER BY id)"),
            "1,1,1");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"gacc", true}}));

  // Without a Gmail id nothing is marked for the push and the account is not kicked for it.
  message("g2", "gacc");
  add_bridge("g2", "ginbox", "NULL");
  ASSERT_TRUE(run(set_message_flag(ctx, "g2", Flag::flagged, true)));
  // flagged=1 beside an empty list shows that this path sets the column without editing the list,
  // unlike the IMAP path.
  EXPECT_EQ(bridge("g2", "ginbox"), "[] read=0 flagged=1 dirty=0");
  EXPECT_EQ(kicks.size(), 1u);
  // The event still goes out, since the local state did change; only the kick depends on something
  // being marked for the push.
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Flags, SetMessagesReadIsolatesFailuresAndFlushesOnce) {
  add_folder("work", "acc", "Work");
  message("a", "acc");
  message("b", "acc");
  message("c", "acc");
  add_bridge("a", "inbox", "1");
  add_bridge("b", "work", "2");
  add_bridge("c", "inbox", "3");
  EXPECT_TRUE(run(set_messages_read(ctx, {}, true)).empty());
  EXPECT_TRUE(events.empty());
  // The unknown id is reported and does not stop b and c after it. The second a is no failure: it
  // is already read by then, which is the no-change case.
  auto failed = run(set_messages_read(ctx, {"a", "unknown", "b", "c", "a"}, true));
  EXPECT_EQ(failed, std::vector<std::string>{"unknown"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE is_read = 1 AND flags_dirty = 1"), 3);
  EXPECT_EQ(q("SELECT unread FROM folders WHERE id = 'work'"), "0");
  // Three messages in two folders belong to one account, so the call ends in one event and one
  // kick.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 1u);
}

TEST_F(Flags, VanishedMembershipRollsBack) {
  message("m", "acc");
  // The message never had a membership, which to the write looks the same as one deleted after the
  // lookup. An update that hits no row must come back as an error, not as success.
  auto gone = run(::brimlet::mail::storage::set_bridge_flag_local(pool, "m", "inbox", "Seen", true));
  EXPECT_EQ(gone.error(), "error.mail.not_found");
  auto odd = run(::brimlet::mail::storage::update_all_bridge_flags(pool, "m", "Draft", true));
  // The whole text is compared, so a change of its wording has to be made here too.
  EXPECT_EQ(odd.error(), "update_all_bridge_flags: 지원하지 않는 flag Draft");
}

}  // namespace
}  // namespace brimlet::commands::mail
