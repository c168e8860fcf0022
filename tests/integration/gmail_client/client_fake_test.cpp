// The Gmail client as the program builds it (its HTTP client, BRIMLET_GMAIL_API_URL) against the fake's Gmail
// routes: the reads and what they send, an id that needs escaping, a token the server does not know, and the
// refusals and broken answers of a real server; the writes and what they change in the mailbox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "gmail/base64url.h"
#include "gmail/client.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::gmail {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using K = GmailError::Kind;
using Strings = std::vector<std::string>;

// Runs GmailClient coroutines against one FakeZeph shared by the suite and checks them from two
// sides: the value or GmailError that comes back, and what the fake recorded in its request
// journal or mailbox state. The fixture's constructor resets the fake and seeds a mailbox for
// reading before a test body starts. Tests that write first call seed_writer_mailbox() and take
// their client from writer(), so their changes land under a second address. Scripted answers take
// the place of the fake's normal ones, so the loops over cases clear scripts and journal between
// rounds.
constexpr const char* kEmail = "gina@example.com";
constexpr const char* kPath = "/google/gmail/v1/users/me";

// GoogleTest builds a new fixture object for each test, so the runtime, the token and the seeded
// mailbox are per test while the fake itself lives for the whole suite. A test may change the
// mailbox freely because the next constructor resets it.
class GmailFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake has to exist first, since the two environment variables take their values from it.
    // They must be set before a test builds a client; the last argument 1 makes setenv replace a
    // value the shell already had.
    fake_ = new FakeZeph();
    ::setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
    ::setenv("BRIMLET_GMAIL_API_URL", fake_->gmail_base().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  GmailFake() : runtime(2) {
    // The reset comes before the seeding, otherwise it would wipe the mailbox set below. It also
    // drops what an earlier test left behind.
    fake().reset();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json messages = nlohmann::json::array();
    // The messages lie 20 days apart, so m0 to m6 are 0, 20, 40, 60, 80, 100 and 120 days old. A
    // 90-day search therefore ends between m4 and m5, ten days from either, and the clock's
    // progress during the test cannot move a message across the limit.
    for (int i = 0; i < 7; ++i)
      messages.push_back({{"id", "m" + std::to_string(i)}, {"labelIds", {"INBOX", "UNREAD"}},
                          {"internalDate", now_ms - i * 20LL * 86400 * 1000}, {"subject", "s" + std::to_string(i)}});
    // The slash and the question mark in this id would change the request's path and query if they
    // were sent as they are. The explicit raw text gives the test exact bytes to compare after
    // decoding.
    messages.push_back({{"id", "a/b?c"}, {"labelIds", {"Label_1"}}, {"internalDate", now_ms}, {"raw", "Subject: odd\r\n\r\nodd id\r\n"}});
    // The history id is seeded as a number, while the profile test expects the text "4242" from
    // the client.
    fake().set_gmail_mailbox({{"email", kEmail}, {"messages", messages}, {"history_id", 4242},
                              {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    token = fake().gmail_token(kEmail);
  }

  static FakeZeph& fake() { return *fake_; }
  GmailClient client() { return GmailClient(token).with_account("acc-fake"); }
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Runs the coroutine on the fixture's runtime and hands back its result, so test bodies stay
    // ordinary functions and can use the ASSERT macros, which need a plain return.
    return rt::testing::run_on(runtime.executor(), std::move(task));
  }
  std::vector<brimlet::testing::FakeRequest> gmail_requests() {
    std::vector<brimlet::testing::FakeRequest> out;
    // Keeps the journal's order, which the tests rely on when they index the requests or take the
    // last one. Requests outside the Gmail user path, if there are some, do not disturb the
    // counts.
    for (auto& r : fake().journal())
      if (r.path.starts_with(kPath)) out.push_back(std::move(r));
    return out;
  }

  // The writes' own mailbox, next to the reads' one.
  static constexpr const char* kWriterEmail = "wanda@example.com";
  // Leaves four messages: m0, m1 and m2 unread in the inbox, and the one with the odd id. The
  // sending test below counts on this four to show that nothing was added.
  void seed_writer_mailbox() {
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < 3; ++i)
      messages.push_back({{"id", "m" + std::to_string(i)}, {"labelIds", {"INBOX", "UNREAD"}}});
    messages.push_back({{"id", "a/b?c"}, {"labelIds", {"INBOX"}}});
    fake().set_gmail_mailbox({{"email", kWriterEmail}, {"messages", messages}, {"history_id", 100},
                              {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
  }
  GmailClient writer() { return GmailClient(fake().gmail_token(kWriterEmail)).with_account("acc-writer"); }
  // Asks the fake again at every call, so an expectation placed after a write sees the mailbox as
  // that write left it. Its "messages" is an object keyed by message id.
  nlohmann::json writer_state() { return fake().gmail_state(kWriterEmail); }
  // Returns a copy, because the state it indexes is a temporary. An id that is not in the mailbox
  // gives a null value instead of an exception, which then fails the comparison with a label
  // array. The comparison is also sensitive to label order.
  nlohmann::json writer_labels_of(const std::string& id) { return writer_state()["messages"][id]["labelIds"]; }

  static FakeZeph* fake_;
  rt::Runtime runtime;
  std::string token;
};

// A pointer, so that the fake starts in SetUpTestSuite and not during static initialization,
// before main.
FakeZeph* GmailFake::fake_ = nullptr;

TEST_F(GmailFake, ReadsAsTheServerAnswersThem) {
  auto c = client();
  auto profile = run(c.get_profile());
  ASSERT_TRUE(profile) << profile.error().display();
  EXPECT_EQ(profile->email_address, kEmail);
  EXPECT_EQ(profile->history_id, "4242");

  // 90 days: m0..m4 and the odd one; pages of 4.
  auto first = run(c.list_messages(4, std::nullopt, std::string("newer_than:90d")));
  ASSERT_TRUE(first) << first.error().display();
  // Six messages match the search, five by age and the odd one dated now, so pages of four give 4
  // and then 2, and the second page carries no further token.
  EXPECT_EQ(first->messages.size(), 4u);
  ASSERT_TRUE(first->next_page_token);
  auto second = run(c.list_messages(4, first->next_page_token, std::string("newer_than:90d")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->messages.size(), 2u);
  EXPECT_FALSE(second->next_page_token);
  auto sent = gmail_requests();
  // Three requests so far: the profile at index 0, then the two pages. The queries are compared as
  // whole strings, so the order of the parameters and the escaped colon (%3A) are fixed by this
  // test too.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].query, "maxResults=4&includeSpamTrash=true&q=newer_than%3A90d");
  EXPECT_EQ(sent[2].query, "maxResults=4&includeSpamTrash=true&pageToken=4&q=newer_than%3A90d");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);

  auto meta = run(c.get_message_metadata("m1"));
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->label_ids, (std::vector<std::string>{"INBOX", "UNREAD"}));
  ASSERT_TRUE(meta->payload);
  ASSERT_EQ(meta->payload->headers.size(), 2u);

  // The id reaches the server as one segment; unescaped it would have asked for another path and query.
  auto odd = run(c.get_message_raw("a/b?c"));
  ASSERT_TRUE(odd) << odd.error().display();
  EXPECT_EQ(odd->id, "a/b?c");
  auto bytes = parse::decode_raw(odd->raw);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "Subject: odd\r\n\r\nodd id\r\n");
  EXPECT_EQ(gmail_requests().back().path, std::string(kPath) + "/messages/a%2Fb%3Fc");

  auto missing = run(c.get_message_metadata("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::not_found);
  // The error text names the full address asked for, built from the same base address the client
  // took from the environment.
  EXPECT_EQ(missing.error().message(), "404 not found: " + fake().gmail_base() + "/messages/nope");

  // The same deletion runs twice. The first removes the label seeded by the constructor, the
  // second finds it gone and must report not_found instead of passing as done.
  auto deleted = run(c.delete_status(c.path("/labels/", "Label_1")));
  EXPECT_TRUE(deleted) << deleted.error().display();
  deleted = run(c.delete_status(c.path("/labels/", "Label_1")));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), K::not_found);
}

TEST_F(GmailFake, ATokenTheServerDidNotIssueIsAnAuthError) {
  auto got = run(GmailClient("ya29.made-up").with_account("acc-fake").get_profile());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::auth);
  // One request only: the client by itself neither repeats a call refused for its token nor asks
  // for another token.
  EXPECT_EQ(gmail_requests().size(), 1u);
}

TEST_F(GmailFake, RefusalsAndBrokenAnswers) {
  const std::string profile = std::string(kPath) + "/profile";
  auto c = client();
  // A Retry-After date two seconds ahead (whole seconds: one to two of them) is waited for, then the real answer.
  fake().script(profile, {{.status = 429, .headers = {{"Retry-After", FakeZeph::http_date(2s)}}, .body = "slow"}});
  auto got = run(c.get_profile());
  ASSERT_TRUE(got) << got.error().display();
  auto asked = gmail_requests();
  ASSERT_EQ(asked.size(), 2u);
  // The pause is measured from the end of the refusal to the start of the repeat, so the time the
  // answers take is left out. The bounds leave 0.1 s below the shortest wait and 0.5 s above the
  // longest.
  EXPECT_GE(asked[1].started - asked[0].ended, 0.9);
  EXPECT_LT(asked[1].started - asked[0].ended, 2.5);
  EXPECT_EQ(c.rate_limit_hits(), 1u);

  // Each row scripts the profile route and states how many requests must arrive and how the call
  // must end. Three 503 use up the client's attempts and end as http, while a 403 is final after
  // one request. A dropped connection costs two requests, because this read is sent again and then
  // meets the fake's normal answer. A 200 whose body does not fit is a parse error and is not
  // asked for again.
  struct Case {
    const char* what;
    std::vector<FakeAnswer> answers;
    std::size_t requests;
    std::optional<K> kind;  // none: the call succeeds
  } cases[] = {
      {"three 503", {{.status = 503, .times = 3}}, 3, K::http},
      {"403 without a rate reason", {{.status = 403, .json = nlohmann::json{{"error", {{"message", "no"}}}}}}, 1, K::http},
      {"403 service disabled",
       {{.status = 403,
         .json = nlohmann::json{{"error", {{"message", "Gmail API has not been used in project 1 before or it is disabled. Service not enabled"}}}}}},
       1, K::service_disabled},
      {"connection dropped", {{.drop = true}}, 2, std::nullopt},
      {"body trickled", {{.status = 200, .body = R"({"emailAddress":"x@y","historyId":"1"})", .trickle_bytes = 5, .trickle_every = 5ms}}, 1, std::nullopt},
      {"empty 200", {{.status = 200, .body = ""}}, 1, K::parse},
      {"duplicate member", {{.status = 200, .body = R"({"emailAddress":"x@y","historyId":"1","historyId":"2"})"}}, 1, K::parse},
      {"numeric history id", {{.status = 200, .body = R"({"emailAddress":"x@y","historyId":1})"}}, 1, K::parse},
  };
  for (const auto& k : cases) {
    // Both are cleared before each row: an answer left over from the row before would be served
    // first, and its journal entries would spoil the count.
    fake().clear_scripts();
    fake().clear_journal();
    fake().script(profile, k.answers);
    auto r = run(c.get_profile());
    EXPECT_EQ(gmail_requests().size(), k.requests) << k.what;
    if (k.kind) {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().kind(), *k.kind) << k.what << ": " << r.error().display();
    } else {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not touched on a result that holds a value.
      EXPECT_TRUE(r) << k.what << ": " << r.error().display();
    }
  }
}


// The draft calls take the message already encoded, whereas send_raw below is given the plain
// bytes, so only the drafts need this helper.
std::string base64url_of(const std::string& bytes) { return base64url::encode(bytes, false); }

TEST_F(GmailFake, LabelChangesAndDeletionsReachTheMailbox) {
  seed_writer_mailbox();
  auto c = writer();
  // The change calls take the labels to add first and those to remove second. An empty list stands
  // for no change on that side, so "none, unread" marks a message as read.
  const Strings none, unread{"UNREAD"}, project{"Label_1"}, inbox{"INBOX"};
  ASSERT_TRUE(run(c.modify_message("m0", none, unread)));
  EXPECT_EQ(writer_labels_of("m0"), nlohmann::json({"INBOX"}));
  // The id is one segment: unescaped, "/" and "?" would have named another path and a query.
  ASSERT_TRUE(run(c.modify_message("a/b?c", project, none)));
  // The comparison expects the added label behind the ones the message already had.
  EXPECT_EQ(writer_labels_of("a/b?c"), nlohmann::json({"INBOX", "Label_1"}));

  const Strings both{"m1", "m2"};
  ASSERT_TRUE(run(c.batch_modify(both, project, inbox)));
  EXPECT_EQ(writer_labels_of("m1"), nlohmann::json({"UNREAD", "Label_1"}));
  EXPECT_EQ(writer_labels_of("m2"), nlohmann::json({"UNREAD", "Label_1"}));

  // Gmail refuses an unknown label, and a single modify of an unknown message is not found, never success.
  const Strings bogus{"Label_404"};
  auto refused = run(c.modify_message("m0", bogus, none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::http);
  EXPECT_EQ(refused.error().status(), 400);
  auto missing = run(c.modify_message("gone", project, none));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::not_found);

  // 1000 ids go in one request; 1001 are refused whole and change nothing.
  Strings thousand(1000, "m0");
  thousand.front() = "m1";
  ASSERT_TRUE(run(c.batch_modify(thousand, none, project)));
  EXPECT_EQ(writer_labels_of("m1"), nlohmann::json({"UNREAD"}));
  // One id repeated 1001 times is enough to pass the limit, and m2 still being there afterwards
  // shows that no part of the list was carried out.
  Strings too_many(1001, "m2");
  auto over = run(c.batch_delete(too_many));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status(), 400);
  EXPECT_TRUE(writer_state()["messages"].contains("m2"));

  // Unlike the single modify above, a batch with an unknown id among its ids succeeds and still
  // deletes the known ones.
  const Strings doomed{"m1", "m2", "never-there"};
  ASSERT_TRUE(run(c.batch_delete(doomed)));
  EXPECT_FALSE(writer_state()["messages"].contains("m1"));
  EXPECT_FALSE(writer_state()["messages"].contains("m2"));
  EXPECT_TRUE(writer_state()["messages"].contains("m0"));

  // A token the fake never issued is refused before anything changes.
  auto stranger = run(GmailClient("ya29.nobody").modify_message("m0", project, none));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), K::auth);
  EXPECT_EQ(writer_labels_of("m0"), nlohmann::json({"INBOX"}));
}

TEST_F(GmailFake, LabelsDraftsAndSending) {
  seed_writer_mailbox();
  auto c = writer();
  auto made = run(c.create_label("Work/2024"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->name, "Work/2024");
  // The mailbox was seeded with "Projects", so this name differs in case alone and still clashes,
  // with status 409.
  auto clash = run(c.create_label("projects"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().status(), 409);
  auto renamed = run(c.rename_label(made->id, "Work/2025"));
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->id, made->id);
  auto system = run(c.rename_label("INBOX", "Mine"));
  EXPECT_FALSE(system);
  ASSERT_TRUE(run(c.delete_label(made->id)));
  auto again = run(c.delete_label(made->id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::not_found);

  const std::string first = "Subject: one\r\n\r\nfirst\r\n";
  auto draft = run(c.create_draft(base64url_of(first), std::nullopt));
  ASSERT_TRUE(draft) << draft.error().display();
  auto replaced = run(c.update_draft(draft->id, base64url_of("Subject: two\r\n\r\nsecond\r\n"), std::string("t9")));
  ASSERT_TRUE(replaced) << replaced.error().display();
  // A draft keeps its id when its content is replaced, but the message inside is a new one with a
  // new id, and the old message leaves the mailbox. Code that remembers a draft's message id must
  // take the new one from this answer.
  EXPECT_EQ(replaced->id, draft->id);
  EXPECT_NE(replaced->message.id, draft->message.id);
  EXPECT_EQ(replaced->message.thread_id, "t9");
  EXPECT_FALSE(writer_state()["messages"].contains(draft->message.id));
  auto unknown = run(c.update_draft("r-none", base64url_of(first), std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), K::not_found);

  // Four bytes: the padded form would end in "==", which the fake refuses.
  auto sent = run(c.send_raw("a\r\n\r", std::nullopt));
  ASSERT_TRUE(sent) << sent.error().display();
  auto raw = run(c.get_message_raw(sent->id));
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(*parse::decode_raw(raw->raw), "a\r\n\r");
  EXPECT_EQ(raw->label_ids, Strings{"SENT"});
}

// A creating write whose connection Google closes before any answer, sent after a read left a pooled connection:
// the HTTP library would resend it on a new connection by itself, and Google would send the message (or make the
// draft, the label) twice. It goes out once, on a connection of its own, and fails instead.
TEST_F(GmailFake, ACreatingWriteCutBeforeItsAnswerIsSentOnce) {
  seed_writer_mailbox();
  auto c = writer();
  using Write = std::function<asio::awaitable<bool>()>;
  struct Case {
    const char* path;
    Write write;
  };
  // The closures are kept in this vector for the whole loop because a coroutine made from a lambda
  // reads its captures through the closure object. Had the closure been a temporary, the reference
  // to the client would dangle once the coroutine resumed.
  const std::vector<Case> cases{
      {"/messages/send", [&]() -> asio::awaitable<bool> {
         auto sent = co_await c.send_raw("Subject: once\r\n\r\nonce\r\n", std::nullopt);
         co_return sent.has_value();
       }},
      {"/drafts", [&]() -> asio::awaitable<bool> {
         auto draft = co_await c.create_draft(base64url_of("Subject: d\r\n\r\nd\r\n"), std::nullopt);
         co_return draft.has_value();
       }},
      {"/labels", [&]() -> asio::awaitable<bool> {
         auto label = co_await c.create_label("Once");
         co_return label.has_value();
       }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.path);
    fake().clear_journal();
    // This read leaves a connection in the pool and records the port it used. Clearing the journal
    // just before makes it the one profile request found below.
    ASSERT_TRUE(run(c.get_profile()));
    const std::string path = std::string("/google/gmail/v1/users/me") + one.path;
    // The match is limited to POST on the one path, so the profile read of the next round is not
    // cut.
    fake().script(brimlet::testing::FakeMatch{.method = "POST", .path = path}, {{.drop = true}});
    EXPECT_FALSE(run(one.write()));
    const auto warm = fake().journal_for(std::string(kPath) + "/profile");
    const auto arrived = fake().journal_for(path);
    ASSERT_EQ(warm.size(), 1u);
    // One arrival shows that nothing resent the write, and the differing client port shows that it
    // did not travel on the pooled connection of the read.
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_NE(arrived[0].client_port, warm[0].client_port);
    fake().clear_scripts();
  }
  EXPECT_EQ(writer_state()["messages"].size(), 4u);  // nothing sent, no draft's message
}

}  // namespace
}  // namespace brimlet::gmail
