// Scheduling a compose request: the message built without its Bcc header, the Bcc sent apart in order, and the
// refusals that come before anything is built or sent.
#include <gtest/gtest.h>

#include <fstream>

#include "db/encryption.h"
#include "integration/scheduled_send/scheduled_send_fixture.h"
#include "mail/compose/path_guard.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

class ScheduledDraft : public ScheduledSendTest {
 protected:
  // The grant installed here lets exactly one file through: the small one just written under
  // "picked". A test that needs another file has to install its own grant first.
  ScheduledDraft() {
    granted = dir.path() / "picked" / "보고서.pdf";
    std::filesystem::create_directories(granted.parent_path());
    std::ofstream(granted, std::ios::binary) << "%PDF-1.4 report";
    // The lambda keeps its own copy of the path, so it does not depend on the fixture object, and
    // it compares the resolved path only.
    mail::compose::install_attachment_grant(
        [path = granted](const std::string&, const std::filesystem::path& resolved) { return resolved == path; });
  }
  // An empty grant replaces the lambda, so the permission does not carry over to the next test.
  ~ScheduledDraft() override { mail::compose::install_attachment_grant({}); }

  // Each address list is an array of objects, hence the extra braces: with one pair fewer,
  // nlohmann would build a single object. The second Bcc entry has no name on purpose, and the cid
  // in the HTML matches the inline image's content_id.
  Json request() const {
    return {{"to_addr", {{{"email", "bob@example.com"}, {"name", "김철수"}}}},
            {"cc_addr", {{{"email", "carol@example.com"}}}},
            {"bcc_addr", {{{"email", "hidden1@example.com"}, {"name", "숨은 사람"}}, {{"email", "hidden2@example.com"}}}},
            {"subject", "주간 보고"},
            {"body_text", "본문"},
            {"body_html", R"(<p>본문 <img src="cid:logo@x"></p>)"},
            {"inline_images", {{{"content_id", "logo@x"}, {"filename", "logo.png"}, {"mime_type", "image/png"},
                                {"base64", "iVBORw0KGgo="}}}},
            {"attachments", {{{"filename", "보고서.pdf"}, {"path", granted.string()}, {"mime_type", "application/pdf"}}}}};
  }
  commands::Outcome schedule(const Json& req) {
    return call("create_scheduled_email_from_draft",
                {{"accountId", "acc-1"}, {"req", req}, {"scheduledTime", "2027-01-01T09:00:00Z"}, {"snippet", "미리보기"}});
  }
  std::filesystem::path granted;
};

TEST_F(ScheduledDraft, TheMessageGoesWithoutItsBccHeaderAndTheBccApartInOrder) {
  auto created = schedule(request());
  ASSERT_TRUE(created) << created.error().value.dump();
  EXPECT_EQ((*created)["subject"], "주간 보고");
  auto sent = service_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Stops the test here when parts are missing, as the lines below index up to 3.
  ASSERT_GE(sent[0].parts.size(), 4u);
  EXPECT_EQ(sent[0].parts[0]["name"], "eml_file");
  EXPECT_EQ(sent[0].parts[0]["filename"], "scheduled.eml");
  EXPECT_EQ(sent[0].parts[2]["name"], "snippet");
  EXPECT_EQ(sent[0].parts[3]["name"], "bcc");
  // Compared as text, so the order of the entries counts too; the entry without a name arrives
  // with an empty one.
  EXPECT_EQ(sent[0].parts[3]["value"],
            R"([{"email":"hidden1@example.com","name":"숨은 사람"},{"email":"hidden2@example.com","name":""}])");

  auto mails = service_state()["mails"];
  ASSERT_EQ(mails.size(), 1u);
  auto eml = db::encryption::decode_base64_strict(mails[0]["eml_base64"].get<std::string>());
  ASSERT_TRUE(eml);
  // The leading line break ties the match to the start of a line, so "Bcc:" inside other text
  // would not count.
  EXPECT_EQ(eml->find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(eml->find("hidden1@example.com"), std::string::npos);
  auto parsed = mime_parser::mail::parse_all_with(*eml);
  EXPECT_EQ(parsed.header.subject, "주간 보고");
  EXPECT_NE(parsed.header.to_addr.value_or("").find("김철수"), std::string::npos);
  ASSERT_EQ(parsed.inline_images.size(), 1u);
  EXPECT_EQ(parsed.inline_images[0].content_id, "logo@x");
  bool has_file = false;
  for (const auto& a : parsed.header.attachments) has_file |= a.filename == "보고서.pdf";
  EXPECT_TRUE(has_file);
  // These are the bytes the constructor wrote to disk, so the file's content was read and survived
  // the encoding.
  EXPECT_EQ(mime_parser::mail::extract_attachment_by_ordinal(*eml, 2).value_or(""), "%PDF-1.4 report");
}

TEST_F(ScheduledDraft, BccOnlyIsScheduledAndTheRefusalsSendNothing) {
  // Having no recipient takes two shapes here: an empty array for To and an absent key for Cc.
  auto bcc_only = request();
  bcc_only["to_addr"] = Json::array();
  bcc_only.erase("cc_addr");
  ASSERT_TRUE(schedule(bcc_only));

  // The Bcc-only create did reach the service; without this the final check for no requests would
  // fail.
  fake().clear_journal();
  auto nobody = request();
  nobody["to_addr"] = Json::array();
  nobody.erase("cc_addr");
  nobody.erase("bcc_addr");
  EXPECT_EQ(key_of(schedule(nobody)), "error.mail.compose_failed");

  auto big = dir.path() / "picked" / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to 26,214,400 (25 × 1024 × 1024) and writing one byte gives a file of 26,214,401
    // bytes, one past the limit. The enclosing block closes the stream, so the full size is on
    // disk before scheduling.
    out.seekp(26'214'400);
    out.put('x');
  }
  // Every path is granted now, so the refusal can only come from the size.
  mail::compose::install_attachment_grant([](const std::string&, const std::filesystem::path&) { return true; });
  auto heavy = request();
  heavy["attachments"] = {{{"filename", "big.bin"}, {"path", big.string()}}};
  auto refused = schedule(heavy);
  EXPECT_EQ(key_of(refused), "error.mail.attachment_total_exceeded");
  EXPECT_EQ(refused.error().value["params"].value("limit", ""), "25.0 MB");

  // The same request was accepted in the test above; only the missing grant makes it fail.
  mail::compose::install_attachment_grant({});
  EXPECT_EQ(key_of(schedule(request())), "error.mail.attachment_failed");
  EXPECT_TRUE(service_requests().empty());
}

}  // namespace
}  // namespace brimlet::testing
