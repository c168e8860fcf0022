// The Gmail operations of a server search against a scripted mailbox: the listing's query as sent and its first
// page only, and the hits read and saved one by one, where one message never ends the run.
#include <gtest/gtest.h>

#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/search_ops.h"
#include "unit/mail/mail_fixture.h"
#include "unit/sync_gmail/scripted_gmail.h"

namespace brimlet::sync::gmail_provider {
namespace {

using test::gmail_script::days_ago_ms;
using test::gmail_script::ScriptedGmail;

// The parameter names of a URL's query, in the order sent.
std::vector<std::string> query_names(const std::string& url) {
  // Keeps the order sent, which the scripted server's sorted map loses. Names are not decoded, and
  // a URL without '?' gives an empty list.
  std::vector<std::string> names;
  auto mark = url.find('?');
  if (mark == std::string::npos) return names;
  std::string_view rest = std::string_view(url).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    names.emplace_back(pair.substr(0, pair.find('=')));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return names;
}

// Fixture joining a real store to the scripted mailbox. Each call builds its client by hand on the
// bearer "tok", which the server accepts by default.
class GmailSearchOps : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    // The token access is left empty because the operations under test get a ready client. The
    // provider serves the saving side only.
    provider.emplace(pool, std::nullopt, gmail::auth_retry::TokenAccess{});
  }
  std::expected<std::vector<std::string>, SyncError> search(std::vector<std::string> labels) {
    gmail::GmailClient client("tok", server.connection());
    return brimlet::test::run(search_message_ids(client, "from:ann", std::move(labels), 25));
  }
  std::expected<std::uint64_t, SyncError> fetch(std::vector<std::string> ids) {
    gmail::GmailClient client("tok", server.connection());
    // All fetches of a test share `token`, so once it is cancelled every later one is stopped too.
    return brimlet::test::run(fetch_and_save_messages(client, *provider, "gacc", std::move(ids), token));
  }

  ScriptedGmail server;
  std::optional<GmailApiSyncProvider> provider;
  rt::CancellationToken token;
};

TEST_F(GmailSearchOps, ALabelNarrowsTheQueryOnlyWhenItIsTheOnlyOne) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> sent;
  };
  // Expected both without labels and with two. Gmail takes several labelIds as all required, so
  // sending both would find only mail carrying the two at once.
  const std::vector<std::string> three{"maxResults", "includeSpamTrash", "q"};
  const std::vector<Case> cases{
      {{}, three},
      {{"INBOX"}, {"maxResults", "includeSpamTrash", "q", "labelIds"}},
      {{"INBOX", "Label_1"}, three},
  };
  for (const auto& c : cases) {
    auto ids = search(c.labels);
    ASSERT_TRUE(ids) << ids.error().text();
    EXPECT_EQ(query_names(server.last_url), c.sent) << server.last_url;
  }
  // `last_url` is still that of the last case, the one with two labels.
  EXPECT_NE(server.last_url.find("maxResults=25&includeSpamTrash=true&q=from"), std::string::npos) << server.last_url;
  EXPECT_EQ(search({"Label_1"}).has_value(), true);
  EXPECT_NE(server.last_url.find("&labelIds=Label_1"), std::string::npos) << server.last_url;
}

TEST_F(GmailSearchOps, OnlyTheFirstPageIsReadInTheServersOrder) {
  // Each message is a second older than the one before, so s0 is the newest and the server lists
  // s0 to s4.
  for (int i = 0; i < 5; ++i) server.put("s" + std::to_string(i), {"INBOX"}, days_ago_ms(1) - i * 1000);
  // The reply holds s0 and s1 and a token for the next page. The single "list" entry shows that
  // the token was not followed.
  server.list_page = 2;
  auto ids = search({});
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(server.count_asked("list"), 1u);
  // The listing now comes without a `messages` key, which has to read as a success with no hits.
  server.messages.clear();
  auto none = search({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GmailSearchOps, OneMessageNeverEndsTheRun) {
  // ok, missing, held for a queued change, refused by the store, ok.
  for (const char* id : {"a1", "h3", "f4", "a5"}) server.put(id, {"INBOX"}, days_ago_ms(3));
  // The queued change names h3, so the server's copy of it must not be saved yet. The id gone2 was
  // never put and answers 404.
  brimlet::test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', "
                            "'ginbox', 'gmail_modify', '{\"items\":[{\"remote_id\":\"h3\"}]}')");
  // The trigger makes the store itself refuse f4. ABORT undoes just the failing statement, so the
  // save of a5 after it can still work.
  brimlet::test::exec(pool, "CREATE TRIGGER refuse_f4 BEFORE INSERT ON messages WHEN NEW.remote_id = 'f4' BEGIN "
                            "SELECT RAISE(ABORT, 'scripted refusal'); END");
  auto applied = fetch({"a1", "gone2", "h3", "f4", "a5"});
  ASSERT_TRUE(applied) << applied.error().text();
  // Counts the messages saved, a1 and a5, not those attempted.
  EXPECT_EQ(*applied, 2u);
  EXPECT_EQ(q("SELECT group_concat(remote_id, ' ') FROM (SELECT remote_id FROM messages WHERE account_id = 'gacc' "
              "ORDER BY remote_id)"),
            "a1 a5");
  // Only the held message is noted for later; gone2 and f4 leave no entry.
  EXPECT_EQ(brimlet::test::run(load_pending_failures_strict(pool, "gacc")), (Ledger{{"h3", 0}}));
}

TEST_F(GmailSearchOps, ARefusedTokenEndsTheRunSoTheCallerCanRenewIt) {
  for (const char* id : {"a1", "a2"}) server.put(id, {"INBOX"}, days_ago_ms(3));
  // A refused bearer would fail every later read as well, so unlike a 404 it ends the run, and a3
  // is not requested.
  server.scripted["meta:a2"] = {401};
  auto refused = fetch({"a1", "a2", "a3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncError::Kind::Auth);
  EXPECT_EQ(server.count_asked("meta:a3"), 0u);
}

TEST_F(GmailSearchOps, ACancellationBetweenMessagesReturnsTheCountSoFar) {
  for (const char* id : {"a1", "a2"}) server.put(id, {"INBOX"}, days_ago_ms(3));
  // The fallback of 99 keeps an error from passing as the expected 0.
  EXPECT_EQ(fetch({}).value_or(99), 0u);
  token.cancel();
  // Cancelled before the first message, the run returns success with 0 and no error, and nothing
  // has been read.
  auto stopped = fetch({"a1", "a2"});
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, 0u);
  EXPECT_EQ(server.count_asked("meta:"), 0u);
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
