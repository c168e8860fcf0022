// The contact commands of the running program over `brimlet call`: a .vcf file chosen in the open panel previewed,
// a file the panel never answered refused, an export only to a path the save panel chose, and the reads of a
// store without contacts.
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_sandbox.h"

namespace brimlet::testing {
namespace {

namespace fs = std::filesystem;

TEST(ContactsIpc, PreviewExportAndReadsOverTheSocket) {
  Sandbox sandbox(SandboxOptions{.env = {{"BRIMLET_DIALOG_POLICY", "first"}}});
  const fs::path chosen = sandbox.root() / "chosen.vcf";
  std::ofstream(chosen, std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nitem1.TEL:1\r\nitem1.X-ABLabel:Boss\r\nEND:VCARD\r\n"
         "begin:vcard\r\nFN:x\r\nend:vcard\r\nBEGIN:VCARD\r\nEMAIL:a@example.org\r\nEND:VCARD\r\n";
  const fs::path panel = sandbox.root() / "panel-paths";
  std::ofstream(panel, std::ios::binary) << chosen.string() << "\n";
  ::setenv("BRIMLET_PANEL_PATHS", panel.c_str(), 1);
  auto instance = start(sandbox, "contacts");

  auto refused = call(sandbox, "parse_vcf_file_cmd", {{"filePath", chosen.string()}});
  EXPECT_EQ(refused.code, 1) << "not chosen yet";
  EXPECT_EQ(refused.value.value("message", ""), "error.file.read_failed") << refused.value.dump();

  auto picked = call(sandbox, "pick_compose_attachment_files", nlohmann::json::object());
  ASSERT_EQ(picked.code, 0) << picked.value.dump();
  auto preview = call_text(sandbox, "parse_vcf_file_cmd", {{"filePath", chosen.string()}});
  ASSERT_EQ(preview.code, 0) << preview.text;
  const auto parsed = nlohmann::json::parse(preview.text);
  EXPECT_EQ(parsed["failed"], 1);
  ASSERT_EQ(parsed["contacts"].size(), 2u);
  EXPECT_EQ(parsed["contacts"][0]["id"], "import-0");
  EXPECT_EQ(parsed["contacts"][0]["phones"][0]["label_name"], "Boss");
  EXPECT_EQ(parsed["contacts"][1]["id"], "import-2");
  EXPECT_EQ(member_names(preview.text), (std::vector<std::string>{"contacts", "failed"}));

  const std::string page_path = (sandbox.root() / "made-up.vcf").string();
  auto export_refused = call(sandbox, "export_contacts_to_vcf_cmd",
                             {{"accountIds", {"acc"}}, {"contactIds", {"c"}}, {"filePath", page_path}});
  EXPECT_EQ(export_refused.code, 1);
  EXPECT_EQ(export_refused.value.value("message", ""), "error.file.write_failed");
  auto books = call(sandbox, "list_address_books_cmd", {{"accountId", "nobody"}});
  ASSERT_EQ(books.code, 0);
  EXPECT_EQ(books.value, nlohmann::json::array());
  auto missing = call(sandbox, "get_contact_cmd", {{"contactId", "nope"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.value.value("message", ""), "error.database.query_failed");
  auto nobody = call(sandbox, "contacts_find_by_email_cmd", {{"email", "x@example.org"}});
  ASSERT_EQ(nobody.code, 0);
  EXPECT_TRUE(nobody.value.is_null());
  ::unsetenv("BRIMLET_PANEL_PATHS");
}

}  // namespace
}  // namespace brimlet::testing
