// New-mail notices from the real program on an IMAP account on Dovecot: mail that reaches the INBOX after the
// first synchronisation posts one notice, written to the notice log the headless notification service keeps; a
// copy of a message the account already had posts none; three arriving together post one summary
// listing them, six one that counts them; the new-mail switch off posts none.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string notice_log_path() {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("brimlet-notices-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".jsonl"))
      .string();
}

class NewMailNotices : public testing::MailProgramTest {
 protected:
  NewMailNotices() {
    program_env["BRIMLET_NOTIFICATION_LOG"] = log_path;
    program_env["TZ"] = "UTC";
  }
  ~NewMailNotices() override { std::filesystem::remove(log_path); }

  std::vector<Json> notices() const {
    std::vector<Json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // Unread messages added in one MULTIAPPEND, which the server takes as one step and announces with one EXISTS:
  // messages "arriving together" must not reach the program's IDLE one at a time on a busy machine. `count`
  // messages whose subjects and Message-IDs end in 0, 1, ... (one message: the texts as given).
  void append_unread(const std::string& subject, const std::string& message_id, int count = 1) {
    Json messages = Json::array();
    const auto at = message_id.find('@');
    const std::string date = testing::FakeZeph::http_date(std::chrono::seconds{0});
    for (int i = 0; i < count; ++i) {
      const std::string tag = count == 1 ? "" : std::to_string(i);
      messages.push_back("From: Kim <kim@example.test>\r\nTo: u@example.test\r\nSubject: " + subject + tag +
                         "\r\nDate: " + date + "\r\nMessage-ID: " + message_id.substr(0, at) + tag +
                         message_id.substr(at) + "\r\n\r\nHello\r\n");
    }
    const std::string path = log_path + ".messages.json";
    std::ofstream(path) << messages.dump();
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user +
                                " mailpw INBOX " + std::to_string(count) + " --batch " + std::to_string(count) +
                                " --unseen-every 1 --messages " + path + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::filesystem::remove(path);
  }


  std::string log_path = notice_log_path();
};

TEST_F(NewMailNotices, MailArrivingAfterTheFirstSyncPostsOneNoticeAndAKnownCopyNone) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 2));  // before the first synchronisation: a first fill announces nothing
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "2"; }, 60s)) << instance->err();
  EXPECT_TRUE(notices().empty());

  append_unread("Hi", "<fresh-1@example.test>");
  ASSERT_TRUE(testing::eventually([&] { return notices().size() == 1; }, 90s)) << instance->err();
  const auto notice = notices()[0];
  EXPECT_EQ(notice["title"], "Kim — Hi");
  const std::string body = notice["body"];
  // "label | 받은편지함 | HH:MM" and, on a line of its own, the preview.
  EXPECT_TRUE(std::regex_match(body, std::regex(user + " \\| 받은편지함 \\| [0-2][0-9]:[0-5][0-9]\nHello"))) << body;
  EXPECT_EQ(notice["category"], "mail");
  const auto target = Json::parse(notice["extra"]["target"].get<std::string>());
  EXPECT_EQ(target["domain"], "mail");
  EXPECT_EQ(target["account_id"], account);
  EXPECT_EQ(target["mailbox_id"], folder_id("INBOX"));

  // A second copy of a message the account already holds: stored, and no notice.
  append_unread("Again", "<app-0@example.test>");
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "4"; }, 90s)) << instance->err();
  EXPECT_FALSE(testing::eventually([&] { return notices().size() > 1; }, 3s));
}

TEST_F(NewMailNotices, ThreeArrivingTogetherAreListedInOneSummaryAndSixCounted) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 1));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "1"; }, 60s)) << instance->err();

  append_unread("Batch ", "<batch@example.test>", 3);
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "4" && !notices().empty(); }, 90s))
      << instance->err();
  EXPECT_FALSE(testing::eventually([&] { return notices().size() > 1; }, 2s));
  const auto notice = notices()[0];
  EXPECT_EQ(notice["title"], "새 메일 3건 · " + user);
  EXPECT_EQ(notice["body"], "• Kim: Batch 0\n• Kim: Batch 1\n• Kim: Batch 2") << notice.dump();
  EXPECT_TRUE(notice["category"].is_null()) << notice.dump();  // a summary has no category
  const auto target = Json::parse(notice["extra"]["target"].get<std::string>());
  EXPECT_EQ(target["account_id"], account);
  EXPECT_EQ(target["mailbox_id"], folder_id("INBOX"));

  // Six together: the summary counts them instead of listing them.
  append_unread("Many ", "<many@example.test>", 6);
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "10" && notices().size() > 1; }, 90s))
      << instance->err();
  EXPECT_FALSE(testing::eventually([&] { return notices().size() > 2; }, 2s));
  EXPECT_EQ(notices()[1]["title"], "새 메일 6건 · " + user);
  EXPECT_EQ(notices()[1]["body"], "6건의 새 메일이 도착했습니다");
}

TEST_F(NewMailNotices, TheNewMailSwitchOffPostsNothing) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(seed("INBOX", 1));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "1"; }, 60s)) << instance->err();
  ASSERT_EQ(testing::call(*sandbox, "set_setting",
                          {{"scope", "device"}, {"key", "newMailNotification"}, {"value", false}})
                .code,
            0);
  append_unread("Quiet", "<quiet@example.test>");
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "2"; }, 90s)) << instance->err();
  EXPECT_FALSE(testing::eventually([&] { return !notices().empty(); }, 2s));
}

}  // namespace
}  // namespace brimlet
