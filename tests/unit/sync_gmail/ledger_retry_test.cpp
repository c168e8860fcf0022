// A retry run over the ledger against scripted Gmail answers: saved, gone, failing, dead, held and left-out ids,
// and a refused token that ends the run with what was learnt so far kept.
#include <gtest/gtest.h>

#include <map>

#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/ledger_retry.h"
#include "unit/mail/mail_fixture.h"

namespace brimlet::sync::gmail_provider {
namespace {

using platform::http::Request;
using platform::http::Response;

// Calls the retry directly, with no pass around it. The client's transport is a lambda answering
// from statuses, so a test stores a ledger, scripts the failing ids, runs the retry and reads the
// ledger back.
class LedgerRetry : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    provider.emplace(pool, std::nullopt, gmail::auth_retry::TokenAccess{});
    *provider = std::move(*provider).with_cancel_token(rt::CancellationToken{});
    auto connection = std::make_shared<gmail::GmailConnection>();
    connection->base = "https://gmail.test/gmail/v1/users/me";
    connection->send = [this](Request request) -> asio::awaitable<
                                                   std::expected<Response, platform::http::TransportError>> {
      // Ten is the length of "/messages/", so start is the first character of the id. For
      // ".../messages/bad?x" the id is "bad"; without a '?' the count is huge and substr takes the
      // rest.
      const auto start = request.url.find("/messages/") + 10;
      const std::string id = request.url.substr(start, request.url.find('?') - start);
      asked.push_back(id);
      // An id without an entry gets 200. Entries are not used up, so a status holds for every
      // request of its id.
      const int status = statuses.contains(id) ? statuses[id] : 200;
      co_return Response::canned(status, {},
                                 R"({"id":")" + id + R"(","threadId":"t","labelIds":["INBOX"],"payload":{"headers":[]}})");
    };
    client.emplace(gmail::GmailClient("tok", connection));
  }
  std::expected<void, provider::SyncError> retry(std::set<std::string> leave_out = {}) {
    return brimlet::test::run(retry_pending_failures(*provider, *client, "gacc", std::move(leave_out), labels));
  }
  // The ASSERT returns from this helper only; after a failed save the test body still goes on.
  void set_ledger(const Ledger& ledger) { ASSERT_TRUE(brimlet::test::run(save_pending_failures(pool, "gacc", ledger))); }
  Ledger ledger() { return *brimlet::test::run(load_pending_failures_strict(pool, "gacc")); }

  std::optional<GmailApiSyncProvider> provider;
  std::optional<gmail::GmailClient> client;
  std::map<std::string, int> statuses;
  std::vector<std::string> asked;
  const LabelMap labels{{"____ALL_MAIL____", "gall"}, {"INBOX", "ginbox"}};
};

TEST_F(LedgerRetry, EachOutcomeMovesItsCount) {
  // A queued operation on "held" makes its save wait: the id is fetched, but no message row is
  // written and its count stays 0.
  brimlet::test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', "
                            "'ginbox', 'gmail_modify', '{\"items\":[{\"remote_id\":\"held\"}]}')");
  // 6 is past the exhausted count of 5 and not yet at a retry turn, so "dead" is skipped and goes
  // to 7. 25 is such a turn, so "due" is asked, saved and dropped.
  set_ledger({{"saved", 1}, {"gone", 2}, {"bad", 3}, {"dead", 6}, {"held", 0}, {"skip", 1}, {"due", 25}});
  statuses = {{"gone", 404}, {"bad", 400}};
  ASSERT_TRUE(retry({"skip"}));
  // Requests follow the ledger's id order. "dead" and the left-out "skip" are never asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"bad", "due", "gone", "held", "saved"}));
  // "gone" leaves the ledger just as a saved id does, because a 404 settles it; the 400 moves
  // "bad" from 3 to 4.
  EXPECT_EQ(ledger(), (Ledger{{"bad", 4}, {"dead", 7}, {"held", 0}, {"skip", 1}}));
  EXPECT_EQ(q("SELECT group_concat(remote_id, ' ') FROM (SELECT remote_id FROM messages WHERE account_id = 'gacc' "
              "ORDER BY remote_id)"),
            "due saved");
}

TEST_F(LedgerRetry, ARefusedTokenEndsTheRunKeepingWhatWasLearnt) {
  set_ledger({{"a", 1}, {"b", 1}, {"c", 1}});
  statuses = {{"b", 401}};
  auto got = retry();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, provider::SyncErrorKind::Auth);
  // "c" is not asked after the refusal. "b" keeps its 1, since a refused token is not counted as a
  // failure of the message.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ledger(), (Ledger{{"b", 1}, {"c", 1}}));  // "a" resolved before the refusal
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
