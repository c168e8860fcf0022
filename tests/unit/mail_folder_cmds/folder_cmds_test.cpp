// The folder commands against a scripted server: what goes on the wire, what the store holds afterwards, which
// refusals come before any server call, and that every IMAP bracket ends with LOGOUT.
#include "folder_cmds_fixture.h"

namespace brimlet::commands::mail::testing {
namespace {

using error::ErrorCode;
using error::IpcError;

// The wire form and the stored form are checked separately: the scripted server compares the
// CREATE argument, and the returned JSON and the row must hold the UTF-8 path. The three creates
// share one store, so later cases run beside the rows of earlier ones.
TEST_F(FolderCmdTest, CreateSendsModifiedUtf7AndStoresTheReadablePath) {
  add("work", "acc", "Work");
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    std::string wire;  // the CREATE argument as the client writes it (an atom where one will do)
    std::string stored_name;
  };
  // In the first case é is U+00E9, whose bytes 00 E9 become AOk between & and -, while a literal &
  // becomes &-; the spaces force a quoted string. In the second, U+D55C U+AE00 become 1VyuAA and
  // the result needs no quotes. In the third, the quote is escaped inside a quoted string.
  const Case cases[] = {
      {"Caf\xc3\xa9 & Co", std::nullopt, "\"Caf&AOk- &- Co\"", "Caf\xc3\xa9 & Co"},
      {"\xed\x95\x9c\xea\xb8\x80", std::string("work"), "Work/&1VyuAA-", "Work/\xed\x95\x9c\xea\xb8\x80"},
      {"a\"b", std::nullopt, "\"a\\\"b\"", "a\"b"},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server(session_script({"C: CREATE " + c.wire, "S: $ OK created"}));
    // The counter runs on across the cases, so each round measures its own single step.
    const int before = events;
    auto made = run(create_folder(context(&server), "acc", c.name, c.parent));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(server.mismatch(), "") << c.name;
    EXPECT_TRUE(server.finished()) << "LOGOUT closes the bracket";
    EXPECT_EQ((*made)["name"], c.stored_name);
    EXPECT_EQ((*made)["delimiter"], "/");
    EXPECT_EQ((*made)["flags"], "[]");
    // A folder the user creates starts with no role, even when its parent is named.
    EXPECT_EQ((*made)["folder_type"], nullptr);
    EXPECT_EQ(q("SELECT name FROM folders WHERE id = '" + (*made)["id"].get<std::string>() + "'"), c.stored_name);
    EXPECT_EQ(events, before + 1);
  }
  // One trigger per successful create, always with the account id. Each case has its own context,
  // but they all record into the fixture.
  EXPECT_EQ(triggers, (std::vector<std::string>{"acc", "acc", "acc"}));
}

const IpcError kControl =
    IpcError::validation_with_detail("error.mail.folder_create_failed", "a folder name holds no control characters");
const IpcError kNested = IpcError::validation_with_detail("error.mail.folder_create_failed",
                                                          "a folder name holds no \"/\", the server's level separator");

// The context has no server, so a check that came too late would show as a connect error and a
// raised opens count. Each case must also give its own exact error, which shows which rule stopped
// it.
TEST_F(FolderCmdTest, CreateRefusesBeforeAnyServerCall) {
  add("work", "acc", "Work");
  add("outbox", "acc", "__local__:outbox", "outbox", true);
  add("theirs", "other", "Theirs");
  struct Case {
    std::string name;
    std::optional<std::string> parent;
    IpcError expected;
  };
  // The store alone answers the first five cases: a taken path, a local parent, a reserved path,
  // an unknown parent and another account's parent. The NUL case passes its length, 3, because a
  // plain literal would end at the NUL and become "a". The last control case is U+0085, encoded as
  // C2 85: neither byte lies below 0x20, so a check for low bytes alone would let it through.
  const Case cases[] = {
      {"Work", std::nullopt, IpcError::validation("error.mail.folder_already_exists")},
      {"x", std::string("outbox"), IpcError::validation("error.mail.folder_create_failed")},
      // A name that gives a reserved path would be pruned with its mail by the next catalogue pass.
      {"__local__:drafts", std::nullopt, IpcError::validation("error.mail.folder_create_failed")},
      {"x", std::string("missing"), IpcError::not_found("error.mail.not_found")},
      {"x", std::string("theirs"),
       IpcError::validation_with_detail("error.mail.folder_delete_failed", "Folder belongs to another account")},
      // Control characters would cut or split the command line; the delimiter would nest a path silently.
      {std::string("a\0b", 3), std::nullopt, kControl},
      {"a\r\nA1 DELETE INBOX", std::nullopt, kControl},
      {"tab\there", std::nullopt, kControl},
      {"del\x7f", std::nullopt, kControl},
      {"c1\xc2\x85", std::nullopt, kControl},
      {"Work/Secret", std::nullopt, kNested},
      {"a/b", std::string("work"), kNested},
  };
  for (const auto& c : cases) {
    auto made = run(create_folder(context(), "acc", c.name, c.parent));
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.expected) << c.name;
  }
  // Checked once after the loop, since a single connect, event or trigger in any case would leave
  // its count above zero.
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(triggers.empty());
}

// Two failures at different depths: the first reaches the server and is refused there, the second
// never gets a session. Both are network errors, but their message keys differ, and neither may
// leave a row behind.
TEST_F(FolderCmdTest, ServerRefusalAndConnectFailureLeaveTheStoreAlone) {
  {
    ScriptedImapServer server(session_script({"C: CREATE Nope", "S: $ NO [CANNOT] not here"}));
    auto made = run(create_folder(context(&server), "acc", "Nope", std::nullopt));
    ASSERT_FALSE(made);
    // The server's refusal is the detail; the message stays the key a page can look up.
    EXPECT_EQ(made.error(), IpcError::network_with_detail("error.mail.folder_create_failed", "NO [CANNOT] not here"));
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_TRUE(server.finished()) << "LOGOUT after a refusal too";
  }
  // Without a server the fixture's opener answers with a connection error "refused"; the detail
  // carries it with the sync.connection prefix.
  auto failed = run(create_folder(context(), "acc", "Nope", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            IpcError::network_with_detail("error.network.imap_connect_failed", "sync.connection: refused"));
  // Covers both attempts: the row may be written only once the server has accepted the CREATE.
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE full_path = 'Nope'"), "0");
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(triggers.empty());
}

// The time-out runs on a manual clock, so 120 seconds pass at once. The real-time waits of 10 and
// 5 seconds only keep a hang from blocking the whole run.
TEST_F(FolderCmdTest, ASilentServerTimesOutAndTheBracketClosesAndFreesItsPermit) {
  rt::ManualClock clock;
  ScriptedImapServer server({"S: * OK ready", "C: CREATE Slow", "HANG"});
  auto ctx = context();
  // Replaces the fixture's opener so that the connection and the session both read the manual
  // clock; with the system clock, advancing it would expire nothing.
  ctx.open_imap = [&](db::pool::PoolHandle, std::string)
      -> asio::awaitable<std::expected<brimlet::mail::imap_client::ImapSession, sync::provider::SyncError>> {
    auto stream = co_await brimlet::mail::connection::connect_tcp(
        "imap", "127.0.0.1", server.port(), clock.now() + 30s, std::make_shared<brimlet::mail::connection::StageCell>(),
        clock);
    if (!stream) co_return std::unexpected(sync::provider::SyncError::connection(stream.error()));
    co_return brimlet::mail::imap_client::ImapSession(std::move(*stream), clock);
  };
  auto executor = runtime.executor();
  // Runs on a second thread because block_on holds its caller until the command ends, and this
  // thread still has to advance the clock.
  auto pending = std::async(std::launch::async, [&] {
    return rt::block_on(executor, create_folder(ctx, "acc", "Slow", std::nullopt));
  });
  // The order matters: first the CREATE must have arrived, then a timer must be waiting. Advancing
  // earlier could let the deadline be counted from the already advanced time, and it would then
  // never be reached.
  ASSERT_TRUE(server.received_at_least(1));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(120s);
  // The bracket's LOGOUT meets a session the time-out left unusable: it closes it without waiting on the server.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto made = pending.get();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), IpcError::network_with_detail("error.network.imap_timeout", "create_folder (120s)"));
  // Both of the account's mutation permits are free again.
  auto permits = [&]() -> asio::awaitable<int> {
    // Both permits are held together until the coroutine ends. If the timed-out create still kept
    // one, the second acquire would wait and the 5-second check below would fail.
    auto a = co_await sync::imap_provider::acquire_mutation_session_permit("acc");
    auto b = co_await sync::imap_provider::acquire_mutation_session_permit("acc");
    co_return 2;
  };
  auto both = std::async(std::launch::async, [&] { return rt::block_on(executor, permits()); });
  ASSERT_EQ(both.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE full_path = 'Slow'"), "0");
  EXPECT_EQ(events, 0);
}

// One RENAME covers the whole subtree on the server, so the store has to rewrite the descendants
// itself: A/B/x becomes A/C/x and A/B/x/y becomes A/C/x/y. The match must include the delimiter,
// or A/BC would be caught by the prefix A/B.
TEST_F(FolderCmdTest, RenameMovesTheSubtreeRows) {
  add("a", "acc", "A");
  add("ab", "acc", "A/B");
  add("abx", "acc", "A/B/x");
  add("abxy", "acc", "A/B/x/y");
  add("abc", "acc", "A/BC");  // a sibling whose path only starts with the same letters
  ScriptedImapServer server(session_script({"C: RENAME A/B A/C", "S: $ OK renamed"}));
  // The new name is just the last level; the parent part "A/" comes from the stored path.
  auto done = run(rename_folder(context(&server), "ab", "C"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(server.mismatch(), "");
  // Path and name are joined for each row, so a row with only one of them rewritten shows up. A/BC
  // sorts before A/C because B comes before C.
  EXPECT_EQ(q("SELECT group_concat(full_path || '=' || name, ',') FROM (SELECT * FROM folders WHERE account_id = "
              "'acc' AND full_path LIKE 'A%' ORDER BY full_path)"),
            "A=A,A/BC=A/BC,A/C=A/C,A/C/x=A/C/x,A/C/x/y=A/C/x/y");
  // Three rows change, but the command announces them once.
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(triggers.empty()) << "a rename triggers no round";
}

// Refusals and no-ops share one table because neither may open a session; the difference is only
// whether an error comes back.
TEST_F(FolderCmdTest, RenameRefusalsAndNoOps) {
  add("a", "acc", "A");
  add("b", "acc", "B");
  add("sent", "acc", "Sent", "sent");
  add("outbox", "acc", "__local__:outbox", "outbox", true);
  struct Case {
    std::string folder;
    std::string name;
    std::optional<IpcError> expected;  // none: success without a server call
  };
  // Folders with a role and local folders keep their names. "B" is taken by another row, while "A"
  // is the folder's present name and must not count as a clash with itself: it succeeds with
  // nothing to do.
  const Case cases[] = {
      {"sent", "Posted", IpcError::validation("error.mail.folder_rename_failed")},
      {"inbox", "In", IpcError::validation("error.mail.folder_rename_failed")},
      {"outbox", "Out", IpcError::validation("error.mail.folder_rename_failed")},
      {"a", "B", IpcError::validation("error.mail.folder_already_exists")},
      {"a", "__local__:outbox", IpcError::validation("error.mail.folder_rename_failed")},
      {"missing", "x", IpcError::not_found("error.mail.not_found")},
      {"a", "A", std::nullopt},
      {"a", "A\nB", IpcError::validation_with_detail("error.mail.folder_rename_failed",
                                                     "a folder name holds no control characters")},
      {"a", "B/C", IpcError::validation_with_detail("error.mail.folder_rename_failed",
                                                   "a folder name holds no \"/\", the server's level separator")},
  };
  for (const auto& c : cases) {
    auto done = run(rename_folder(context(), c.folder, c.name));
    if (c.expected) {
      ASSERT_FALSE(done) << c.folder << " " << c.name;
      EXPECT_EQ(done.error(), *c.expected) << c.folder << " " << c.name;
    } else {
      EXPECT_TRUE(done) << c.folder;
    }
  }
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(events, 0);
}

// The three moves build on each other: the last one starts from Archive/2023, the path the first
// one stored. Each takes the last level of the old path and puts it under the new parent, or
// leaves it bare at the top level.
TEST_F(FolderCmdTest, MoveBuildsThePathFromTheStoredDelimiter) {
  add("work", "acc", "Work");
  add("w2023", "acc", "Work/2023");
  add("w2023q", "acc", "Work/2023/Q1");
  add("archive", "acc", "Archive");
  add("dotted", "acc", "Old.Stuff", nullptr, false, ".");
  {
    ScriptedImapServer server(session_script({"C: RENAME Work/2023 Archive/2023", "S: $ OK moved"}));
    auto done = run(move_folder(context(&server), "w2023", std::string("archive")));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.mismatch(), "");
    // The child was never named in the command; its row follows the parent's new path.
    EXPECT_EQ(q("SELECT full_path || '|' || name FROM folders WHERE id = 'w2023q'"), "Archive/2023/Q1|Archive/2023/Q1");
  }
  {
    // The moved folder's own "." is used twice: it cuts Stuff from Old.Stuff and joins it to
    // Archive. The parent's "/" would have given Archive/Stuff, or no cut at all.
    ScriptedImapServer server(session_script({"C: RENAME Old.Stuff Archive.Stuff", "S: $ OK moved"}));
    auto done = run(move_folder(context(&server), "dotted", std::string("archive")));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.mismatch(), "");
  }
  {
    ScriptedImapServer server(session_script({"C: RENAME Archive/2023 2023", "S: $ OK moved"}));
    auto done = run(move_folder(context(&server), "w2023", std::nullopt));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(server.mismatch(), "");
  }
  EXPECT_EQ(events, 3);
}

// All of these are settled from the stored rows, before a connection is opened.
TEST_F(FolderCmdTest, MoveRefusals) {
  add("a", "acc", "A");
  add("ab", "acc", "A/B");
  add("abx", "acc", "A/B/x");
  add("c", "acc", "C");
  add("cb", "acc", "C/B");
  add("outbox", "acc", "__local__:outbox", "outbox", true);
  add("glabel", "gacc", "Label_1");
  struct Case {
    std::string folder;
    std::optional<std::string> parent;
    std::optional<IpcError> expected;
  };
  // A folder cannot go under itself or its own descendant, as its path would then contain itself.
  // Moving A/B under C would give C/B, which exists. The last two cases name the place the folder
  // already has, A/B under A and A at the top level, so they succeed without a call.
  const Case cases[] = {
      {"ab", std::string("ab"), IpcError::validation("error.mail.folder_rename_failed")},
      {"ab", std::string("abx"), IpcError::validation("error.mail.folder_rename_failed")},
      // A local parent would give the server mailbox a reserved path.
      {"ab", std::string("outbox"), IpcError::validation("error.mail.folder_rename_failed")},
      {"inbox", std::nullopt, IpcError::validation("error.mail.folder_rename_failed")},
      {"ab", std::string("c"), IpcError::validation("error.mail.folder_already_exists")},
      {"glabel", std::nullopt, IpcError::validation("error.mail.folder_op_gmail_unsupported")},
      {"ab", std::string("a"), std::nullopt},
      {"a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto done = run(move_folder(context(), c.folder, c.parent));
    if (c.expected) {
      ASSERT_FALSE(done) << c.folder;
      EXPECT_EQ(done.error(), *c.expected) << c.folder;
    } else {
      EXPECT_TRUE(done) << c.folder;
    }
  }
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(events, 0);
}

// A role belongs to one server folder per account. Giving it to bin takes it from old_trash, but
// the local trash folder and the other account's trash keep theirs.
TEST_F(FolderCmdTest, SystemRolesMoveAndStayWithTheUser) {
  add("old_trash", "acc", "Deleted", "trash");
  add("bin", "acc", "Bin");
  add("local_trash", "acc", "__local__:trash", "trash", true);
  add("other_trash", "other", "Trash", "trash");
  add("sent", "acc", "Sent", "sent");
  add("glabel", "gacc", "Label_1");

  auto set = run(set_system_folder(context(), "bin", "trash"));
  ASSERT_TRUE(set) << set.error();
  // The ifnull is needed because in SQL a NULL joined with || makes the whole result NULL. The
  // losing row is marked 'user' as well, so a role taken away by choice differs from one that was
  // never set.
  EXPECT_EQ(q("SELECT ifnull(folder_type, 'NULL') || '/' || folder_type_source FROM folders WHERE id = 'old_trash'"),
            "NULL/user");
  EXPECT_EQ(q("SELECT folder_type || '/' || folder_type_source FROM folders WHERE id = 'bin'"), "trash/user");
  EXPECT_EQ(q("SELECT folder_type FROM folders WHERE id = 'local_trash'"), "trash");
  EXPECT_EQ(q("SELECT folder_type FROM folders WHERE id = 'other_trash'"), "trash");
  EXPECT_EQ(events, 1);
  auto again = run(set_system_folder(context(), "bin", "trash"));
  EXPECT_TRUE(again);
  EXPECT_EQ(events, 1) << "no write, no event for the role it already has";

  struct Case {
    std::string folder;
    std::optional<std::string> type;  // none: clear
    IpcError expected;
  };
  // Role names are matched exactly, so "Trash" is refused although "trash" was accepted above.
  // Clearing old_trash fails because it lost its role in the first step, so this table depends on
  // that call.
  const Case cases[] = {
      {"bin", std::string("Trash"), IpcError::validation("error.mail.system_folder_type_invalid")},
      {"bin", std::string("spam"), IpcError::validation("error.mail.system_folder_type_invalid")},
      {"inbox", std::string("sent"), IpcError::validation("error.mail.system_folder_protected")},
      {"local_trash", std::string("junk"), IpcError::validation("error.mail.system_folder_protected")},
      {"glabel", std::string("junk"), IpcError::validation("error.mail.folder_op_gmail_unsupported")},
      {"missing", std::string("junk"), IpcError::not_found("error.mail.not_found")},
      {"old_trash", std::nullopt, IpcError::validation("error.mail.system_folder_protected")},
      {"inbox", std::nullopt, IpcError::validation("error.mail.system_folder_protected")},
      {"glabel", std::nullopt, IpcError::validation("error.mail.folder_op_gmail_unsupported")},
  };
  for (const auto& c : cases) {
    // A missing type selects the clear command; the same table thus covers the refusals of both
    // commands.
    auto done = c.type ? run(set_system_folder(context(), c.folder, *c.type)) : run(clear_system_folder(context(), c.folder));
    ASSERT_FALSE(done) << c.folder;
    EXPECT_EQ(done.error(), c.expected) << c.folder << " " << c.type.value_or("clear");
  }

  auto cleared = run(clear_system_folder(context(), "sent"));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(q("SELECT ifnull(folder_type, 'NULL') || '/' || folder_type_source FROM folders WHERE id = 'sent'"),
            "NULL/user");
  // One event for the first assignment and one for this clearing; the repeat and the refusals
  // added none.
  EXPECT_EQ(events, 2);
}

// Byte order puts capitals before small letters: "Archive" starts with 0x41 and "archive-old" with
// 0x61, so they end up at opposite ends of the list.
TEST_F(FolderCmdTest, ListOrdersByNameBytesWithDisplayTotals) {
  add("sent", "acc", "Sent", "sent");
  add("archive", "acc", "Archive", "archive");
  add("lower", "acc", "archive-old");
  add("outbox", "acc", "__local__:outbox", "outbox", true);
  // add() stored the path as the name; "__local__:outbox" would sort after "Sent", because _ is
  // 0x5F and S is 0x53, and the indexes below would no longer fit.
  test::exec(pool, "UPDATE folders SET name = 'Outbox' WHERE id = 'outbox'");
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                   "('m1', 'acc', 't1', 'queued', 'c', 'u'), ('m2', 'acc', 't2', 'queued', 'c', 'u')");
  // The bridge rows tie the messages to the folder; the message rows carry no folder of their own.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('m1', 'outbox'), ('m2', 'outbox')");
  auto listed = run(list_folders(context(), "acc"));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& f : *listed) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Archive", "INBOX", "Outbox", "Sent", "archive-old"}));
  EXPECT_EQ((*listed)[2]["display_total"], 2);
  EXPECT_EQ((*listed)[2]["is_local"], true);
  // A folder without a display total reports null, which a page can tell from a count of zero.
  EXPECT_EQ((*listed)[1]["display_total"], nullptr);
  EXPECT_EQ((*listed)[1]["uid_validity"], nullptr) << "unset values are null, never missing";
  // An unknown account is not an error: it has no rows, so the list is empty.
  auto none = run(list_folders(context(), "nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// For Gmail the full_path column holds the label id and name holds the readable path, so nesting
// is built from names. The steps share one store and one call log, which is compared as a whole at
// the end.
TEST_F(FolderCmdTest, GmailLabelsGoThroughTheLabelService) {
  add("gparent", "gacc", "Label_1");
  // Makes name and id differ; otherwise a path built from the parent's id would go unnoticed.
  test::exec(pool, "UPDATE folders SET name = 'Projects' WHERE id = 'gparent'");
  auto made = run(create_folder(context(), "gacc", "Q1", std::string("gparent")));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ((*made)["name"], "Projects/Q1");
  // The id the label service answered with, not the readable path.
  EXPECT_EQ((*made)["full_path"], "Label_9");
  EXPECT_EQ((*made)["delimiter"], "/");
  EXPECT_TRUE(triggers.empty()) << "Gmail creation triggers no round";
  auto nested = run(create_folder(context(), "gacc", "Q2/Secret", std::string("gparent")));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), kNested) << "a label's levels come from its parent, not from its name";

  // The present name again: success, and no entry in the call log.
  auto same = run(rename_folder(context(), "gparent", "Projects"));
  EXPECT_TRUE(same);
  auto renamed = run(rename_folder(context(), "gparent", "Work"));
  ASSERT_TRUE(renamed) << renamed.error();
  // Renaming changes the readable name and leaves the id, so the row still points at the same
  // label.
  EXPECT_EQ(q("SELECT name || '|' || full_path FROM folders WHERE id = 'gparent'"), "Work|Label_1");
  EXPECT_EQ(q("SELECT name FROM folders WHERE full_path = 'Label_9'"), "Projects/Q1") << "children keep their names";

  // The HTTP status picks the message key: 409 means the name is taken, 403 that the granted scope
  // is too small. Both are validation errors whose detail is the status, a colon and the body.
  labels->failure = GmailError::http(409, "{\"error\":\"exists\"}");
  auto taken = run(create_folder(context(), "gacc", "Dup", std::nullopt));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), IpcError::validation_with_detail("error.mail.folder_already_exists", "409: {\"error\":\"exists\"}"));
  labels->failure = GmailError::http(403, "scope");
  auto scope = run(delete_folder(context(), "gparent"));
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error(), IpcError::validation_with_detail("error.mail.label_scope_insufficient", "403: scope"));
  // Without the reset the second delete would meet the 403 again.
  labels->failure.reset();
  auto deleted = run(delete_folder(context(), "gparent"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE id = 'gparent'"), "0");

  // The nested name and the unchanged name are absent, as they were settled locally. The refused
  // create of Dup and the first delete are present, because the fake records a call before it
  // fails.
  EXPECT_EQ(labels->calls, (std::vector<std::string>{"create gacc Projects/Q1", "rename gacc Label_1 Work",
                                                     "create gacc Dup", "delete gacc Label_1", "delete gacc Label_1"}));
  EXPECT_EQ(opens, 0);
}

TEST_F(FolderCmdTest, WithoutALabelServiceGmailCallsFailNamingIt) {
  auto ctx = context();
  ctx.gmail = unavailable_gmail_labels();
  auto made = run(create_folder(ctx, "gacc", "New", std::nullopt));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ErrorCode::network);
  EXPECT_NE(made.error().detail.value_or("").find("gmail label service not available"), std::string::npos)
      << made.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE name = 'New'"), "0");
}

TEST_F(FolderCmdTest, DeleteRefusesRoleFoldersAndAMalformedListing) {
  add("sent", "acc", "Sent", "sent");
  add("proj", "acc", "Projects");
  // Both folders carry a role, so they are refused from the store alone; opens is checked before
  // the scripted server comes into play.
  for (const char* id : {"sent", "inbox"}) {
    auto done = run(delete_folder(context(), id));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), IpcError::validation("error.mail.folder_delete_failed")) << id;
  }
  EXPECT_EQ(opens, 0);
  // A LIST without INBOX is not trusted: nothing is deleted.
  ScriptedImapServer server(session_script(
      {"C: LIST \"\" *", "S: * LIST () \"/\" Projects", "S: $ OK listed"}));
  auto done = run(delete_folder(context(&server), "proj"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), IpcError::validation_with_detail("error.mail.folder_delete_failed", "LIST missing INBOX"));
  // The script holds no DELETE, so one sent after the incomplete listing would be reported here as
  // a mismatch.
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_TRUE(server.finished());
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE id = 'proj'"), "1");
}

// A NO to DELETE is not taken at its word: the command lists again. Projects is in the first
// listing and missing from the second, so the goal is reached and the row is removed as after a
// normal delete. The script fixes this order of LIST, DELETE, LIST, LOGOUT.
TEST_F(FolderCmdTest, DeleteTreatsARefusedDeleteOfAVanishedMailboxAsDone) {
  add("proj", "acc", "Projects");
  ScriptedImapServer server(session_script({"C: LIST \"\" *", "S: * LIST () \"/\" INBOX",
                                            "S: * LIST () \"/\" Projects", "S: $ OK listed",
                                            "C: DELETE \"Projects\"", "S: $ NO [NONEXISTENT] gone",
                                            "C: LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: $ OK listed"}));
  auto done = run(delete_folder(context(&server), "proj"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE id = 'proj'"), "0");
  // The caller sees an ordinary success, with one change notice in spite of the refusal on the
  // wire.
  EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace brimlet::commands::mail::testing
