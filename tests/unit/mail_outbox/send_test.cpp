// Sending one Outbox row: the claim decides who sends, an accepted message is recorded into the Sent folder with
// its copy queued for the server, and every failure is stored under the key that decides whether it is re-sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/oauth_tokens.h"
#include "mail/outbox/gmail_record.h"
#include "mail/outbox/send.h"
#include "mail/outbox/settle.h"
#include "outbox_fixture.h"
#include "rt/clock.h"
#include "rt/task.h"

#include <fstream>

namespace brimlet::test {
namespace {

using mail::outbox::ClaimGuard;
using mail::outbox::process_send_guarded_outcome_with;

// Each test puts a row in the database, sends it through the helper below and reads the result
// back from three places: the returned outcome, the row with its folder links, and the fixture's
// transport, which keeps the deliveries and plays back queued failures. Nothing reaches a real
// server, so call counts on the transport show exactly how often a message would have gone out.
class SendTest : public OutboxTest {
 protected:
  // Blocks until the send coroutine has finished, so the caller can query the database straight
  // away. Without a guard the row's status alone decides the claim; the Gmail tests pass "gacc" in
  // place of the default account.
  mail::outbox::SendOutcome send(const std::string& id, mail::compose::ComposeRequest r,
                                 std::optional<ClaimGuard> guard = std::nullopt, const std::string& account = "acc") {
    return run(process_send_guarded_outcome_with(std::nullopt, pool, account, id, std::move(r), std::move(guard),
                                                 transport));
  }
};

TEST_F(SendTest, AcceptedSendIsRecordedOnceIntoSentWithItsCopyQueued) {
  add_outbox_row("m1", R"([{"email":"bob@x.test","name":null}])");
  auto first = send("m1", request_to({"bob@x.test"}));
  ASSERT_TRUE(first.ok()) << *first.error;
  EXPECT_EQ(status("m1"), "sent");
  EXPECT_EQ(folders_of("m1"), "sent");
  // The query joins two columns into one text: is_read 1 followed by the flags array gives
  // 1["Seen"].
  EXPECT_EQ(q("SELECT is_read || flags FROM message_bridge WHERE message_id = 'm1'"), "1[\"Seen\"]");
  const std::string header_id = q("SELECT message_id FROM messages WHERE id = 'm1'");
  EXPECT_TRUE(header_id.ends_with("@example.org")) << header_id;  // made from the account's address
  ASSERT_EQ(transport.deliveries().size(), 1u);
  // The row holds the id without angle brackets while the header on the wire has them, so they are
  // added for the search.
  EXPECT_NE(transport.deliveries()[0].bytes.find("<" + header_id + ">"), std::string::npos);

  // The Sent copy waits in the queue as the exact bytes delivered.
  auto payload = nlohmann::json::parse(q("SELECT payload FROM mail_pending_ops WHERE op_kind = 'append_sent'"));
  EXPECT_EQ(payload["local_message_id"], "m1");
  EXPECT_EQ(payload["mailbox_path"], "Sent");
  EXPECT_EQ(payload["rfc822_message_id"], header_id);
  // Opened in binary so that line endings are compared as they were written, byte for byte.
  std::ifstream blob(payload["blob_path"].get<std::string>(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(blob)), {});
  EXPECT_EQ(bytes, transport.deliveries()[0].bytes);

  // A second send of the same row loses the claim and changes nothing.
  auto second = send("m1", request_to({"bob@x.test"}));
  EXPECT_EQ(second.error, "error.mail.send_failed: already sending or sent: m1");
  // Losing the claim is reported to the caller but not stored: writing the error to the row would
  // spoil the "sent" state the first call left there.
  EXPECT_FALSE(second.persisted);
  EXPECT_EQ(transport.deliveries().size(), 1u);
  EXPECT_EQ(status("m1"), "sent");
}

// The claim is tested through the whole send: a claimed row goes out and ends ok, a refused one
// keeps the status it had.
TEST_F(SendTest, ClaimTakesOnlySendableRowsAndHonoursTheRetryGuard) {
  struct Case {
    std::string status;
    // Spliced into the INSERT as raw SQL, so it is either the bare word NULL or a text with its
    // own quotes.
    std::string gmail_draft;
    bool claimed;
  };
  // "synced" appears twice because the status alone does not settle it: such a row is sendable
  // only when it carries a Gmail draft id. "sending" and "sent" are refused, which keeps a message
  // from going out twice.
  const std::vector<Case> cases{{"queued", "NULL", true},   {"draft", "NULL", true},  {"send_failed", "NULL", true},
                                {"synced", "'gd'", true},   {"synced", "NULL", false}, {"sending", "NULL", false},
                                {"sent", "NULL", false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    add_outbox_row(id, R"([{"email":"bob@x.test"}])", c.status, ", gmail_draft_id", ", " + c.gmail_draft);
    auto out = send(id, request_to({"bob@x.test"}));
    EXPECT_EQ(out.ok(), c.claimed) << c.status << " " << c.gmail_draft;
    if (!c.claimed) {
      // A refused claim must not touch the row; a "sending" row, for example, still belongs to
      // whoever claimed it.
      EXPECT_EQ(status(id), c.status);
    }
  }
  // A retry whose guard no longer matches the row is refused like a second send.
  add_outbox_row("g1", R"([{"email":"bob@x.test"}])", "send_failed");
  // Gives the row a known error for the guards to compare with. Both guards below carry the same
  // timestamp and differ only in the error text, ": old" against ": x", so the text is what makes
  // the first one stale.
  exec(pool, "UPDATE messages SET send_error = 'error.network.smtp_connect_failed: x' WHERE id = 'g1'");
  auto stale = send("g1", request_to({"bob@x.test"}), ClaimGuard{"error.network.smtp_connect_failed: old",
                                                                   "2024-01-01T00:00:00+00:00"});
  EXPECT_EQ(stale.error, "error.mail.send_failed: already sending or sent: g1");
  // The refused retry left the row claimable, which the matching guard then relies on.
  EXPECT_EQ(status("g1"), "send_failed");
  auto fresh = send("g1", request_to({"bob@x.test"}), ClaimGuard{"error.network.smtp_connect_failed: x",
                                                                   "2024-01-01T00:00:00+00:00"});
  EXPECT_TRUE(fresh.ok());
}

// The stored key follows the failure class, not the key the transport's text arrives with. The
// Auth case shows it: the text begins with error.network.smtp_connect_failed, yet it is stored as
// error.mail.send_failed with only "535 bad password" kept.
TEST_F(SendTest, FailuresAreStoredUnderTheKeyOfTheirClass) {
  struct Case {
    SmtpSendError failure;
    std::string stored;
  };
  // For the Transport case the incoming key is cut off and "smtp " is put before the rest, so
  // "error.mail.send_failed: reset after DATA" becomes "error.mail.send_interrupted: smtp reset
  // after DATA". A break at that point leaves open whether the server took the message, hence a
  // key different from a plain refusal.
  const std::vector<Case> cases{
      {{"error.network.smtp_connect_failed: connection refused", SmtpFailure::Unreachable},
       "error.network.smtp_connect_failed: connection refused"},
      {{"error.mail.send_failed: reset after DATA", SmtpFailure::Transport},
       "error.mail.send_interrupted: smtp reset after DATA"},
      {{"error.network.smtp_connect_failed: 535 bad password", SmtpFailure::Auth},
       "error.mail.send_failed: 535 bad password"},
      {{"error.mail.send_failed: 552 too big", SmtpFailure::Protocol}, "error.mail.send_failed: 552 too big"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(n++);
    add_outbox_row(id, R"([{"email":"bob@x.test"}])");
    // One queued failure is used up by one SMTP call, so it must be pushed before the send it is
    // meant for.
    transport.smtp_failures.push_back(c.failure);
    auto out = send(id, request_to({"bob@x.test"}));
    EXPECT_EQ(out.error, c.stored);
    // Unlike a lost claim, a failed delivery is written to the row, and the text returned equals
    // the text stored.
    EXPECT_TRUE(out.persisted);
    EXPECT_EQ(status(id), "send_failed");
    EXPECT_EQ(send_error(id), c.stored);
    EXPECT_EQ(folders_of(id), "outbox");  // stays in the Outbox for a retry
  }
  // A password account refused with Auth is recorded at once: one attempt per row, no renewal.
  EXPECT_EQ(transport.smtp_calls(), cases.size());
}

// Two values must reach the wire unchanged: the Message-ID already in the row, here stored with
// its brackets and not wrapped in a second pair, and the From address picked in the request.
TEST_F(SendTest, StoredMessageIdIsKeptAndAChosenIdentityIsSentAsWritten) {
  add_outbox_row("m1", R"([{"email":"bob@x.test"}])", "queued", ", message_id", ", '<kept@here>'");
  // Setting values are JSON, so the name is a quoted JSON string inside the quoted SQL string.
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:acc', 'accountSenderName', "
             "'\"Setting Name\"', 'x')");
  auto r = request_to({"bob@x.test"});
  // The alias has no display name. The account's sender name must not be filled in for it, which
  // the last check proves by its absence from the bytes.
  r.from = mail::compose::AddrEntry{"alias@example.org", std::nullopt};
  ASSERT_TRUE(send("m1", r).ok());
  const auto bytes = transport.deliveries().at(0).bytes;
  EXPECT_NE(bytes.find("Message-ID: <kept@here>\r\n"), std::string::npos) << bytes.substr(0, 400);
  EXPECT_NE(bytes.find("From: <alias@example.org>\r\n"), std::string::npos) << bytes.substr(0, 400);
  EXPECT_EQ(bytes.find("Setting Name"), std::string::npos);
}

// Stands in for the token store: it hands out numbered tokens, so a test can tell from a
// delivery's secret which one was used, and it counts forced expiries. The pool it is given is not
// used.
class FakeTokens final : public auth::OAuthTokenSource {
 public:
  std::vector<std::string> handed;
  int expired = 0;
  std::optional<error::IpcError> refresh_failure;
  // The default is never reached by the number of tokens handed out, so hand-outs succeed until a
  // test lowers it.
  std::size_t fail_from = SIZE_MAX;  // hand-outs from this one on fail with refresh_failure
  asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(db::pool::PoolHandle, std::string,
                                                                                     std::string) override {
    // Compares the tokens already handed out, before this one is added. Without a refresh_failure
    // to return, the request succeeds whatever fail_from says.
    if (handed.size() >= fail_from && refresh_failure) co_return std::unexpected(*refresh_failure);
    // The size is read before the push, so the first token is "token-1".
    handed.push_back("token-" + std::to_string(handed.size() + 1));
    co_return handed.back();
  }
  asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(db::pool::PoolHandle, std::string,
                                                                                   std::string, std::string) override {
    // Only counts the call. The next hand-out is a new token anyway, as a real renewal would give.
    ++expired;
    co_return std::expected<void, error::IpcError>{};
  }
};

TEST_F(SendTest, OAuthRefusalIsRetriedOnceWithARenewedToken) {
  auto tokens = std::make_shared<FakeTokens>();
  // The source is installed for the whole process, while the test keeps its own pointer to read
  // the counters and to change the failure settings later.
  auth::install_token_source(tokens);
  // The renewal applies to OAuth accounts; a password account gets a single attempt, as the
  // failure test above shows.
  exec(pool, "UPDATE accounts SET auth_type = 'oauth2' WHERE id = 'acc'");
  const SmtpSendError refused{"error.network.smtp_connect_failed: 535 token expired", SmtpFailure::Auth};

  add_outbox_row("once", R"([{"email":"bob@x.test"}])");
  transport.smtp_failures.push_back(refused);
  ASSERT_TRUE(send("once", request_to({"bob@x.test"})).ok());
  // The first call is refused with token-1, the token is expired once, and the second call
  // delivers with token-2.
  EXPECT_EQ(transport.smtp_calls(), 2u);
  EXPECT_EQ(transport.deliveries().at(0).secret, "token-2");
  EXPECT_EQ(tokens->expired, 1);

  add_outbox_row("twice", R"([{"email":"bob@x.test"}])");
  // Two refusals, one for each attempt, so the renewed token is turned down as well.
  transport.smtp_failures.push_back(refused);
  transport.smtp_failures.push_back(refused);
  auto out = send("twice", request_to({"bob@x.test"}));
  EXPECT_EQ(out.error, "error.mail.send_failed: 535 token expired");  // recorded, not retried a third time
  // The counter runs on across rows: two calls for "once" and two for "twice".
  EXPECT_EQ(transport.smtp_calls(), 4u);

  // A renewal that fails for lack of a network turns the refusal into a connect failure (re-sent later).
  add_outbox_row("offline", R"([{"email":"bob@x.test"}])");
  tokens->refresh_failure = error::IpcError::network_with_detail("error.network.offline", "no route");
  // Lets the first attempt have its token and fails the renewal. With n tokens handed out so far,
  // the next request sees n, which is below n + 1, and succeeds; the one after sees n + 1 and
  // fails.
  tokens->fail_from = tokens->handed.size() + 1;
  transport.smtp_failures.push_back(refused);
  out = send("offline", request_to({"bob@x.test"}));
  // The renewal's error comes first and decides the key, and the server's refusal is kept in
  // brackets so that neither cause is lost.
  EXPECT_EQ(out.error, "error.network.smtp_connect_failed: oauth_token [NETWORK] error.network.offline no route "
                       "(smtp auth rejected: error.network.smtp_connect_failed: 535 token expired)");
  // Removes the process-wide source again so that later tests do not get this one.
  auth::install_token_source(nullptr);
}

TEST_F(SendTest, GmailRoadRecordsTheRemoteIdOrStoresTheGmailKey) {
  add_folder("goutbox", "gacc", "__local__:outbox", "outbox");
  // Inserts the row without a from_addr, so a sender found there after the send must have been
  // written by the record.
  auto add_gmail_row = [&](const std::string& id) {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, to_addr, sync_status, created_at, updated_at) VALUES "
               "('" + id + "', 'gacc', '" + id + "', '[]', 'queued', 'x', 'x')");
    exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + id + "', 'goutbox')");
  };
  add_gmail_row("g1");
  ASSERT_TRUE(send("g1", request_to({"bob@x.test"}), std::nullopt, "gacc").ok());
  // The id returned by the transport and the account's own address are stored together with the
  // status.
  EXPECT_EQ(q("SELECT sync_status || ' ' || remote_id || ' ' || from_addr FROM messages WHERE id = 'g1'"),
            R"(sent gm-1 [{"email":"g@example.org","name":"G"}])");
  // The link to the local Outbox is removed and no other is added in its place.
  EXPECT_EQ(folders_of("g1"), "");

  struct Case {
    GmailSendError::Kind kind;
    std::string stored;
  };
  // The kind decides the key: a failed connect gets a network key, a broken transfer counts as
  // interrupted because its outcome is open, and an answer from the service is a plain Gmail
  // failure. Connect, http and service_disabled also keep their kind in the text.
  const std::vector<Case> cases{
      {GmailSendError::Kind::connect, "error.network.gmail_connect_failed: connect: refused"},
      {GmailSendError::Kind::transport, "error.mail.send_interrupted: gmail transport: refused"},
      {GmailSendError::Kind::http, "error.gmail.send_failed: http: refused"},
      {GmailSendError::Kind::service_disabled, "error.gmail.send_failed: service_disabled: refused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "gf" + std::to_string(n++);
    add_gmail_row(id);
    transport.gmail_failure = GmailSendError{c.kind, "refused"};
    auto out = send(id, request_to({"bob@x.test"}), std::nullopt, "gacc");
    EXPECT_EQ(out.error, c.stored);
    EXPECT_EQ(send_error(id), c.stored);
  }
  // An individual send is refused on a Gmail account before anything goes out.
  add_gmail_row("gi");
  // Taken here because the sends above have already raised the counter; only the difference
  // matters.
  const auto calls = transport.gmail_calls();
  auto r = request_to({"bob@x.test"});
  r.individual_send = true;
  EXPECT_EQ(send("gi", r, std::nullopt, "gacc").error, "error.mail.individual_send_unsupported: gmail");
  EXPECT_EQ(transport.gmail_calls(), calls);
}

// The same Gmail message can be in the database twice: as our sending row, and as a row that
// arrived under its remote id before the record was made. Recording must merge the two into our
// row, whose id stays valid.
TEST_F(SendTest, GmailRecordTakesOverTheIdentityOfAHistoryRow) {
  add_folder("glabel", "gacc", "Label_1", "");
  add_folder("goutbox", "gacc", "__local__:outbox", "outbox");
  exec(pool, "INSERT INTO messages (id, account_id, thread_id, message_id, sync_status, created_at, updated_at) "
             "VALUES ('out', 'gacc', 'out', 'mine@x', 'sending', 'x', 'x'), "
             "('hist', 'gacc', 'thread-h', NULL, 'synced', 'x', 'x')");
  // Gives the history row the remote id that the record is about to store, along with values that
  // can be recognised once taken over.
  exec(pool, "UPDATE messages SET remote_id = 'gm-9', is_read = 1, internal_date = '123' WHERE id = 'hist'");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('out', 'goutbox'), ('hist', 'glabel')");
  auto recorded = run(mail::outbox::try_record_sent_gmail(pool, "gacc", "out", "gm-9", "[]", "G"));
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_TRUE(*recorded);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'hist'"), 0);
  // The thread, read state and internal date come from the history row; only the Message-ID stays
  // our own.
  EXPECT_EQ(q("SELECT sync_status || ' ' || remote_id || ' ' || thread_id || ' ' || message_id || ' ' || is_read || "
              "' ' || internal_date FROM messages WHERE id = 'out'"),
            "sent gm-9 thread-h mine@x 1 123");  // a history row without Message-ID leaves ours
  // The folder links are taken over too: the history row's label replaces the link to the Outbox.
  EXPECT_EQ(folders_of("out"), "glabel");
  // Already recorded: nothing to do.
  auto again = run(mail::outbox::try_record_sent_gmail(pool, "gacc", "out", "gm-9", "[]", "G"));
  ASSERT_TRUE(again);
  // A value of false, not an error: the call succeeded but found no row left to record.
  EXPECT_FALSE(*again);
}

// The server has accepted the message, so the row must not become sendable again just because the
// database refuses the record. It stays "sending", which the claim turns down, until a later
// attempt succeeds.
TEST_F(SendTest, AFailedRecordLeavesTheRowSendingUntilTheFinalizerRecordsIt) {
  add_outbox_row("m1", R"([{"email":"bob@x.test"}])", "sending");
  // The record cannot be written while this trigger stands (as with a locked database).
  exec(pool, "CREATE TRIGGER block_sent BEFORE UPDATE OF sync_status ON messages WHEN NEW.sync_status = 'sent' "
             "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  // Time moves only through advance(), so the waits between attempts are tested without real
  // sleeping.
  rt::ManualClock clock;
  rt::Runtime runtime{1};
  // Runs on the runtime's own thread, which leaves the test thread free to move the clock.
  auto done = rt::spawn(runtime.executor(),
                        mail::outbox::retry_sent_record(pool, "acc", "m1", mail::outbox::AcceptedSmtp{"id@x", std::nullopt},
                                                        request_to({"bob@x.test"}), std::nullopt, clock));
  // The timer must exist before the clock moves; otherwise the advance would pass unnoticed and
  // the coroutine would start its full wait afterwards.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(std::chrono::seconds(1));  // attempt #1 fails
  // A new timer appears only after attempt #1 has failed, so this also makes the status check
  // below free of a race.
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(status("m1"), "sending");
  // Dropped before the second attempt is due, so that one can write the record.
  exec(pool, "DROP TRIGGER block_sent");
  // The clock now stands at 1 + 4 = 5 s, while the second timer, set at 1 s for 5 s, is due at 6
  // s.
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(status("m1"), "sending");  // the second attempt comes 5 s after the first failure
  clock.advance(std::chrono::seconds(1));
  // Waits for the coroutine itself: firing the timer does not mean that the record has been
  // written yet.
  auto joined = rt::block_on(runtime.executor(), done.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(status("m1"), "sent");
  EXPECT_EQ(folders_of("m1"), "sent");
}

}  // namespace
}  // namespace brimlet::test
