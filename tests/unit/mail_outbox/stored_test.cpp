// Stored messages read back for composing: the compose request a draft or Outbox row stands for, the inline
// images a reopened message carries (recovering a file its row no longer names), the answer's prefill, and
// which local files a compose request may attach.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "mail/compose/path_guard.h"
#include "mail/outbox/inline_images.h"
#include "mail/outbox/load_request.h"
#include "mail/outbox/reply_data.h"
#include "outbox_fixture.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;

// Each test writes rows, and files where needed, then calls one reading routine and compares what
// comes back. No message is sent; the fixture provides the pool and the data folder that the files
// are placed in.
class StoredTest : public OutboxTest {
 protected:
  // Empty strings are stored as NULL, so a test leaves a column unset by passing "". The content
  // is given as hex and becomes a blob literal: "89504E47" is stored as four bytes.
  void add_attachment(const std::string& id, const std::string& message, const std::string& part, int is_inline,
                      const std::string& filename, const std::string& mime, const std::string& cid,
                      const std::string& local_path, const std::string& content_hex) {
    auto v = [](const std::string& s) { return s.empty() ? std::string("NULL") : "'" + s + "'"; };
    exec(pool, "INSERT INTO attachments (id, message_id, part_id, is_inline, filename, mime_type, content_id, "
               "local_path, content) VALUES ('" + id + "', '" + message + "', '" + part + "', " +
                   std::to_string(is_inline) + ", " + v(filename) + ", " + v(mime) + ", " + v(cid) + ", " +
                   v(local_path) + ", " + (content_hex.empty() ? "NULL" : "X'" + content_hex + "'") + ")");
  }
};

// One row gathers the odd cases: unreadable, empty and filled address lists, a NULL subject, no
// body, and attachments with and without a local file.
TEST_F(StoredTest, RowReadsBackAsTheRequestItWasSavedFrom) {
  exec(pool, R"(INSERT INTO messages (id, account_id, thread_id, subject, to_addr, cc_addr, bcc_addr, from_addr,
               in_reply_to, references_, individual_send, priority, created_at, updated_at) VALUES
               ('m1', 'acc', 'm1', NULL, 'not json', '[]', '[{"email":"b@x.test","name":"B"}]',
                '[{"email":"alias@x.test","name":null}]', '<p@x>', '<r@x>', 1, 'high', 'x', 'x'))");
  // Inserted from 12 down to 1, so neither insertion order nor text order gives the expected list.
  for (int i = 12; i >= 1; --i)
    add_attachment("f" + std::to_string(i), "m1", std::to_string(i), 0, "file" + std::to_string(i), "",
                   "", i == 5 ? "" : "/tmp/f" + std::to_string(i), "");
  // The two inline rows are opposites: this one has content but no path, the next a path but no
  // content. Only this one comes back as an inline image, and neither is counted among the
  // attachments.
  add_attachment("img", "m1", "13", 1, "", "", "cid1", "", "89504E47");
  add_attachment("noimg", "m1", "14", 1, "x.png", "image/png", "cid2", "/tmp/x.png", "");
  auto r = run(mail::outbox::load_compose_request(pool, "m1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->to_addr.empty());  // unreadable text is an empty list, not a failure
  // An empty Cc list reads back as no list at all, whereas the To list is always present and
  // merely empty.
  EXPECT_FALSE(r->cc_addr);
  ASSERT_TRUE(r->bcc_addr);
  EXPECT_EQ(r->bcc_addr->at(0).name, "B");
  // The row does have a from_addr; it is left out of the request on purpose of the check here, so
  // a caller that needs the sender must set it again.
  EXPECT_FALSE(r->from);  // never restored
  EXPECT_EQ(r->subject, "");
  EXPECT_EQ(r->body_text, "");
  EXPECT_FALSE(r->body_html);
  EXPECT_TRUE(r->individual_send);
  EXPECT_EQ(r->priority, mail::compose::MailPriority::high);
  EXPECT_EQ(r->in_reply_to, "<p@x>");
  ASSERT_TRUE(r->attachments);
  // Twelve ordinary attachments less the one without a path.
  ASSERT_EQ(r->attachments->size(), 11u);  // part 5 has no local file
  EXPECT_EQ(r->attachments->at(0).filename, "file1");
  // Without part 5 the order is 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, which puts 11 at index 9.
  // Sorted as text, index 9 would hold file8.
  EXPECT_EQ(r->attachments->at(9).filename, "file11");  // numeric order, not text order
  EXPECT_FALSE(r->attachments->at(0).mime_type);
  ASSERT_TRUE(r->inline_images);
  ASSERT_EQ(r->inline_images->size(), 1u);
  EXPECT_EQ(r->inline_images->at(0).base64, "iVBORw==");
  // The row has no mime type, and the request gets the generic one in its place.
  EXPECT_EQ(r->inline_images->at(0).mime_type, "application/octet-stream");
  EXPECT_EQ(run(mail::outbox::load_compose_request(pool, "nope")).error(), "error.mail.not_found: id=nope");
}

// Four rows cover the sources of an image: stored content, a file found by its name in the inline
// folder, a name that two files match, and content without a content id.
TEST_F(StoredTest, InlineImagesComeFromContentFileOrASingleOrphan) {
  add_outbox_row("m1", "[]");
  const fs::path inline_dir = data / "attachments" / "m1" / "inline";
  fs::create_directories(inline_dir);
  // Files in this folder have a number and an underscore before the name, so "17_chart.png" is the
  // match for a row named chart.png.
  std::ofstream(inline_dir / "17_chart.png", std::ios::binary) << "orphan-bytes";
  // Both files match dup.png. Picking one could show the wrong picture, so that row gets no image.
  std::ofstream(inline_dir / "3_dup.png", std::ios::binary) << "a";
  std::ofstream(inline_dir / "4_dup.png", std::ios::binary) << "b";
  // The content is used although the path leads nowhere, and the brackets around the content id
  // are taken off: "<c1>" comes back as "c1".
  add_attachment("a", "m1", "1", 1, "stale.png", "", "<c1>", "/nonexistent", "89504E470D0A1A0A");
  // With no content and no file at its path, this row depends on the single match in the folder.
  add_attachment("b", "m1", "2", 1, "chart.png", "image/png", "c2", "/nonexistent", "");
  add_attachment("c", "m1", "3", 1, "dup.png", "image/png", "c3", "", "");
  // It has content, but without a content id the body has nothing to refer to it by.
  add_attachment("d", "m1", "4", 1, "none.png", "", "", "", "00");
  std::optional<fs::path> root = data;
  auto images = run(mail::outbox::load_inline_images(pool, "m1", root));
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 2u);  // the ambiguous orphan and the row without a content id are left out
  EXPECT_EQ(images->at(0).content_id, "c1");
  EXPECT_EQ(images->at(0).mime_type, "image/png");  // sniffed from the stored bytes
  EXPECT_EQ(images->at(1).content_id, "c2");
  // The base64 form of "orphan-bytes", which proves that the file's bytes were read.
  EXPECT_EQ(images->at(1).base64, "b3JwaGFuLWJ5dGVz");
}

// First the References rule by itself, then one stored message read as a reply and as a forward to
// show which fields differ.
TEST_F(StoredTest, AnswerPrefillAndItsReferences) {
  struct Case {
    std::optional<std::string> references, message_id, expected;
  };
  // The answered message's id is added at the end, and folded white space shrinks to one space. An
  // id already listed is not added again, even when it stands there without brackets, as "m@x"
  // does. If the message has no id, or a blank one, there is no result even when older references
  // exist.
  const std::vector<Case> cases{
      {std::nullopt, "<m@x>", "<m@x>"},
      {"<a@x>\r\n   <b@x>", "<m@x>", "<a@x> <b@x> <m@x>"},
      {"<a@x> m@x", "<m@x>", "<a@x> m@x"},
      {"<a@x>", std::nullopt, std::nullopt},
      {"<a@x>", "   ", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mail::outbox::build_reply_references(c.references, c.message_id), c.expected)
        << c.references.value_or("-");

  // The sender is unreadable text while reply_to is valid JSON, so the two address results below
  // can be told apart.
  exec(pool, R"(INSERT INTO messages (id, account_id, thread_id, subject, from_addr, reply_to, message_id, date,
               created_at, updated_at) VALUES ('src', 'acc', 'src', 'Re: hi', 'oops', '[{"email":"r@x.test"}]',
               '<m@x>', '2024-05-01T00:00:00+00:00', 'x', 'x'))");
  exec(pool, "INSERT INTO message_bodies (id, message_id, html, text, is_loaded, created_at) VALUES "
             "('b', 'src', '', 'quoted', 1, 'x')");
  // This link to the Sent folder is what makes from_sent true.
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('src', 'sent')");
  auto reply = run(mail::outbox::get_reply_data(pool, "src", false));
  ASSERT_TRUE(reply);
  auto json = mail::outbox::to_json_value(*reply);
  // The prefix is added without looking for one already there, so "Re: hi" gains a second "Re: ".
  EXPECT_EQ(json["subject"], "Re: Re: hi");
  EXPECT_EQ(json["from_addr"], nlohmann::json::array());
  EXPECT_EQ(json["reply_to_addr"][0]["email"], "r@x.test");
  // The stored HTML is an empty string and comes back as null, so only the plain text is left to
  // quote.
  EXPECT_EQ(json["quoted_html"], nullptr);
  EXPECT_EQ(json["quoted_text"], "quoted");
  EXPECT_EQ(json["in_reply_to"], "<m@x>");
  EXPECT_EQ(json["from_sent"], true);
  auto forward = mail::outbox::to_json_value(*run(mail::outbox::get_reply_data(pool, "src", true)));
  EXPECT_EQ(forward["subject"], "Fwd: Re: hi");
  // A forward has no one to answer: it names no reply address and no In-Reply-To, yet it keeps the
  // References.
  EXPECT_EQ(forward["reply_to_addr"], nlohmann::json::array());
  EXPECT_EQ(forward["in_reply_to"], nullptr);
  EXPECT_EQ(forward["references"], "<m@x>");
  EXPECT_EQ(run(mail::outbox::get_reply_data(pool, "nope", false)).error().message, "error.mail.not_found");
}

// A path passes in one of three ways: it lies under the attachments folder, it is already stored
// as an attachment of the same account, or the installed grant allows it. In each case it must
// lead to an existing regular file.
TEST_F(StoredTest, ComposeRequestsAttachOnlyAllowedRegularFiles) {
  const fs::path root = data / "guard";
  const fs::path allowed = root / "attachments";
  fs::create_directories(allowed / "x");
  fs::create_directories(data / "elsewhere");
  std::ofstream(allowed / "x" / "ok.txt") << "ok";
  std::ofstream(data / "elsewhere" / "stored.txt") << "stored";
  std::ofstream(data / "elsewhere" / "other.txt") << "other";
  std::ofstream(data / "elsewhere" / "granted.txt") << "granted";
  // The link itself lies inside the allowed folder and its target outside, so a check of the
  // written path alone would let it through.
  fs::create_symlink(data / "elsewhere" / "other.txt", allowed / "x" / "link.txt");
  const std::string fifo = (allowed / "x" / "pipe").string();
  // Opening a pipe for reading can block until a writer appears, so this case also shows that the
  // check returns without waiting for one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  add_outbox_row("old", "[]");
  // The row hangs on a message of account "acc", and that ownership is what allows stored.txt for
  // "acc" but not for "other".
  exec(pool, "INSERT INTO attachments (id, message_id, part_id, local_path) VALUES ('s', 'old', '1', '" +
                 (data / "elsewhere" / "stored.txt").string() + "')");
  // Grants by account and file name, so the same file passes for "acc" and fails for "other".
  mail::compose::install_attachment_grant(
      [&](const std::string& account, const fs::path& p) { return account == "acc" && p.filename() == "granted.txt"; });
  struct Case {
    std::string path;
    std::string account;
    bool allowed;
  };
  // Stored.txt, granted.txt and other.txt share one folder outside the root, so the differing
  // results come from the stored row and the grant, not from the place.
  const std::vector<Case> cases{
      {(allowed / "x" / "ok.txt").string(), "acc", true},
      {(allowed / "x" / ".." / ".." / "elsewhere" / "other.txt").string(), "acc", false},  // climbs out
      {(allowed / "x" / "link.txt").string(), "acc", false},  // a link out of the folder counts where it points
      {fifo, "acc", false},                                   // not a regular file
      {(allowed / "x").string(), "acc", false},               // a folder
      {(allowed / "x" / "missing").string(), "acc", false},
      {(data / "elsewhere" / "stored.txt").string(), "acc", true},     // already this account's attachment
      {(data / "elsewhere" / "stored.txt").string(), "other", false},  // but not another account's
      {(data / "elsewhere" / "granted.txt").string(), "acc", true},
      {(data / "elsewhere" / "granted.txt").string(), "other", false},
  };
  for (const auto& c : cases) {
    auto r = request_to({"b@x.test"});
    r.attachments = std::vector<mail::compose::AttachmentEntry>{{"f", c.path, std::nullopt}};
    std::optional<fs::path> attachments_root = allowed;
    auto checked = run(mail::compose::check_attachment_paths(pool, c.account, r, attachments_root));
    EXPECT_EQ(checked.has_value(), c.allowed) << c.path << " " << c.account;
    if (!checked) {
      // Every refusal looks the same to the caller, whether the file is missing, of the wrong type
      // or not allowed.
      EXPECT_EQ(checked.error().code, error::ErrorCode::validation);
      EXPECT_EQ(checked.error().message, "error.mail.attachment_failed");
    }
  }
  // The grant is process-wide, so it is taken out again for the tests that follow.
  mail::compose::install_attachment_grant(nullptr);
}

}  // namespace
}  // namespace brimlet::test
