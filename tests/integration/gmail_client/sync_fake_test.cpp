// Whole Gmail account passes over the program's HTTP client against the fake's Gmail routes: a first window of
// 1,234 messages, a history pass of adds, deletions and relabels, an expired cursor, refused tokens and a server
// that keeps failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "sync/gmail_provider/pass.h"
#include "sync/gmail_provider/sync_state.h"
#include "unit/mail/mail_fixture.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::gmail_provider {
namespace {

using brimlet::testing::FakeZeph;

// Runs whole passes of sync_account: they read a seeded fake mailbox over HTTP and write to the
// SQL store, and the tests compare the stored rows, the saved gmailHistoryId cursor and the fake's
// own state. mailbox() must come before pass(), since it seeds the server and fetches the token
// that the hooks hand out. A first successful pass lists the messages and leaves a cursor, from
// which later ones ask for the history. The failure tests note the cursor, script an answer, check
// that the failed pass left the cursor alone, and then let an ordinary pass catch up.
constexpr const char* kEmail = "g@example.org";  // the fixture's Gmail account
constexpr const char* kHistoryPath = "/google/gmail/v1/users/me/history";

// The store, the token hooks and their records belong to one test, while the fake is shared by the
// suite and reset in SetUp.
class GmailSyncFake : public brimlet::test::MailStoreTest {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeZeph();
    ::setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
    ::setenv("BRIMLET_GMAIL_API_URL", fake_->gmail_base().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    MailStoreTest::SetUp();
    // The base SetUp has to run first because it provides the pool. The account's folders are
    // removed so that the folders the tests find afterwards come from the pass.
    brimlet::test::exec(pool, "DELETE FROM folders WHERE account_id = 'gacc'");
    fake().reset();
    // Tokens queued in "handed" go out first, one per call, and after them the good one. "good" is
    // read when the hook runs, not when it is made, so mailbox() can set it later.
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      if (!handed.empty()) {
        auto next = handed.front();
        handed.pop_front();
        co_return next;
      }
      co_return good;
    };
    // A renewal is only recorded here. The token handed out next depends on what is left in the
    // queue, which lets a test choose whether the renewal helps.
    tokens.force_expire = [this](std::string, std::string refused) -> asio::awaitable<auth::oauth2::Result<void>> {
      expired.push_back(refused);
      co_return auth::oauth2::Result<void>{};
    };
  }

  void mailbox(int count) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
      nlohmann::json labels = nlohmann::json::array({"INBOX"});
      // The order of these two lines matters, because a multiple of 7 replaces the list instead of
      // adding to it. So m1 is read in the inbox, m3 unread in the inbox, and m0, m7 and m21 are
      // unread under Label_1 and not in the inbox.
      if (i % 3 == 0) labels.push_back("UNREAD");
      if (i % 7 == 0) labels = nlohmann::json::array({"Label_1", "UNREAD"});
      messages.push_back({{"id", "m" + std::to_string(i)},
                          {"labelIds", labels},
                          {"internalDate", now_ms - (i % 70) * 86'400'000LL - i * 1000LL}});
    }
    // In parts: the fake's control bodies are bounded.
    for (std::size_t at = 0; at == 0 || at < messages.size(); at += 200) {
      nlohmann::json part = nlohmann::json::array();
      for (std::size_t i = at; i < std::min(messages.size(), at + 200); ++i) part.push_back(messages[i]);
      fake().set_gmail_mailbox({{"email", kEmail},
                                {"messages", part},
                                {"history_id", 5000},
                                {"append", at > 0},
                                {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    }
    good = fake().gmail_token(kEmail);
  }

  std::expected<GmailSyncStatus, provider::SyncError> pass() {
    // A new provider for every pass, so what one pass leaves for the next must be in the store.
    // The cancel token is the fixture's own.
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, std::nullopt, tokens).with_cancel_token(token);
    return rt::testing::run_on(runtime.executor(), sync_account(provider, "gacc"));
  }

  // The fake's own counts of a label: (messages, unread).
  std::pair<long long, long long> fake_counts(const std::string& label) {
    long long total = 0, unread = 0;
    // The state needs a name: items() refers to the JSON it walks, and a temporary there would be
    // gone before the loop's first turn.
    const nlohmann::json state = fake().gmail_state(kEmail);
    for (const auto& entry : state.at("messages").items()) {
      const auto& labels = entry.value().at("labelIds");
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
      ++total;
      if (std::find(labels.begin(), labels.end(), "UNREAD") != labels.end()) ++unread;
    }
    return {total, unread};
  }
  std::pair<long long, long long> local_counts(const std::string& path) {
    // Reads the totals kept in the folder row instead of counting messages, so comparing them with
    // fake_counts() checks that the pass maintains these columns.
    return {count("SELECT total FROM folders WHERE account_id = 'gacc' AND full_path = '" + path + "'"),
            count("SELECT unread FROM folders WHERE account_id = 'gacc' AND full_path = '" + path + "'")};
  }
  std::size_t history_requests() {
    std::size_t n = 0;
    for (const auto& r : fake().journal())
      if (r.path == kHistoryPath) ++n;
    return n;
  }
  std::string cursor() {
    // Gives the empty string both when the read fails and when no cursor is stored yet. Comparing
    // with a concrete number therefore catches either case.
    auto value = rt::testing::run_on(runtime.executor(), read_text_value(pool, "gacc", "gmailHistoryId"));
    return value && *value ? **value : "";
  }

  static FakeZeph& fake() { return *fake_; }
  static FakeZeph* fake_;
  rt::Runtime runtime{2};
  // The pass gets its tokens through these hooks alone, so a test can hand it a token the server
  // refuses without any account login behind it.
  gmail::auth_retry::TokenAccess tokens;
  std::string good;
  std::deque<std::string> handed;
  std::vector<std::string> expired;
  rt::CancellationToken token;
};

FakeZeph* GmailSyncFake::fake_ = nullptr;

TEST_F(GmailSyncFake, FirstWindowThenAHistoryPassMatchTheServer) {
  mailbox(1234);
  auto first = pass();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->message, "gmail sync: 12 folders, 1234 messages");
  // The cursor equals the history id the mailbox was seeded with, so the next pass begins exactly
  // where this window ended.
  EXPECT_EQ(cursor(), "5000");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc'"), 1234);
  EXPECT_EQ(local_counts("INBOX"), fake_counts("INBOX"));
  EXPECT_EQ(local_counts("Label_1"), fake_counts("Label_1"));
  // These labels must not become folders of their own, while the all-mail folder and the outbox,
  // checked next, must each exist once.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = 'gacc' AND full_path IN ('CHAT', 'UNREAD', "
                  "'STARRED', 'CATEGORY_PERSONAL')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = 'gacc' AND folder_type = 'all_mail' AND "
                  "full_path = '____ALL_MAIL____'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = 'gacc' AND folder_type = 'outbox'"), 1);

  nlohmann::json added = nlohmann::json::array();
  for (int i = 0; i < 20; ++i)
    added.push_back({{"id", "new" + std::to_string(i)}, {"labelIds", {"INBOX", "UNREAD"}},
                     {"internalDate", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()}});
  nlohmann::json deleted = nlohmann::json::array();
  // m1 to m10 are deleted and m100 to m114 relabelled, so no message is touched twice and the
  // expected counts are plain sums.
  for (int i = 1; i <= 10; ++i) deleted.push_back("m" + std::to_string(i));
  nlohmann::json relabelled = nlohmann::json::object();
  for (int i = 100; i < 115; ++i) relabelled["m" + std::to_string(i)] = {"INBOX", "STARRED"};
  const auto changed = fake().gmail_change({{"email", kEmail}, {"add", added}, {"delete", deleted},
                                            {"relabel", relabelled}});
  auto second = pass();
  ASSERT_TRUE(second) << second.error().text();
  // 20 added, 10 deleted and 15 relabelled messages make 45. The store grows by the additions less
  // the deletions: 1234 + 20 - 10 = 1244.
  EXPECT_EQ(second->messages_synced, 45);
  EXPECT_EQ(cursor(), std::to_string(changed.at("history_id").get<long long>()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc'"), 1244);
  EXPECT_EQ(local_counts("INBOX"), fake_counts("INBOX"));
  // The STARRED label shows up as the flag on the message row, since there is no folder for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm100' AND "
                  "is_flagged = 1"),
            1);

  // Added and deleted between two passes: never stored.
  fake().gmail_change({{"email", kEmail}, {"add", {{{"id", "brief"}, {"labelIds", {"INBOX"}}}}}});
  // A separate change, so that the history holds the addition and the deletion as two steps and
  // the pass meets an addition whose message can no longer be fetched.
  fake().gmail_change({{"email", kEmail}, {"delete", {"brief"}}});
  auto third = pass();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'brief'"), 0);
}

TEST_F(GmailSyncFake, AnExpiredCursorIsOne404AndAReconcile) {
  mailbox(30);
  ASSERT_TRUE(pass());
  fake().gmail_change({{"email", kEmail}, {"delete", {"m3"}}});
  fake().gmail_history({{"email", kEmail}, {"expire", true}});
  // Cleared after the first pass, so the single history request counted below belongs to the pass
  // with the expired cursor.
  fake().clear_journal();
  auto status = pass();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(history_requests(), 1u);
  // The reconcile goes through what the server still has, 30 - 1 = 29 messages. m3 has to vanish
  // by comparison with that listing, as its deletion can no longer be read from the history.
  EXPECT_EQ(status->messages_synced, 29);
  // The new cursor is the server's current history id, so the pass after this one can use the
  // history again.
  EXPECT_EQ(cursor(), std::to_string(fake().gmail_state(kEmail).at("history_id").get<long long>()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm3'"), 0);
}

TEST_F(GmailSyncFake, RefusedTokensAndAFailingServer) {
  mailbox(5);
  // One refusal: one renewal, then the pass.
  handed = {"ya29.unknown"};
  auto renewed = pass();
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(expired, (std::vector<std::string>{"ya29.unknown"}));
  // Two: an authentication failure after one renewal.
  expired.clear();
  handed = {"ya29.unknown", "ya29.unknown-too"};
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, provider::SyncErrorKind::Auth);
  // The second refusal ends the pass without a second renewal, so a login that has really gone
  // cannot keep a pass renewing for ever.
  EXPECT_EQ(expired.size(), 1u);
  // Three 503 on the history: the pass fails and the cursor stays; the next one completes.
  const std::string before = cursor();
  // This change gives the history something to report. Without it the cursor would have no reason
  // to move, and the comparison after the recovery would prove nothing.
  fake().gmail_change({{"email", kEmail}, {"delete", {"m0"}}});
  // Three answers are just enough to fail one pass. They are used up by it, so the next pass
  // reaches the normal route without clearing the scripts.
  fake().script(kHistoryPath, {{.status = 503}, {.status = 503}, {.status = 503}});
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(cursor(), before);
  auto recovered = pass();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_NE(cursor(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm0'"), 0);
}

// The first window's listing of ids, then a history pass, against a server whose pages never end: the same token
// again, or a new one on every page. Each pass fails promptly, commits no cursor and stores nothing of it; the next
// pass against the healed server completes.
TEST_F(GmailSyncFake, AListingThatNeverEndsFailsThePassPromptly) {
  // No pass runs here on purpose. With no cursor stored, the first listing in the table is the one
  // the pass asks for; the healed pass at the end of that round stores a cursor, and only then is
  // the history asked. The order of the table therefore matters.
  mailbox(3);
  struct Listing {
    const char* name;
    const char* path;
    const char* page;  // around "{token}"
  };
  const Listing listings[] = {
      {"messages", "/google/gmail/v1/users/me/messages",
       R"({"messages":[{"id":"m0","threadId":"m0"}],"nextPageToken":"{token}"})"},
      {"history", kHistoryPath, R"({"history":[],"historyId":"5000","nextPageToken":"{token}"})"},
  };
  // How long each failing pass took; held against healthy passes of the same run below.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> took;
  for (const auto& listing : listings) {
    for (const bool flood : {false, true}) {
      const std::string what = std::string(listing.name) + (flood ? ": a new token on every page" : ": the same token again");
      SCOPED_TRACE(what);
      const std::string before = cursor();
      const long long messages = count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc'");
      std::string page = listing.page;
      // The 7 is the length of "{token}". With "again" the token repeats from page to page; with
      // "p{n}" and the numbered flag the fake puts a new number into each page.
      page.replace(page.find("{token}"), 7, flood ? "p{n}" : "again");
      fake().script(brimlet::testing::FakeMatch{.method = "GET", .path = listing.path},
                    {{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = page,
                      .numbered = flood, .times = 0}});
      const auto began = std::chrono::steady_clock::now();
      auto failed = pass();
      took.emplace_back(what, std::chrono::steady_clock::now() - began);
      ASSERT_FALSE(failed);
      // The two endings are caught by different checks: a repeated token is recognised as such,
      // while tokens that keep changing can only be stopped by a limit on how much is read.
      EXPECT_NE(failed.error().text().find(flood ? "more than" : "page token repeated"), std::string::npos)
          << failed.error().text();
      EXPECT_EQ(cursor(), before);
      EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc'"), messages);
      // The endless page stays in force until it is cleared here; otherwise the healed pass would
      // run into it too.
      fake().clear_scripts();
    }
    auto healed = pass();
    ASSERT_TRUE(healed) << healed.error().text();
    // Three is the number of messages seeded, so the failed passes neither lost one nor left a
    // duplicate of the m0 that their pages kept naming.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc'"), 3);
  }
  // Promptly: within 5 s, or on a machine so busy that a healthy pass takes more than 10 ms, within 500 healthy
  // passes (the median of three, in this run): a thousand pages cost the program up to some 300 of them.
  std::vector<std::chrono::steady_clock::duration> healthy;
  for (int turn = 0; turn < 3; ++turn) {
    const auto began = std::chrono::steady_clock::now();
    auto again = pass();
    ASSERT_TRUE(again) << again.error().text();
    healthy.push_back(std::chrono::steady_clock::now() - began);
  }
  std::sort(healthy.begin(), healthy.end());
  // After sorting, index 1 of three is the median, so one slow turn does not move the limit. A
  // healthy pass of 10 ms gives 500 x 10 ms = 5 s, the fixed minimum; one of 40 ms gives 20 s.
  const auto limit = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), 500 * healthy[1]);
  for (const auto& [what, duration] : took)
    EXPECT_LT(duration, limit) << what << ": "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()
                               << " ms, a healthy pass "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(healthy[1]).count() << " ms";
}


// A history pass against answers that cannot be taken: each fails the pass without a library's text, commits no
// cursor and keeps the stored messages; the next pass against the healed server completes.
TEST_F(GmailSyncFake, AHistoryAnswerThatCannotBeTakenFailsThePassAndKeepsTheCursor) {
  mailbox(3);
  // This pass stores a cursor, without which the passes below would list the messages and never
  // meet the scripted history answer.
  ASSERT_TRUE(pass());
  const std::string valid = R"({"history":[],"historyId":"5000"})";
  using brimlet::testing::FakeAnswer;
  // The common base of the answers: status 200 and a JSON content type, so that neither gives the
  // pass a reason to stop and the body has to be judged itself.
  const FakeAnswer json{.status = 200, .headers = {{"Content-Type", "application/json"}}, .times = 0};
  struct Hostile {
    const char* name;
    FakeAnswer answer;
  };
  std::vector<Hostile> hostile;
  FakeAnswer huge = json;
  huge.body = R"({"history":[")";
  // 100 << 20 is 104,857,600 bytes. The test supplies just the head and the tail of the body and
  // names the size, so it does not build the text itself.
  huge.body_size = 100u << 20;
  huge.body_tail = R"("]})";
  hostile.push_back({"a 100 MB body", huge});
  FakeAnswer deep = json;
  // The brackets are balanced, so the text is well-formed JSON and it is the depth that must be
  // dealt with. A parser or destructor that recursed per level could exhaust the stack here.
  deep.body = R"({"history":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  hostile.push_back({"JSON nested 10,000 deep", deep});
  FakeAnswer text = json;
  text.body = R"({"history":"x","historyId":"5000"})";
  hostile.push_back({"the records as a text", text});
  FakeAnswer types = json;
  types.body = R"({"history":[1,null,{"messagesAdded":"x"}],"historyId":"5000"})";
  hostile.push_back({"records of the wrong types", types});
  FakeAnswer html = json;
  html.body = "<html>busy</html>";
  hostile.push_back({"not JSON", html});
  FakeAnswer cut = json;
  cut.body = valid;
  // The valid answer is 33 bytes long, so it ends after 33 / 2 = 16 of them, inside the name of
  // the second member. Whatever has arrived by then must not be taken for an answer without
  // records.
  cut.truncate_after = valid.size() / 2;
  hostile.push_back({"a body cut short", cut});
  for (const auto& [name, answer] : hostile) {
    SCOPED_TRACE(name);
    const std::string before = cursor();
    // A deletion waits on the server while the bad answer is served. m1 must still be stored after
    // the failed pass and gone after the healed one, which shows that the failure did not step
    // over the change.
    fake().gmail_change({{"email", kEmail}, {"delete", {"m1"}}});
    fake().script(brimlet::testing::FakeMatch{.method = "GET", .path = kHistoryPath}, {answer});
    auto failed = pass();
    ASSERT_FALSE(failed);
    // The JSON library begins its exception texts with this name, so finding it would mean that
    // such a text had been passed on as the error.
    EXPECT_EQ(failed.error().text().find("json.exception"), std::string::npos) << failed.error().text();
    EXPECT_EQ(cursor(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm1'"), 1);
    fake().clear_scripts();
    auto healed = pass();
    ASSERT_TRUE(healed) << healed.error().text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND remote_id = 'm1'"), 0);
    // Puts m1 back on the server and, by a further pass, in the store, because the next case
    // starts by deleting it again.
    fake().gmail_change({{"email", kEmail}, {"add", {{{"id", "m1"}, {"labelIds", {"INBOX"}}}}}});
    ASSERT_TRUE(pass());
  }
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
