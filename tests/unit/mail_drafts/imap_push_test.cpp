// The IMAP draft push against a scripted server, for what a real server will not do on demand: the connection
// closed right after APPEND's OK, searches that miss, stored bytes that differ, two copies with one token, a
// SELECT without UIDVALIDITY, a UIDVALIDITY that changes between SELECTs, and a refused EXPUNGE.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "drafts_fixture.h"
#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/outbox/imap_draft_push.h"
#include "mail/outbox/push_token.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedImapServer;

// 32 lowercase hex digits, the same shape that new_push_token() is checked for below.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Runs the push through the real connection pool, but with a connector that dials scripted servers
// on the loopback address. Each new connection takes the next port from `ports`, so a test queues
// its servers with serve() in the order the pushes will connect.
class ImapPushTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    account = "acc";
    // The pool is shared by the process: a session left by an earlier test would be reused and the
    // scripted server never dialled.
    mail::imap_pool::close_account(account);
    mail::imap_pool::install_connector(
        [this](db::pool::PoolHandle, std::string) -> asio::awaitable<
                                                      std::expected<mail::imap_client::ImapSession, sync::provider::SyncError>> {
          std::optional<std::uint16_t> port;
          {
            // The lock covers only the queue and is released before the co_await below, so it is
            // not held while the connection is being made.
            std::lock_guard lock(mutex);
            if (!ports.empty()) {
              port = ports.front();
              ports.pop_front();
            }
          }
          // A connection that no test planned for fails at once instead of waiting for a server.
          if (!port) co_return std::unexpected(sync::provider::SyncError::connection("no scripted server left"));
          auto stream = co_await mail::connection::connect_tcp("imap", "127.0.0.1", *port,
                                                               rt::system_clock().now() + 30s,
                                                               std::make_shared<mail::connection::StageCell>(),
                                                               rt::system_clock());
          if (!stream) co_return std::unexpected(sync::provider::SyncError::connection("connect failed"));
          co_return mail::imap_client::ImapSession(std::move(*stream), rt::system_clock());
        });
    // The values fit the scripts: uid_validity 9 is what select() announces by default, 'b1' is
    // the content version that attempt records begin with, and the NULL uid means no server copy
    // is known yet. The total of 3 is the base for the count checks.
    exec(pool,
         "UPDATE accounts SET email = 'a@example.org' WHERE id = 'acc';"
         "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, total, created_at, "
         "updated_at) VALUES ('drafts', 'acc', 'Drafts', 'Drafts', 'drafts', 9, 3, 'x', 'x');"
         "INSERT INTO messages (id, account_id, message_id, thread_id, subject, to_addr, is_draft, sync_status, "
         "created_at, updated_at) VALUES ('d', 'acc', 'mid@example.org', 't', 'Hi', '[]', 1, 'draft', 'x', 'u1');"
         "INSERT INTO message_bodies (id, message_id, text, created_at) VALUES ('b1', 'd', 'hello', 'x');"
         "INSERT INTO message_bridge (message_id, folder_id, uid, is_draft) VALUES ('d', 'drafts', NULL, 1)");
  }
  void TearDown() override { mail::imap_pool::close_account(account); }

  void serve(ScriptedImapServer& server) {
    std::lock_guard lock(mutex);
    ports.push_back(server.port());
  }
  // The row says an APPEND of this content happened already: the push only searches.
  void preset_attempt(const std::string& bytes) {
    // The record is three fields split by spaces: body id, token, and the digest of the appended
    // bytes. Passing bytes other than those the server returns makes the digest check fail.
    exec(pool, "UPDATE messages SET imap_push_attempt = 'b1 " + std::string(kToken) + " " +
                   mail::outbox::sha256_hex(bytes) + "' WHERE id = 'd'");
  }
  // On the process runtime, as in the program: the pool keeps the push's session after it returns and logs it out
  // there later, so the session's stream must not belong to a context the test ends first.
  std::expected<void, std::string> push() {
    return rt::block_on(rt::process_runtime().executor(), mail::outbox::push_imap_draft_inner(pool, account, "d"));
  }

  // The script of one SELECT. In a script "C:" is a line expected from the client, "S:" one the
  // server sends, and "$" stands where the command's tag goes. The UIDVALIDITY line can be
  // replaced to play a changed or missing value.
  static std::vector<std::string> select(const std::string& uidvalidity_line = "S: * OK [UIDVALIDITY 9] ok") {
    return {"C: SELECT Drafts", "S: * 1 EXISTS", uidvalidity_line, "S: $ OK [READ-WRITE] ok"};
  }
  // The number in braces is an IMAP literal's length in bytes, taken from the data itself, so the
  // client knows where the message ends and the closing parenthesis begins.
  static std::string body_answer(std::uint32_t uid, const std::string& bytes) {
    return "S: * 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(bytes.size()) + "}\r\n" + bytes +
           ")";
  }
  static std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }

  std::string account;
  std::mutex mutex;
  std::deque<std::uint16_t> ports;
  // The message as an earlier APPEND would have left it, token line first. The same bytes are
  // hashed into the record and served by the fetch, which is what makes a copy count as
  // identified.
  const std::string stored = std::string("X-Brimlet-Draft-Push: ") + std::string(kToken) +
                             "\r\nSubject: Hi\r\nMessage-ID: <mid@example.org>\r\n\r\nhello\r\n";
  const std::string token_search = "C: UID SEARCH HEADER \"X-Brimlet-Draft-Push\" \"" + std::string(kToken) + "\"";
  const std::string mid_search = "C: UID SEARCH HEADER \"Message-ID\" \"mid@example.org\"";
};

TEST_F(ImapPushTest, ClosedAfterAppendThenRetriedBindsTheCopyByItsTokenWithoutAppendingAgain) {
  // The server confirms the APPEND and then hangs up, so the copy exists but the push never learns
  // its UID.
  ScriptedImapServer first({"S: * OK ready", "A: APPEND Drafts (\\Draft \\Seen)", "S: $ OK appended", "CLOSE"});
  serve(first);
  auto failed = push();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("error.mail.push_failed: uid 회수 ")) << failed.error();
  ASSERT_EQ(first.literals().size(), 1u) << first.mismatch();
  const auto appended = first.literals().front();
  // The token line stands before the message, and the record names exactly the appended bytes.
  auto token = mail::outbox::parse_push_token_header(appended.substr(0, appended.find("\r\n") + 2));
  // The token is made anew for the push, so the test reads it from the first appended line; the +
  // 2 keeps that line's CRLF.
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(appended.starts_with("X-Brimlet-Draft-Push: " + *token + "\r\n"));
  // The first LF comes right after the first CR, so the token line ends in CRLF and not in a bare
  // LF.
  EXPECT_EQ(appended.find('\n'), appended.find("\r\n") + 1);
  // The record survives the failed push. It is the only link to the copy on the server, and the
  // retry needs both its token and its digest.
  EXPECT_EQ(col("d", "imap_push_attempt"), "b1 " + *token + " " + mail::outbox::sha256_hex(appended));
  EXPECT_EQ(col("d", "sync_status"), "draft");

  // The retry searches by token, fetches UID 7 and compares its bytes with the digest. It then
  // selects again and searches by Message-ID for stale copies; the only hit is 7 itself, so
  // nothing is deleted.
  ScriptedImapServer second(join({{"S: * OK ready"},
                                  select(),
                                  {"C: UID SEARCH HEADER \"X-Brimlet-Draft-Push\" \"" + *token + "\"",
                                   "S: * SEARCH 7", "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]", body_answer(7, appended),
                                   "S: $ OK"},
                                  select(),
                                  {mid_search, "S: * SEARCH 7", "S: $ OK", "C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}}));
  serve(second);
  auto pushed = push();
  ASSERT_TRUE(pushed.has_value()) << pushed.error() << " / " << second.mismatch();
  EXPECT_EQ(second.mismatch(), "");
  for (const auto& line : second.received()) EXPECT_EQ(line.find("APPEND"), std::string::npos) << line;
  // Once the copy is bound the record has done its work and is cleared together with the change to
  // 'synced'.
  EXPECT_EQ(col("d", "sync_status") + col("d", "imap_push_attempt"), "syncedNULL");
  EXPECT_EQ(folders_of("d"), "drafts:7");
  // The draft had no server copy before, so the folder total goes from 3 to 4.
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "4");
}

TEST_F(ImapPushTest, IdentificationOutcomes) {
  // The token line is still right, so the copy is found, but the added text gives another digest.
  const std::string other = stored + "changed";
  // The defaults describe a failing case on a normal folder, so a case spells out only what
  // differs.
  struct Case {
    std::string name;
    std::vector<std::string> after_select;  // the server's part once the folder is selected
    std::string uidvalidity = "S: * OK [UIDVALIDITY 9] ok";
    bool identified = false;
  };
  // In the first case the literal length of 61 is 22 for the field name, colon and space, 16 for
  // half the token, 2 for CRLF, 1 for the fold's space, 16 for the other half, and 4 for the last
  // two CRLFs.
  const std::vector<Case> cases = {
      // The header search misses; the Message-ID search finds it and the token is read from the fetched field
      // (another case, folded over two lines).
      {"message-id fallback",
       {token_search, "S: * SEARCH", "S: $ OK", mid_search, "S: * SEARCH 7", "S: $ OK",
        "C: UID FETCH 7 (UID BODY.PEEK[HEADER.FIELDS (X-Brimlet-Draft-Push)])",
        "S: * 1 FETCH (UID 7 BODY[HEADER.FIELDS (X-Brimlet-Draft-Push)] {61}\r\nx-brimlet-draft-push: "
        "0123456789abcdef\r\n 0123456789abcdef\r\n\r\n)",
        "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]", body_answer(7, stored), "S: $ OK", "C: SELECT Drafts",
        "S: * OK [UIDVALIDITY 9] ok", "S: $ OK", mid_search, "S: * SEARCH 7", "S: $ OK", "C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"},
       "S: * OK [UIDVALIDITY 9] ok", true},
      {"stored bytes differ",
       {token_search, "S: * SEARCH 7", "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]", body_answer(7, other), "S: $ OK",
        "C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}},
      {"two copies with one token", {token_search, "S: * SEARCH 7 8", "S: $ OK", "C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}},
      {"no UIDVALIDITY", {"C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}, "S: * OK ready to go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case succeeds and leaves the row synced with uid 7 and no record, so the state is
    // rebuilt before each case.
    exec(pool, "UPDATE messages SET sync_status = 'draft', updated_at = 'u1' WHERE id = 'd';"
               "UPDATE message_bridge SET uid = NULL WHERE message_id = 'd'");
    preset_attempt(stored);
    // Without a UIDVALIDITY the script goes straight from SELECT to LOGOUT: a UID found then could
    // not be tied to the folder's numbering, so no search is expected.
    ScriptedImapServer server(join({{"S: * OK ready"}, select(c.uidvalidity), c.after_select}));
    serve(server);
    auto pushed = push();
    EXPECT_EQ(server.mismatch(), "");
    // Holds for the failing cases too: while a usable record exists, a copy that cannot be
    // identified must not lead to a second APPEND.
    for (const auto& line : server.received()) EXPECT_EQ(line.find("APPEND"), std::string::npos) << line;
    if (c.identified) {
      ASSERT_TRUE(pushed.has_value()) << pushed.error();
      EXPECT_EQ(folders_of("d"), "drafts:7");
    } else {
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error(), "error.mail.push_failed: appended copy unidentified");
      // The record stays for the next try, and the row waits.
      EXPECT_NE(col("d", "imap_push_attempt"), "NULL");
      EXPECT_EQ(folders_of("d"), "drafts:NULL");
    }
    // Drops the pooled session so that the next case connects to its own server.
    mail::imap_pool::close_account(account);
  }
}

TEST_F(ImapPushTest, AUidValidityTheFolderRowHasNotTakenInLosesTheReflect) {
  // The server announces 9 while the folder row still says 8. A UID means something only together
  // with its UIDVALIDITY, so UID 7 must not be written beside the old value.
  exec(pool, "UPDATE folders SET uid_validity = 8 WHERE id = 'drafts'");
  preset_attempt(stored);
  ScriptedImapServer server(join({{"S: * OK ready"},
                                  select(),
                                  {token_search, "S: * SEARCH 7", "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]",
                                   body_answer(7, stored), "S: $ OK", "C: LOGOUT", "S: * BYE", "S: $ OK", "CLOSE"}}));
  serve(server);
  auto pushed = push();
  // The copy was found and its bytes match, so the push reports success even though the row could
  // not take the result.
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(col("d", "sync_status"), "draft");
  // With the record kept and the row still a draft, a later push can search for the same copy
  // instead of appending another.
  EXPECT_NE(col("d", "imap_push_attempt"), "NULL");
  EXPECT_EQ(folders_of("d"), "drafts:NULL");
}

TEST_F(ImapPushTest, OldCopyAndStaleCopiesAreRemovedOnlyUnderTheSameUidValidity) {
  // Both end with the session closed, not logged out: a failed step leaves it in doubt.
  // The draft had copy 5; the new copy is 7; the cleanup's SELECT reports another UIDVALIDITY and stops.
  exec(pool, "UPDATE message_bridge SET uid = 5 WHERE message_id = 'd'");
  preset_attempt(stored);
  // Three SELECTs: the first finds copy 7, the second still reports 9, so UID 5 is the old copy
  // and may be expunged. The third reports 10, where known UIDs may name other messages, so no
  // stale search or delete follows.
  ScriptedImapServer changed(join({{"S: * OK ready"},
                                   select(),
                                   {token_search, "S: * SEARCH 7", "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]",
                                    body_answer(7, stored), "S: $ OK"},
                                   select(),
                                   {"C: UID STORE 5 +FLAGS (\\Deleted)", "S: $ OK", "C: UID EXPUNGE 5",
                                    "S: * 1 EXPUNGE", "S: $ OK"},
                                   select("S: * OK [UIDVALIDITY 10] ok"),
                                   {"HANG"}}));
  serve(changed);
  auto pushed = push();
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(changed.mismatch(), "");
  // The row keeps the new copy although the cleanup stopped halfway: binding does not depend on
  // the cleanup.
  EXPECT_EQ(folders_of("d"), "drafts:7");
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "3");  // a replaced copy does not count again
  // Ends the session of the first half, so the second push dials the server queued for it.
  mail::imap_pool::close_account(account);

  // A refused EXPUNGE of the old copy: the push still succeeds, no stale cleanup is tried.
  exec(pool, "UPDATE messages SET sync_status = 'draft', updated_at = 'u1' WHERE id = 'd'");
  exec(pool, "UPDATE message_bridge SET uid = 5 WHERE message_id = 'd'");
  // The successful push above cleared the record; without a new one this push would append instead
  // of searching.
  preset_attempt(stored);
  // The NO answers the STORE that flags copy 5, and the script expects nothing more: no UID
  // EXPUNGE and no third SELECT.
  ScriptedImapServer refused(join({{"S: * OK ready"},
                                   select(),
                                   {token_search, "S: * SEARCH 7", "S: $ OK", "C: UID FETCH 7 BODY.PEEK[]",
                                    body_answer(7, stored), "S: $ OK"},
                                   select(),
                                   {"C: UID STORE 5 +FLAGS (\\Deleted)", "S: $ NO refused", "HANG"}}));
  serve(refused);
  pushed = push();
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  EXPECT_EQ(refused.mismatch(), "");
  EXPECT_EQ(folders_of("d"), "drafts:7");
  // The stale copies are looked up by Message-ID, so no line with that name means the lookup never
  // started.
  for (const auto& line : refused.received()) EXPECT_EQ(line.find("Message-ID"), std::string::npos) << line;
}

TEST(PushToken, HeaderReading) {
  using mail::outbox::parse_push_token_header;
  // The rules in order: the name matches in any case, spaces around the value go, folded parts
  // join without a gap, other fields are skipped, the first of two wins, an empty value is none,
  // and a longer name is no match. In the last case a bare LF ends the line and the invalid byte
  // becomes U+FFFD; its literal is split so that the 'b' is not read as part of the hex escape.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"X-Brimlet-Draft-Push: abc\r\n\r\n", "abc"},
      {"x-brimlet-draft-push:   abc  \r\n", "abc"},
      {"X-Brimlet-Draft-Push: ab\r\n\tcd\r\n  ef\r\nOther: x\r\n", "abcdef"},
      {"Subject: a\r\n folded\r\nX-Brimlet-Draft-Push: tok\r\n", "tok"},
      {"X-Brimlet-Draft-Push: first\r\nX-Brimlet-Draft-Push: second\r\n", "first"},
      {"X-Brimlet-Draft-Push:\r\n\r\n", std::nullopt},
      {"X-Brimlet-Draft-Push-Other: x\r\n", std::nullopt},
      {"no header here", std::nullopt},
      {"X-Brimlet-Draft-Push: a\xff" "b\n", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(parse_push_token_header(raw), expected) << raw;
}

TEST(PushToken, AttemptRecordIsUsableOnlyForTheSameContent) {
  using mail::outbox::usable_attempt;
  auto attempt = usable_attempt(std::string("v1 tok dig"), "v1");
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->token + "|" + attempt->digest, "tok|dig");
  // The content changed since the APPEND, so the old copy no longer stands for this draft and its
  // token must not be reused.
  EXPECT_FALSE(usable_attempt(std::string("v1 tok dig"), "v2").has_value());
  // A record with a field missing counts as no record, not as one with an empty digest.
  EXPECT_FALSE(usable_attempt(std::string("v1 tok"), "v1").has_value());
  EXPECT_FALSE(usable_attempt(std::nullopt, "").has_value());
  // An empty content version (no body row) still matches its own record.
  EXPECT_TRUE(usable_attempt(std::string(" tok dig"), "").has_value());
  // The well-known SHA-256 test value for "abc", in lowercase hex.
  EXPECT_EQ(mail::outbox::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto token = mail::outbox::new_push_token();
  EXPECT_EQ(token.size(), 32u);
  // Hex digits only also means no spaces, which would break the space-separated record, and no
  // quotes, which would break the quoted search.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PushToken, HitVerdicts) {
  using mail::outbox::IdentifyFacts;
  using mail::outbox::judge_hits;
  // A single hit that differs from the row's own copy, UID 5, is the new copy.
  EXPECT_EQ(judge_hits(IdentifyFacts{{7}, "token", 5, 9, 9}).candidate, 7u);
  EXPECT_FALSE(judge_hits(IdentifyFacts{{}, "token", 5, 9, 9}).candidate.has_value());
  // With two hits nothing tells which one to bind, so none is chosen and the warning gives the
  // number of hits and the search that found them.
  auto two = judge_hits(IdentifyFacts{{7, 8}, "token", std::nullopt, 9, 9});
  EXPECT_FALSE(two.candidate.has_value());
  EXPECT_EQ(two.warning, "[imap-draft] push_token_unidentified hits=2 path=token");
  // The hit is the copy the row already has: nothing new was found.
  EXPECT_FALSE(judge_hits(IdentifyFacts{{5}, "token", 5, 9, 9}).candidate.has_value());
  // ... unless the UIDVALIDITY changed, when UID 5 is another message.
  EXPECT_EQ(judge_hits(IdentifyFacts{{5}, "token", 5, 8, 9}).candidate, 5u);
}

}  // namespace
}  // namespace brimlet::test
