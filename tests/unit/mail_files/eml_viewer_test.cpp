// The .eml viewer's commands: one path rule (inside the attachments folder, or handed to the program), the parsed
// document, parts saved under the attachments folder, and copies that go only where the user chose.
#include <sys/stat.h>

#include "mail/eml_viewer/path_rule.h"
#include "unit/mail_files/file_commands_fixture.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
namespace ev = brimlet::mail::eml_viewer;
using files_fixture::write;

// Four parts: an HTML body that refers to cid:logo, the image with that Content-ID, an attachment
// whose name tries to climb out of its folder, and an attachment with no name. The line break
// before each boundary belongs to the boundary, so the saved parts end without one.
const std::string kMessage =
    "Subject: Quarterly\r\n"
    "From: a@example.com\r\n"
    "X-A: one\r\n"
    "  two\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>see <img src=\"cid:logo\"></p>\r\n"
    "--b\r\n"
    "Content-Type: image/png\r\n"
    "Content-ID: <logo>\r\n"
    "Content-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgpJSERS\r\n"
    "--b\r\n"
    "Content-Type: application/pdf; name=\"../report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"../report.pdf\"\r\n"
    "\r\n"
    "PDF-BYTES\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "RAW\r\n"
    "--b--\r\n";

class EmlViewer : public files_fixture::FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    // The allowlist is reached through a global function and would otherwise keep the files that
    // an earlier test handed over.
    ev::external_eml_allowlist().clear_for_tests();
    inside = data / "attachments" / "m" / "mail.eml";
    write(inside, kMessage);
  }
  fs::path inside;
};

TEST_F(EmlViewer, PathRuleAdmitsTheAttachmentsFolderAndHandedOverFilesOnly) {
  write(user / "outside.eml", kMessage);
  write(data / "attachments" / "m" / "-x.eml", kMessage);
  fs::create_symlink(user / "outside.eml", data / "attachments" / "m" / "out-link.eml");
  fs::create_symlink(inside, user / "in-link.eml");

  struct Case {
    fs::path path;
    std::string code;  // empty: allowed
  };
  // Links are judged by where they lead: in-link.eml lies outside but points into the folder and
  // passes, while out-link.eml lies inside but points out and is refused. A name that starts with
  // a hyphen is refused even inside the folder, and a missing file has a code of its own.
  const std::vector<Case> before = {
      {inside, ""},
      {user / "in-link.eml", ""},
      {data / "attachments" / "m" / "out-link.eml", "VALIDATION"},
      {data / "attachments" / "m" / "-x.eml", "VALIDATION"},
      {user / "outside.eml", "VALIDATION"},
      {user / "missing.eml", "NOT_FOUND"},
  };
  for (const auto& c : before) {
    auto got = ev::ensure_path_under_attachments(c.path.string());
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(error::code_text(got.error().code), c.code) << c.path;
      // Both codes come with the same message key, so only the code tells the cases apart.
      EXPECT_EQ(got.error().message, ev::kAttachmentFailed);
    }
  }
  // One file, one key, whichever way it was reached.
  EXPECT_EQ(ev::eml_viewer_key(*ev::ensure_path_under_attachments((user / "in-link.eml").string())),
            ev::eml_viewer_key(fs::canonical(inside)));

  // Handed to the program: the link's target and the hyphen name pass from then on.
  ev::external_eml_allowlist().add(fs::canonical(user / "outside.eml"));
  ev::external_eml_allowlist().add(fs::canonical(data / "attachments" / "m" / "-x.eml"));
  for (const auto& p : {user / "outside.eml", data / "attachments" / "m" / "out-link.eml",
                        data / "attachments" / "m" / "-x.eml"}) {
    EXPECT_TRUE(ev::ensure_path_under_attachments(p.string())) << p;
  }

  // Without an attachments folder a missing file is refused as not allowed.
  ev::EmlAllowlist empty;
  // The list is locked before it is handed to ensure_path_allowed, and the lock is held until the
  // test ends.
  auto guard = empty.lock();
  auto missing = ev::ensure_path_allowed(std::nullopt, empty, (user / "missing.eml").string());
  ASSERT_FALSE(missing);
  // The same missing path gave NOT_FOUND above, where there was an attachments folder to judge it
  // against.
  EXPECT_EQ(error::code_text(missing.error().code), "VALIDATION");
}

TEST_F(EmlViewer, ParsedDocumentCarriesHeadersBodiesPartsAndReferencedImages) {
  auto doc = call("parse_eml_file", {{"path", inside.string()}});
  ASSERT_TRUE(doc) << doc.error().value.dump();
  EXPECT_EQ((*doc)["subject"], "Quarterly");
  // Index 2 follows Subject and From. The value was folded over two lines, and the line break with
  // its indent becomes a single space.
  EXPECT_EQ((*doc)["headers"][2], (nlohmann::json{{"name", "X-A"}, {"value", "one two"}}));
  ASSERT_EQ((*doc)["inline_images"].size(), 1u) << doc->dump();
  EXPECT_EQ((*doc)["inline_images"][0]["content_id"], "logo");
  EXPECT_EQ((*doc)["inline_images"][0]["mime_type"], "image/png");
  EXPECT_EQ((*doc)["inline_images"][0]["base64"], "iVBORw0KGgpJSERS");
  const auto& parts = (*doc)["attachments"];
  // The referenced image is listed under inline_images only, so two attachments remain and their
  // ordinals run from 1 without a gap.
  ASSERT_EQ(parts.size(), 2u) << doc->dump();
  EXPECT_EQ(parts[0]["ordinal"], 1);
  // The name is reported just as the message has it. The path is removed only when the part is
  // saved.
  EXPECT_EQ(parts[0]["filename"], "../report.pdf");
  EXPECT_EQ(parts[1]["ordinal"], 2);

  // The same message without a cid: reference lists no inline image.
  std::string plain = kMessage;
  // The 8 is the length of cid:logo, and the new text has the same length, so the image part stays
  // in the message and only the reference to it is gone.
  plain.replace(plain.find("cid:logo"), 8, "logo.png");
  write(data / "attachments" / "m" / "plain.eml", plain);
  auto no_cid = call("parse_eml_file", {{"path", (data / "attachments" / "m" / "plain.eml").string()}});
  ASSERT_TRUE(no_cid);
  EXPECT_TRUE((*no_cid)["inline_images"].empty());

  // With no line end and no blank line, the whole file is one header field, and a subject alone is
  // enough for a document.
  write(data / "attachments" / "m" / "hi.eml", "Subject: hi");
  auto hi = call("parse_eml_file", {{"path", (data / "attachments" / "m" / "hi.eml").string()}});
  ASSERT_TRUE(hi) << hi.error().value.dump();
  EXPECT_EQ((*hi)["subject"], "hi");
  EXPECT_EQ((*hi)["headers"], (nlohmann::json::array({{{"name", "Subject"}, {"value", "hi"}}})));

  // Header fields alone are not enough: with no subject, body or attachment the parse is refused.
  write(data / "attachments" / "m" / "empty.eml", "X-Only: header\r\nX-Other: two");
  auto empty = call("parse_eml_file", {{"path", (data / "attachments" / "m" / "empty.eml").string()}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().value["code"], "VALIDATION");
  EXPECT_EQ(empty.error().value["detail"], "parsed document has no subject/body/attachments");

  // A FIFO in the folder answers at once instead of waiting for a writer.
  const fs::path fifo = data / "attachments" / "m" / "pipe.eml";
  // The name and place satisfy the path rule, so the refusal carries the parse failure key and not
  // the one for a refused path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = call("parse_eml_file", {{"path", fifo.string()}});
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().value["code"], "NOT_FOUND");
  EXPECT_EQ(piped.error().value["message"], "error.mail.eml_viewer_parse_failed");
}

TEST_F(EmlViewer, SavedPartsLandInThePrivateFolderOfTheFile) {
  // The folder is named by the key of the canonical path, so the expected key has to be made from
  // the same form.
  const std::string key = ev::eml_viewer_key(fs::canonical(inside));
  const fs::path folder = data / "attachments" / "eml" / key;
  // The referenced inline image is not an attachment: the report is the first one.
  auto report = call("save_eml_part", {{"path", inside.string()}, {"ordinal", 1}});
  ASSERT_TRUE(report) << report.error().value.dump();
  // The name ../report.pdf loses its directory part and gets the ordinal in front, which keeps the
  // file in its folder and apart from another part of the same name.
  EXPECT_EQ(*report, (folder / "1_report.pdf").string());
  EXPECT_EQ(brimlet::testing::file_text(folder / "1_report.pdf"), "PDF-BYTES");
  // symlink_status does not follow links, so these are the permissions of the saved entry itself.
  EXPECT_EQ(fs::symlink_status(folder / "1_report.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  auto unnamed = call("save_eml_part", {{"path", inside.string()}, {"ordinal", 2}});
  ASSERT_TRUE(unnamed) << unnamed.error().value.dump();
  // The message gives no name for this part, so only the ordinal prefix is fixed and the content
  // is read from the path that was returned.
  EXPECT_TRUE(unnamed->get<std::string>().starts_with((folder / "2_").string()));
  EXPECT_EQ(brimlet::testing::file_text(unnamed->get<std::string>()), "RAW");

  // Saving again replaces the file, and a link planted at the name is replaced rather than written through.
  write(user / "victim", "keep");
  // The saved file has to go first, because a link cannot be created at a name that is taken.
  fs::remove(folder / "1_report.pdf");
  fs::create_symlink(user / "victim", folder / "1_report.pdf");
  ASSERT_TRUE(call("save_eml_part", {{"path", inside.string()}, {"ordinal", 1}}));
  EXPECT_EQ(brimlet::testing::file_text(user / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "1_report.pdf"));
  EXPECT_EQ(brimlet::testing::file_text(folder / "1_report.pdf"), "PDF-BYTES");

  struct Case {
    std::int64_t ordinal;
    std::string code, detail;
  };
  // Ordinals start at 1, so 0 and negative numbers are invalid input, each with its own detail,
  // while 99 is well formed but matches no part.
  for (const auto& c : std::vector<Case>{{0, "VALIDATION", "ordinal 0 은 없다"},
                                         {-1, "VALIDATION", "잘못된 ordinal=-1"},
                                         {99, "NOT_FOUND", "첨부 파트 없음 ordinal=99"}}) {
    auto got = call("save_eml_part", {{"path", inside.string()}, {"ordinal", c.ordinal}});
    ASSERT_FALSE(got) << c.ordinal;
    EXPECT_EQ(got.error().value["code"], c.code);
    EXPECT_EQ(got.error().value["detail"], c.detail);
  }
  // Only the report and the unnamed part are there: the second save replaced its file, and the
  // refused calls left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(EmlViewer, CopiesGoOnlyWhereTheUserChose) {
  const fs::path dest = user / "copy.eml";
  write(user / "other.eml", "old");
  // The source is allowed here, so the refusal is about the destination, which no file panel has
  // returned.
  auto refused = call("copy_eml_file", {{"srcPath", inside.string()}, {"destPath", (user / "other.eml").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value["code"], "VALIDATION");
  EXPECT_EQ(brimlet::testing::file_text(user / "other.eml"), "old");

  // The panel's answer is set up first, and the pick command then returns that path. This pick is
  // what allows the copy below to write to dest.
  panel_answers({dest});
  auto chosen = call("pick_save_file_path", {{"defaultFileName", "copy.eml"}});
  ASSERT_TRUE(chosen);
  ASSERT_EQ(*chosen, dest.string());
  // The file appears between the pick and the copy. The user's choice still holds, and the old
  // text is replaced completely.
  write(dest, "written meanwhile");
  auto copied = call("copy_eml_file", {{"srcPath", inside.string()}, {"destPath", dest.string()}});
  ASSERT_TRUE(copied) << copied.error().value.dump();
  EXPECT_EQ(brimlet::testing::file_text(dest), kMessage);

  // A granted destination does not make an outside source readable.
  write(user / "outside.eml", "x");
  auto outside = call("copy_eml_file", {{"srcPath", (user / "outside.eml").string()}, {"destPath", dest.string()}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().value["code"], "VALIDATION");
  // The refused copy must leave the result of the earlier one as it was, so the source is checked
  // before the destination is touched.
  EXPECT_EQ(brimlet::testing::file_text(dest), kMessage);
}

}  // namespace
}  // namespace brimlet::commands
