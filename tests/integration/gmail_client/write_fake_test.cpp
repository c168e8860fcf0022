// The write calls over the program's HTTP client against the fake's Gmail routes: what each changes in the
// mailbox, the ids in paths, the 1000-id limit of a batch, a refused label, and a draft saved then replaced.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gmail/base64url.h"
#include "gmail/client.h"
#include "gmail/parse.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::gmail {
namespace {

using K = GmailError::Kind;
using Strings = std::vector<std::string>;

constexpr const char* kWriterEmail = "wanda@example.com";

// One fake serves the whole suite, but the constructor empties and reseeds it for each test, so a
// test may delete messages or labels without leaving traces for the next.
class GmailWriteFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake has to exist before the two variables are set, because the CA file and the base
    // address are asked of it, and both must be in place before a test makes its first request.
    writer_fake_ = new brimlet::testing::FakeZeph();
    ::setenv("SSL_CERT_FILE", writer_fake_->ca_file().c_str(), 1);
    ::setenv("BRIMLET_GMAIL_API_URL", writer_fake_->gmail_base().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete writer_fake_;
    writer_fake_ = nullptr;
  }

  GmailWriteFake() : runtime(2) {
    // Reset comes first: after the seeding it would wipe this test's mailbox instead of the
    // previous one's.
    fake().reset();
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) messages.push_back({{"id", "m" + std::to_string(i)}, {"labelIds", {"INBOX", "UNREAD"}}});
    messages.push_back({{"id", "a/b?c"}, {"labelIds", {"INBOX"}}});
    // The extra brace level makes "labels" an array holding one object; with one level fewer it
    // would be the object itself.
    fake().set_gmail_mailbox({{"email", kWriterEmail}, {"messages", messages}, {"history_id", 100},
                              {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    token = fake().gmail_token(kWriterEmail);
  }

  static brimlet::testing::FakeZeph& fake() { return *writer_fake_; }
  GmailClient client() { return GmailClient(token).with_account("acc-writer"); }
  // Runs the coroutine on the fixture's runtime and hands back its result, so the tests read as
  // plain sequential steps.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(runtime.executor(), std::move(task));
  }
  nlohmann::json state() { return fake().gmail_state(kWriterEmail); }
  // For an unknown id the non-const operator[] yields null instead of throwing, so whether a
  // message exists is checked with contains() and not through this.
  nlohmann::json labels_of(const std::string& id) { return state()["messages"][id]["labelIds"]; }

  static brimlet::testing::FakeZeph* writer_fake_;
  rt::Runtime runtime;
  std::string token;
};

brimlet::testing::FakeZeph* GmailWriteFake::writer_fake_ = nullptr;

std::string base64url_of(const std::string& bytes) { return base64url::encode(bytes, false); }

TEST_F(GmailWriteFake, LabelChangesAndDeletionsReachTheMailbox) {
  auto c = client();
  const Strings none, unread{"UNREAD"}, project{"Label_1"}, inbox{"INBOX"};
  ASSERT_TRUE(run(c.modify_message("m0", none, unread)));
  EXPECT_EQ(labels_of("m0"), nlohmann::json({"INBOX"}));
  // The id is one segment: unescaped, "/" and "?" would have named another path and a query.
  ASSERT_TRUE(run(c.modify_message("a/b?c", project, none)));
  // JSON arrays compare in order, so this also expects the added label at the end. Two bare
  // strings in braces make an array, not a key with its value.
  EXPECT_EQ(labels_of("a/b?c"), nlohmann::json({"INBOX", "Label_1"}));

  const Strings both{"m1", "m2"};
  ASSERT_TRUE(run(c.batch_modify(both, project, inbox)));
  // Started as INBOX and UNREAD: one request took INBOX off and put Label_1 on, and UNREAD, named
  // in neither list, stayed.
  EXPECT_EQ(labels_of("m1"), nlohmann::json({"UNREAD", "Label_1"}));
  EXPECT_EQ(labels_of("m2"), nlohmann::json({"UNREAD", "Label_1"}));

  // Gmail refuses an unknown label, and a single modify of an unknown message is not found, never success.
  const Strings bogus{"Label_404"};
  auto refused = run(c.modify_message("m0", bogus, none));
  ASSERT_FALSE(refused);
  // A 400 comes back as the general http kind with its status kept, while the missing message
  // below has a kind of its own.
  EXPECT_EQ(refused.error().kind(), K::http);
  EXPECT_EQ(refused.error().status(), 400);
  auto missing = run(c.modify_message("gone", project, none));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::not_found);

  // 1000 ids go in one request; 1001 are refused whole and change nothing.
  Strings thousand(1000, "m0");
  // One m1 and 999 times m0: m1 loses Label_1, and neither the repeats nor m0's lack of that label
  // makes the request fail.
  thousand.front() = "m1";
  ASSERT_TRUE(run(c.batch_modify(thousand, none, project)));
  EXPECT_EQ(labels_of("m1"), nlohmann::json({"UNREAD"}));
  // All 1001 entries name m2, so if even a first part of the list had been carried out, m2 would
  // be gone.
  Strings too_many(1001, "m2");
  auto over = run(c.batch_delete(too_many));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status(), 400);
  EXPECT_TRUE(state()["messages"].contains("m2"));

  // Unlike the single modify, a batch deletion accepts an unknown id and still removes the others.
  const Strings doomed{"m1", "m2", "never-there"};
  ASSERT_TRUE(run(c.batch_delete(doomed)));
  EXPECT_FALSE(state()["messages"].contains("m1"));
  EXPECT_FALSE(state()["messages"].contains("m2"));
  EXPECT_TRUE(state()["messages"].contains("m0"));

  // A token the fake never issued is refused before anything changes.
  auto stranger = run(GmailClient("ya29.nobody").modify_message("m0", project, none));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), K::auth);
  EXPECT_EQ(labels_of("m0"), nlohmann::json({"INBOX"}));
}

TEST_F(GmailWriteFake, LabelsDraftsAndSending) {
  auto c = client();
  auto made = run(c.create_label("Work/2024"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->name, "Work/2024");
  // The seeded label is "Projects": names that differ in case alone still clash.
  auto clash = run(c.create_label("projects"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().status(), 409);
  // A rename keeps the label's id, which is why the deletion below can go on using made->id.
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
  // The draft id survives a replacement but the message id under it does not, so a message id
  // remembered from before the update no longer leads anywhere.
  EXPECT_EQ(replaced->id, draft->id);
  EXPECT_NE(replaced->message.id, draft->message.id);
  EXPECT_EQ(replaced->message.thread_id, "t9");
  EXPECT_FALSE(state()["messages"].contains(draft->message.id));
  // Updating an unknown draft is an error; it does not create one.
  auto unknown = run(c.update_draft("r-none", base64url_of(first), std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), K::not_found);

  // Four bytes: the padded form would end in "==", which the fake refuses.
  auto sent = run(c.send_raw("a\r\n\r", std::nullopt));
  ASSERT_TRUE(sent) << sent.error().display();
  auto raw = run(c.get_message_raw(sent->id));
  ASSERT_TRUE(raw) << raw.error().display();
  // The drafts above were encoded by the caller, while send_raw was given plain bytes; getting the
  // same bytes back shows that it encodes them itself.
  EXPECT_EQ(*parse::decode_raw(raw->raw), "a\r\n\r");
  EXPECT_EQ(raw->label_ids, Strings{"SENT"});
}

}  // namespace
}  // namespace brimlet::gmail
