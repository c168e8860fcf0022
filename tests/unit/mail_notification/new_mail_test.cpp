// New-mail notices: which saved messages are new mail, the texts of one notice or one summary, and the memory
// that keeps a message to one notice per run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "calendar/tz/zone.h"
#include "mail/notification/publish.h"
#include "mail/notification/select.h"
#include "mail/notification/texts.h"
#include "platform/notifications.h"
#include "rt/runtime.h"
#include "settings/repo.h"
#include "support/eventually.h"

namespace brimlet::mail::notification {
namespace {

using brimlet::testing_support::poll_until;
using std::chrono::sys_seconds;

// The machine's zone for one scope.
class LocalZoneScope {
 public:
  // The zone is set outside this object and stays in force until the destructor runs, so every
  // text built while the scope lives uses it.
  explicit LocalZoneScope(const char* name) { calendar::tz::set_local_zone(calendar::tz::find(name)); }
  // Clears the zone and does not put back an earlier one: an inner scope would leave the rest of
  // an outer one without its zone. Scopes must follow one another, not nest.
  ~LocalZoneScope() { calendar::tz::set_local_zone(std::nullopt); }
};

// The ids and the dedupe key come from the subject, so infos with different subjects are different
// messages. An empty label stands for an account with no name to show.
NewMailInfo info_of(std::string sender, std::string subject, std::string label = "Work") {
  NewMailInfo info;
  info.account_id = "acc";
  info.account_label = std::move(label);
  // Both ids must be built before the subject is moved into the info below; after the move its
  // text can't be relied on.
  info.message_id = "m-" + subject;
  info.thread_id = "t-" + subject;
  info.mailbox_id = "inbox";
  info.sender = std::move(sender);
  info.subject = std::move(subject);
  info.received_text = "2024-05-01T09:05:00Z";
  info.mailbox_name = std::string(kInboxName);
  info.dedupe_key = info.message_id;
  return info;
}

TEST(NewMailTexts, OneMessageShowsSenderSubjectLabelFolderAndLocalTime) {
  struct Case {
    const char* zone;
    std::string received, time;
  };
  // The same instant is read in three zones: 09:05 UTC is 18:05 in Seoul (nine hours ahead) and
  // 02:05 in Los Angeles, which is on daylight time in May (seven hours behind).
  const Case cases[] = {
      {"UTC", "2024-05-01T09:05:00Z", "09:05"},
      {"Asia/Seoul", "2024-05-01T09:05:00Z", "18:05"},
      {"America/Los_Angeles", "2024-05-01T09:05:00Z", "02:05"},
      {"Asia/Seoul", "Wed, 01 May 2024 09:05:00 +0000", "18:05"},  // the RFC 2822 form reads too
      {"UTC", "sometime on Wednesday", "sometime on Wednesday"},   // neither form: shown as it is
  };
  for (const auto& c : cases) {
    LocalZoneScope zone(c.zone);
    auto info = info_of("Kim", "Hi");
    info.received_text = c.received;
    const auto request = new_mail_request({info});
    EXPECT_EQ(request.title, "Kim — Hi");
    EXPECT_EQ(request.body, "Work | 받은편지함 | " + c.time) << c.zone;
    EXPECT_EQ(request.category, notifications::NotificationCategory::Mail);
    ASSERT_TRUE(request.target);
    // The target is compared as text, so the order of the JSON fields is fixed here along with
    // their values.
    EXPECT_EQ(notifications::target_json_text(*request.target),
              R"({"domain":"mail","account_id":"acc","message_id":"m-Hi","thread_id":"t-Hi","mailbox_id":"inbox"})");
  }
  // The last scope of the loop has cleared the zone, so the expected 09:05 needs one of its own.
  LocalZoneScope zone("UTC");
  auto unlabelled = info_of("Kim", "Hi", "");
  unlabelled.preview = "첫 줄";
  // An empty label goes together with its separator, and a preview takes a second line.
  EXPECT_EQ(new_mail_request({unlabelled}).body, "받은편지함 | 09:05\n첫 줄");
}

TEST(NewMailTexts, PreviewsAreCutAtEightyCharacters) {
  // Each of these characters takes three bytes in UTF-8, so the text is 240 bytes long. It has to
  // come back whole, which shows that the limit counts characters and not bytes.
  const std::string eighty_hangul = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "가";
    return s;
  }();
  EXPECT_EQ(cut_preview(eighty_hangul), eighty_hangul);
  // The ellipsis comes on top of the eighty: 81 characters in give 80 and the mark.
  EXPECT_EQ(cut_preview(eighty_hangul + "나"), eighty_hangul + "…");
  EXPECT_EQ(cut_preview(std::string(81, 'a')), std::string(80, 'a') + "…");
  EXPECT_EQ(cut_preview(""), "");
}

TEST(NewMailTexts, SeveralMessagesGiveOneSummary) {
  const std::vector<NewMailInfo> three = {info_of("A", "x"), info_of("B", "y"), info_of("C", "z")};
  auto list = new_mail_request(three);
  EXPECT_EQ(list.title, "새 메일 3건 · Work");
  EXPECT_EQ(list.body, "• A: x\n• B: y\n• C: z");
  // Unlike the notice for one message, a summary carries no category, and its target names the
  // mailbox but no message or thread.
  EXPECT_FALSE(list.category);
  ASSERT_TRUE(list.target);
  EXPECT_EQ(notifications::target_json_text(*list.target),
            R"({"domain":"mail_summary","account_id":"acc","mailbox_id":"inbox"})");
  // Six messages are too many to list, so the body gives only their number.
  std::vector<NewMailInfo> six;
  for (int i = 0; i < 6; ++i) six.push_back(info_of("S", std::to_string(i)));
  auto count = new_mail_request(six);
  EXPECT_EQ(count.title, "새 메일 6건 · Work");
  EXPECT_EQ(count.body, "6건의 새 메일이 도착했습니다");
  // The count is passed apart from the info, which only supplies the label; with no label the " ·
  // " goes too.
  EXPECT_EQ(summary_title(3, info_of("A", "x", "")), "새 메일 3건");
}

TEST(NewMailTexts, DedupeKeysIgnoreBracketsBlanksAndCase) {
  EXPECT_EQ(dedupe_key(std::string("<Id-7>"), "imap:f:1"), "id-7");
  EXPECT_EQ(dedupe_key(std::string("id-7"), "imap:f:2"), "id-7");
  // Outer blanks and repeated brackets are stripped before the text is lowercased.
  EXPECT_EQ(dedupe_key(std::string("  <<ID-7>>  "), "x"), "id-7");
  // Nothing is left after stripping, so the fallback key is used, as it is for a missing id.
  // Otherwise all such messages would share one empty key.
  EXPECT_EQ(dedupe_key(std::string(" <> "), "imap:f:3"), "imap:f:3");
  EXPECT_EQ(dedupe_key(std::nullopt, "gmail:abc"), "gmail:abc");
}

class NewMailSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and outlives each test, so only the first test to need it
    // installs it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('acc', 'kim@example.org', '  Work  ', 'imap', 0, 'x', 'x'),"
               "('main', 'boss@example.org', 'Boss', 'imap', 1, 'x', 'x'),"
               "('bare', 'solo@example.org', ' ', 'imap', 0, 'x', 'x')");
    // "old" was in the account before the batch; "n1".."n3" are the batch just saved.
    test::exec(pool,
               "INSERT INTO messages (id, account_id, thread_id, message_id, created_at, updated_at) VALUES "
               "('old', 'acc', 'th-old', '<dup@x>', 'x', 'x'),"
               "('n1', 'acc', 'th-1', '<fresh@x>', 'x', 'x'),"
               "('n2', 'acc', 'th-2', '<dup@x>', 'x', 'x'),"
               "('n3', 'acc', 'th-3', '<twice@x>', 'x', 'x'),"
               "('n4', 'acc', 'th-4', '<twice@x>', 'x', 'x')");
  }

  // A candidate that passes every filter: unread, not marked as sent and an hour old. Tests change
  // one field to see that field alone decide.
  ArrivalCandidate candidate(std::string id, std::optional<std::string> mid) {
    ArrivalCandidate c;
    c.message_id = id;
    c.fallback_key = "imap:inbox:" + id;
    c.internet_message_id = std::move(mid);
    c.sender = "Kim";
    c.subject = "s-" + id;
    c.received_text = "2024-05-01T09:05:00Z";
    c.received_at = now - std::chrono::hours(1);
    c.is_unread = true;
    return c;
  }

  std::vector<NewMailInfo> select(std::vector<ArrivalCandidate> candidates) {
    return test::run(select_new_arrivals(pool, "acc", "inbox", std::move(candidates), now));
  }

  // Must be declared before the pool, which opens its database in this directory and, being
  // destroyed first, is gone before the directory is.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  // A fixed clock, 2024-05-01T09:05:00Z, so the age limit gives the same answer whenever the tests
  // run.
  sys_seconds now = sys_seconds{std::chrono::seconds(1714554300)};
};

TEST_F(NewMailSelection, KeepsRecentUnreadMailThatTheAccountDidNotHoldBefore) {
  auto read = candidate("n1", "<fresh@x>");
  read.is_unread = false;
  auto sent = candidate("n1", "<fresh@x>");
  sent.is_sent = true;
  auto stale = candidate("n1", "<fresh@x>");
  stale.received_at = now - std::chrono::hours(25);
  auto undated = candidate("n1", "<fresh@x>");
  // With no date the age is unknown, and the message is kept rather than taken for old.
  undated.received_at.reset();
  auto edge = candidate("n1", "<fresh@x>");
  edge.received_at = now - std::chrono::hours(24);  // exactly a day old still counts

  EXPECT_TRUE(select({read}).empty());
  EXPECT_TRUE(select({sent}).empty());
  EXPECT_TRUE(select({stale}).empty());
  EXPECT_EQ(select({undated}).size(), 1u);
  EXPECT_EQ(select({edge}).size(), 1u);
  EXPECT_TRUE(select({candidate("n2", "<dup@x>")}).empty());  // a copy of "old" was there before the batch

  // Two rows of one batch with one Message-ID both pass; their shared key leaves one notice later.
  auto both = select({candidate("n1", "<fresh@x>"), candidate("n3", "<twice@x>"), candidate("n4", "<twice@x>")});
  ASSERT_EQ(both.size(), 3u);
  // The thread id is read from the stored row; the candidate carries none. "n1" has also been
  // selected twice above and still passes, so selecting alone marks nothing as notified.
  EXPECT_EQ(both[0].thread_id, "th-1");
  EXPECT_EQ(both[0].account_label, "Work");
  EXPECT_EQ(both[0].mailbox_name, "받은편지함");
  EXPECT_EQ(both[0].dedupe_key, "fresh@x");
  EXPECT_EQ(both[1].dedupe_key, both[2].dedupe_key);
  // A row the store does not have gives an empty thread id; no Message-ID takes the fallback key.
  auto unknown = select({candidate("ghost", std::nullopt)});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].thread_id, "");
  EXPECT_EQ(unknown[0].dedupe_key, "imap:inbox:ghost");
}

TEST_F(NewMailSelection, TheSwitchOffSelectsNothingWithoutReadingMail) {
  // The write has to succeed, or the empty result below would say nothing about the switch.
  auto done = test::run(settings::SettingsRepo(pool).set("device", "newMailNotification", false));
  ASSERT_TRUE(done);
  test::exec(pool, "DROP TABLE messages");  // no query on the messages reaches the store
  EXPECT_TRUE(select({candidate("n1", "<fresh@x>")}).empty());
}

TEST_F(NewMailSelection, AccountLabelsFollowTheirSources) {
  EXPECT_EQ(test::run(load_account_name(pool, "acc")), "Work");
  // A blank display name falls back to the part of the address before the @.
  EXPECT_EQ(test::run(load_account_name(pool, "bare")), "solo");
  EXPECT_EQ(test::run(load_account_name(pool, "main")), "Boss");
  auto set = test::run(settings::SettingsRepo(pool).set("account", "accountName", "  Company  "));
  ASSERT_TRUE(set);
  EXPECT_EQ(test::run(load_account_name(pool, "main")), "Company");
  EXPECT_EQ(test::run(load_account_name(pool, "acc")), "Work");  // only the main account takes the setting
  // An unknown account gives an empty label, which the texts then leave out.
  EXPECT_EQ(test::run(load_account_name(pool, "missing")), "");
}

TEST(NewMailPublish, OneMessageOfferedTwiceGivesOneNoticeAndACancelledAccountRecordsNothing) {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  auto app = platform::AppHandle::create();
  auto service = app.notifications();
  auto info = info_of("Kim", "unique-" + std::to_string(::getpid()));
  // The key is set by hand and doesn't follow the subject, so the calls below differ only in
  // account and token.
  info.dedupe_key = "publish-test-key";

  rt::CancellationToken stopped;
  stopped.cancel();
  publish_new_arrivals(app, "acc-publish", {info}, stopped);
  // Other tests in the process may have added keys to the same memory, so the check below compares
  // with this count and not with a fixed number.
  const auto before = notified_key_count();

  publish_new_arrivals(app, "acc-publish", {info}, rt::CancellationToken());  // IDLE
  publish_new_arrivals(app, "acc-publish", {info}, rt::CancellationToken());  // the folder pass, same message
  // Posting may finish after the publish call returns, hence the wait. Reaching one also shows
  // that the cancelled call left the key free: a recorded key would have silenced both later
  // calls.
  ASSERT_TRUE(poll_until([&] { return service->posted_count() == 1; }));
  EXPECT_EQ(notified_key_count(), before + 1);  // the cancelled call had recorded nothing
  // The same key of another account is its own message.
  publish_new_arrivals(app, "acc-other", {info}, rt::CancellationToken());
  // The count runs over both accounts: one notice from the first and one from this.
  ASSERT_TRUE(poll_until([&] { return service->posted_count() == 2; }));
  EXPECT_EQ(service->posted()[0].category, "mail");
}

}  // namespace
}  // namespace brimlet::mail::notification
