// Failed sends again, and sends to each recipient separately. The automatic pass re-sends only connect failures
// of the last 14 days, oldest first, and stops at the first retry that finds the server still unreachable; two
// passes at once send each row once. An individual send reports after every message and splits a partly
// delivered row into a "sent" row and a "send_failed" row holding only the recipients not reached.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/outbox/individual.h"
#include "mail/outbox/retry.h"
#include "mail/storage/common.h"
#include "outbox_fixture.h"
#include "platform/app_handle.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

class RetryTest : public OutboxTest {
 protected:
  void add_failed(const std::string& id, const std::string& error, std::chrono::hours age = 1h) {
    add_outbox_row(id, R"([{"email":"bob@x.test"}])", "send_failed");
    exec(pool, "UPDATE messages SET send_error = '" + error + "', updated_at = '" +
                   mail::storage::time_text(std::chrono::system_clock::now() - age) + "' WHERE id = '" + id + "'");
  }
  mail::outbox::RetrySummary pass(std::optional<platform::AppHandle> app = std::nullopt) {
    return run(mail::outbox::retry_unreachable_sends_with(pool, "acc", std::move(app), transport));
  }
};

TEST_F(RetryTest, OnlyRecentConnectFailuresAreResent) {
  add_failed("recent", "error.network.smtp_connect_failed: refused", 13 * 24h);
  add_failed("old", "error.network.smtp_connect_failed: refused", 15 * 24h);
  add_failed("gmail-key", "error.network.gmail_connect_failed: connect: x");
  add_failed("interrupted", "error.mail.send_interrupted: smtp reset");
  add_failed("refused", "error.mail.send_failed: 550");
  add_failed("case", "error.network.SMTP_connect_failed: x");  // LIKE lets it through; the exact test does not
  auto summary = pass();
  EXPECT_EQ(summary.attempted, 2u);
  EXPECT_EQ(summary.sent, 2u);
  EXPECT_EQ(status("recent"), "sent");
  EXPECT_EQ(status("gmail-key"), "sent");
  for (const char* kept : {"old", "interrupted", "refused", "case"}) EXPECT_EQ(status(kept), "send_failed") << kept;
}

TEST_F(RetryTest, PagesOldestFirstAndStopsWhileTheServerIsUnreachable) {
  for (int i = 0; i < 120; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "r%03d", i);
    add_failed(id, "error.network.smtp_connect_failed: refused", std::chrono::hours(200 - i));
  }
  // Still down: the first retry fails with a connect failure and the pass ends there, announcing what it tried.
  auto app = platform::AppHandle::create();
  std::vector<nlohmann::json> heard;
  app.listen("db:mail_changed", [&](const nlohmann::json& p) { heard.push_back(p); });
  transport.smtp_failures.push_back({"error.network.smtp_connect_failed: refused", SmtpFailure::Unreachable});
  auto down = pass(app);
  EXPECT_EQ(down.attempted, 1u);
  EXPECT_EQ(down.sent, 0u);
  EXPECT_TRUE(down.stopped_unreachable);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (nlohmann::json{{"account_id", "acc"}, {"phase", "outbox_retried"}}));

  // Back up: every row once, the failed-again one too (its new updated_at puts it last).
  auto up = pass();
  EXPECT_EQ(up.attempted, 120u);
  EXPECT_EQ(up.sent, 120u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE sync_status = 'sent'"), 120);
  const auto delivered = transport.deliveries();
  ASSERT_EQ(delivered.size(), 120u);
  EXPECT_NE(delivered.front().bytes.find("Hello"), std::string::npos);

  heard.clear();
  EXPECT_EQ(pass(app).attempted, 0u);
  EXPECT_TRUE(heard.empty());  // nothing found, nothing announced
}

TEST_F(RetryTest, TwoPassesAtOnceSendEachRowOnce) {
  for (int i = 0; i < 20; ++i) add_failed("p" + std::to_string(i), "error.network.smtp_connect_failed: refused");
  rt::Runtime runtime{4};
  auto a = rt::spawn(runtime.executor(), mail::outbox::retry_unreachable_sends_with(pool, "acc", std::nullopt, transport));
  auto b = rt::spawn(runtime.executor(), mail::outbox::retry_unreachable_sends_with(pool, "acc", std::nullopt, transport));
  auto ra = rt::block_on(runtime.executor(), a.join());
  auto rb = rt::block_on(runtime.executor(), b.join());
  ASSERT_TRUE(ra && rb);
  // A pass that loses a row's claim to the other finds it sent and counts it as sent too; only one delivers it.
  EXPECT_GE(ra->sent + rb->sent, 20u);
  EXPECT_EQ(transport.deliveries().size(), 20u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE sync_status = 'sent'"), 20);
}

TEST_F(RetryTest, ManualRetryRefusalsAndMissingAttachmentFiles) {
  add_failed("mine", "error.mail.send_failed: x");
  exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline) VALUES "
             "('a1', 'mine', '보고서.pdf', '1', 0), ('a2', 'mine', NULL, '2', 0)");
  auto retry = [&](const std::string& id, const std::string& account = "acc") {
    return run(mail::outbox::retry_send_message_with(std::nullopt, pool, account, id, std::nullopt, transport));
  };
  EXPECT_EQ(retry("mine"), "error.mail.attachment_missing_local_path: 보고서.pdf, (이름 없음)");
  EXPECT_EQ(retry("mine", "other"), "error.mail.draft_not_editable");
  EXPECT_EQ(retry("nope"), "error.mail.not_found: id=nope");
  add_outbox_row("queued", R"([{"email":"bob@x.test"}])");
  EXPECT_EQ(retry("queued"), "error.mail.draft_not_editable");
  EXPECT_TRUE(transport.deliveries().empty());

  // The automatic pass stores the missing-file reason, which takes the row out of later passes.
  add_failed("auto", "error.network.smtp_connect_failed: refused");
  exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline) VALUES ('a3', 'auto', 'x.bin', '1', 0)");
  EXPECT_EQ(pass().sent, 0u);
  EXPECT_EQ(send_error("auto"), "error.mail.attachment_missing_local_path: x.bin");
  EXPECT_EQ(pass().attempted, 0u);

  // A stored alias is sent from again; an empty stored From falls back to the account's address.
  add_failed("alias", "error.mail.send_failed: x");
  exec(pool, R"(UPDATE messages SET from_addr = '[{"email":"alias@example.org","name":"Al"}]' WHERE id = 'alias')");
  EXPECT_EQ(retry("alias"), std::nullopt);
  EXPECT_NE(transport.deliveries().back().bytes.find("<alias@example.org>"), std::string::npos);
  add_failed("empty", "error.mail.send_failed: x");
  exec(pool, "UPDATE messages SET from_addr = '[]' WHERE id = 'empty'");
  EXPECT_EQ(retry("empty"), std::nullopt);
  EXPECT_NE(transport.deliveries().back().bytes.find("<a@example.org>"), std::string::npos);
}

class IndividualTest : public OutboxTest {
 protected:
  mail::outbox::SendOutcome send_individually(const std::string& id, mail::compose::ComposeRequest r) {
    r.individual_send = true;
    return run(mail::outbox::process_send_guarded_outcome_with(app, pool, "acc", id, std::move(r), std::nullopt,
                                                               transport));
  }
  void SetUp() override {
    OutboxTest::SetUp();
    app.listen("mail:individual_send_progress", [this](const nlohmann::json& p) { reports.push_back(p); });
  }
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> reports;
};

TEST_F(IndividualTest, PartlyRefusedSendIsSplitIntoASentAndAFailedRow) {
  add_outbox_row("m1", "[]");
  exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, local_path) VALUES "
             "('att', 'm1', 'f.txt', '1', 0, '/nonexistent')");
  auto r = request_to({"a@x.test", "reject@x.test", "c@x.test"});
  r.cc_addr = std::vector<mail::compose::AddrEntry>{{"d@x.test", std::nullopt}};
  r.bcc_addr = std::vector<mail::compose::AddrEntry>{{"e@x.test", std::nullopt}, {"f@x.test", std::nullopt}};
  auto out = send_individually("m1", r);
  ASSERT_TRUE(out.ok()) << *out.error;

  ASSERT_EQ(reports.size(), 6u);  // one per message (5) and the final one
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reports[i]["done"], false);
  EXPECT_EQ(reports[5], (nlohmann::json{{"message_id", "m1"}, {"sent", 4}, {"failed", 1}, {"total", 5},
                                        {"failed_addresses", {"reject@x.test"}}, {"done", true}}));
  // Each message names its own recipients only; the Bcc message goes to both Bcc addresses in one.
  const auto delivered = transport.deliveries();
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[0].to, std::vector<std::string>{"a@x.test"});
  EXPECT_EQ(delivered[2].to, std::vector<std::string>{"d@x.test"});
  EXPECT_EQ(delivered[3].to, (std::vector<std::string>{"e@x.test", "f@x.test"}));
  EXPECT_EQ(delivered[0].bytes.find("c@x.test"), std::string::npos);
  EXPECT_EQ(transport.opens(), 2u);  // the refused send left the session unusable: one reopening

  EXPECT_EQ(status("m1"), "sent");
  EXPECT_EQ(folders_of("m1"), "sent");
  EXPECT_EQ(q("SELECT to_addr FROM messages WHERE id = 'm1'"),
            R"([{"email":"a@x.test","name":null},{"email":"c@x.test","name":null}])");
  const std::string failed = q("SELECT id FROM messages WHERE sync_status = 'send_failed'");
  EXPECT_EQ(q("SELECT to_addr || ' ' || COALESCE(cc_addr, 'NULL') || ' ' || COALESCE(bcc_addr, 'NULL') || ' ' || "
              "COALESCE(message_id, 'NULL') || ' ' || thread_id FROM messages WHERE id = '" + failed + "'"),
            R"([{"email":"reject@x.test","name":null}] NULL NULL NULL m1)");
  EXPECT_TRUE(send_error(failed).starts_with("error.mail.send_failed: 550 reject@x.test")) << send_error(failed);
  EXPECT_EQ(folders_of(failed), "outbox");
  EXPECT_EQ(q("SELECT text FROM message_bodies WHERE message_id = '" + failed + "'"), "body");
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE message_id = '" + failed + "' AND local_path = '/nonexistent'"), 1);
}

TEST_F(IndividualTest, UnopenableSessionFailsEveryMessageWithItsKey) {
  add_outbox_row("m1", "[]");
  transport.open_failures.push_back({"error.network.smtp_connect_failed: refused", SmtpFailure::Unreachable});
  auto out = send_individually("m1", request_to({"a@x.test", "b@x.test"}));
  EXPECT_EQ(out.error, "error.network.smtp_connect_failed: refused");
  EXPECT_TRUE(out.persisted);
  EXPECT_EQ(status("m1"), "send_failed");
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["failed"], 2);
  EXPECT_EQ(transport.opens(), 1u);  // no further connection attempt

  // A broken transfer outranks an unreachable server as the row's error.
  add_outbox_row("m2", "[]");
  transport.smtp_failures.push_back({"error.network.smtp_connect_failed: x", SmtpFailure::Unreachable});
  transport.smtp_failures.push_back({"error.mail.send_failed: reset", SmtpFailure::Transport});
  out = send_individually("m2", request_to({"a@x.test", "b@x.test"}));
  EXPECT_EQ(out.error, "error.mail.send_interrupted: smtp reset");

  add_outbox_row("m3", "[]");
  EXPECT_EQ(send_individually("m3", request_to({})).error, "error.mail.compose_failed: individual_send no_recipients");
}

}  // namespace
}  // namespace brimlet::test
