// The contact commands of the running program over `brimlet call`: a .vcf file chosen in the open panel previewed,
// a file the panel never answered refused, an export only to a path the save panel chose, the reads and the export
// against each way a path can be granted, and the reads of a store without contacts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  EXPECT_EQ(missing.value.value("code", ""), "NOT_FOUND") << missing.value.dump();
  EXPECT_EQ(missing.value.value("message", ""), "error.contacts.not_found");
  auto nobody = call(sandbox, "contacts_find_by_email_cmd", {{"email", "x@example.org"}});
  ASSERT_EQ(nobody.code, 0);
  EXPECT_TRUE(nobody.value.is_null());
  ::unsetenv("BRIMLET_PANEL_PATHS");
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file chosen to be read (the compose window's panel, the contacts screen's own panel) is read and never written
// over; a path a save panel answered (the download save panel, the contacts screen's own) is written and never
// read; a path nobody chose is neither. A file dropped onto a compose window is granted as a panel's pick, but no
// command makes a drop: that row is shown in-process, with the compose window.
TEST(ContactsIpc, ReadsTakeOpenedFilesAndTheExportOnlySavedPaths) {
  Sandbox sandbox(SandboxOptions{.env = {{"BRIMLET_DIALOG_POLICY", "first"}}});
  const fs::path panel = sandbox.root() / "panel-paths";
  std::ofstream(panel, std::ios::binary) << "";
  ::setenv("BRIMLET_PANEL_PATHS", panel.c_str(), 1);
  auto instance = start(sandbox, "contacts-grants");
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n";
  auto answer_panel = [&](const std::vector<fs::path>& paths) {
    std::ofstream out(panel, std::ios::binary | std::ios::trunc);
    for (const auto& p : paths) out << p.string() << "\n";
  };
  auto make = [&](const std::string& name, const std::string& bytes) {
    const fs::path path = sandbox.root() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // Grants the two files of a row the way the row names; the files exist before the call, except for the save
  // panel, which offers only free names: its files are made after the choice.
  auto grant = [&](const std::string& how, const fs::path& vcf, const fs::path& png) {
    if (how == "none") return;
    answer_panel({vcf, png});
    if (how == "compose-open-panel") {
      auto picked = call(sandbox, "pick_compose_attachment_files", nlohmann::json::object());
      ASSERT_EQ(picked.code, 0) << picked.value.dump();
    } else if (how == "contacts-open-panel") {
      auto picked = call(sandbox, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
      ASSERT_EQ(picked.code, 0) << picked.value.dump();
      EXPECT_EQ(picked.value, (nlohmann::json{vcf.string(), png.string()}));
    } else if (how == "save-panel") {
      for (const auto& p : {vcf, png}) {
        answer_panel({p});
        auto picked = call(sandbox, "pick_save_file_path", {{"defaultFileName", p.filename().string()}});
        ASSERT_EQ(picked.code, 0) << picked.value.dump();
        ASSERT_EQ(picked.value, p.string());
      }
    } else if (how == "contacts-save-panel") {
      // The name the user keeps is taken in the folder the page offered.
      for (const auto& p : {vcf, png}) {
        answer_panel({p.filename()});
        auto picked = call(sandbox, "plugin:dialog|save", {{"options", {{"defaultPath", p.string()}}}});
        ASSERT_EQ(picked.code, 0) << picked.value.dump();
        ASSERT_EQ(picked.value, p.string());
      }
    }
  };
  struct Row {
    std::string how;
    bool read, written;
  };
  const std::vector<Row> rows = {
      {"none", false, false},
      {"compose-open-panel", true, false},
      {"contacts-open-panel", true, false},
      {"save-panel", false, true},
      {"contacts-save-panel", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    const fs::path vcf = sandbox.root() / (row.how + ".vcf");
    const fs::path png = sandbox.root() / (row.how + ".png");
    const bool made_after = row.how.ends_with("save-panel");
    if (!made_after) make(vcf.filename().string(), card), make(png.filename().string(), "pic");
    grant(row.how, vcf, png);
    if (made_after) make(vcf.filename().string(), card), make(png.filename().string(), "pic");

    auto preview = call(sandbox, "parse_vcf_file_cmd", {{"filePath", vcf.string()}});
    EXPECT_EQ(preview.code, row.read ? 0 : 1) << preview.value.dump();
    if (!row.read) {
      EXPECT_EQ(preview.value.value("message", ""), "error.file.read_failed");
    }
    auto image = call(sandbox, "read_image_file_cmd", {{"filePath", png.string()}});
    EXPECT_EQ(image.code, row.read ? 0 : 1) << image.value.dump();
    if (!row.read) EXPECT_EQ(image.value.value("message", ""), "error.contacts.photo_read_failed");
    else EXPECT_EQ(image.value.value("base64", ""), "cGlj");

    auto exported = call(sandbox, "export_contacts_to_vcf_cmd",
                         {{"accountIds", {"acc"}}, {"contactIds", {"c"}}, {"filePath", vcf.string()}});
    EXPECT_EQ(exported.code, row.written ? 0 : 1) << exported.value.dump();
    if (row.written) {
      EXPECT_EQ(exported.value, (nlohmann::json{{"exported", 0}, {"skipped", 1}}));
    } else {
      EXPECT_EQ(exported.value.value("code", ""), "VALIDATION") << exported.value.dump();
      EXPECT_EQ(exported.value.value("message", ""), "error.file.write_failed");
    }
    EXPECT_EQ(contents(vcf), card);
  }

  // The contacts screen's panel asked for one file answers one path, not a list; cancelled, it answers null and
  // grants nothing.
  const fs::path single = make("single.vcf", card);
  answer_panel({single});
  auto one = call(sandbox, "plugin:dialog|open",
                  {{"options", {{"filters", {{{"name", "vCard"}, {"extensions", {"vcf"}}}}}}}});
  ASSERT_EQ(one.code, 0) << one.value.dump();
  EXPECT_EQ(one.value, single.string());
  const fs::path unanswered = make("unanswered.vcf", card);
  answer_panel({});
  auto cancelled = call(sandbox, "plugin:dialog|open", nlohmann::json::object());
  ASSERT_EQ(cancelled.code, 0) << cancelled.value.dump();
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(call(sandbox, "parse_vcf_file_cmd", {{"filePath", unanswered.string()}}).code, 1);
  auto mistyped = call(sandbox, "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}});
  EXPECT_EQ(mistyped.code, 1) << mistyped.value.dump();

  // The contacts screen's save panel cancelled answers null and grants nothing; a bare name with no folder to put
  // it in, or a mistyped option, is a failure, not a path.
  const fs::path unsaved = sandbox.root() / "unsaved.vcf";
  answer_panel({});
  auto no_save = call(sandbox, "plugin:dialog|save", {{"options", {{"defaultPath", unsaved.string()}}}});
  ASSERT_EQ(no_save.code, 0) << no_save.value.dump();
  EXPECT_TRUE(no_save.value.is_null());
  auto not_written = call(sandbox, "export_contacts_to_vcf_cmd",
                          {{"accountIds", {"acc"}}, {"contactIds", {"c"}}, {"filePath", unsaved.string()}});
  EXPECT_EQ(not_written.value.value("message", ""), "error.file.write_failed") << not_written.value.dump();
  answer_panel({"bare.vcf"});
  auto nowhere = call(sandbox, "plugin:dialog|save", {{"options", {{"defaultPath", "contacts.vcf"}}}});
  EXPECT_EQ(nowhere.code, 1) << nowhere.value.dump();
  auto mistyped_save = call(sandbox, "plugin:dialog|save", {{"options", {{"defaultPath", 7}}}});
  EXPECT_EQ(mistyped_save.code, 1) << mistyped_save.value.dump();
  ::unsetenv("BRIMLET_PANEL_PATHS");
}

TEST(ContactsIpc, EditorAndScreenCommandsReadTheirArgumentsAndRefuseWithoutWriting) {
  Sandbox sandbox(SandboxOptions{.env = {{"BRIMLET_DIALOG_POLICY", "first"}}});
  const fs::path picture = sandbox.root() / "face.PNG";
  std::ofstream(picture, std::ios::binary) << "pic";
  const fs::path panel = sandbox.root() / "panel-paths";
  std::ofstream(panel, std::ios::binary) << picture.string() << "\n";
  ::setenv("BRIMLET_PANEL_PATHS", panel.c_str(), 1);
  auto instance = start(sandbox, "contacts-editor");

  auto no_fields = call(sandbox, "create_contact_cmd",
                        {{"accountId", "acc"}, {"request", {{"address_book_id", "b"}, {"display_name", "A"}}}});
  EXPECT_EQ(no_fields.code, 1) << no_fields.value.dump();
  EXPECT_NE(no_fields.value.dump().find("fields"), std::string::npos) << no_fields.value.dump();
  auto foreign = call(sandbox, "create_contact_cmd",
                      {{"accountId", "acc"}, {"request", {{"address_book_id", "b"}, {"display_name", "A"}, {"fields", nlohmann::json::array()}}}});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.value.value("message", ""), "error.contacts.address_book_not_found") << foreign.value.dump();
  EXPECT_EQ(foreign.value.value("code", ""), "NOT_FOUND");
  auto gone = call(sandbox, "delete_contact_cmd", {{"accountId", "acc"}, {"contactId", "nope"}});
  EXPECT_EQ(gone.code, 0) << gone.value.dump();
  auto update = call(sandbox, "update_contact_cmd", {{"accountId", "acc"}, {"contactId", "nope"}, {"request", {{"starred", "yes"}}}});
  EXPECT_EQ(update.code, 1) << "a mistyped member refuses the call";

  auto listed = call(sandbox, "list_contacts_cmd", {{"accountId", "acc"}, {"query", "*:"}, {"limit", 0}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  EXPECT_EQ(listed.value, nlohmann::json::array());
  auto searched = call(sandbox, "list_contacts_cmd", {{"accountId", "acc"}, {"query", "sor\" OR x"}, {"category", "  "}});
  ASSERT_EQ(searched.code, 0) << searched.value.dump();
  auto negative = call(sandbox, "list_contacts_cmd", {{"accountId", "acc"}, {"limit", -1}});
  EXPECT_EQ(negative.code, 1);
  auto categories = call(sandbox, "list_contact_categories_cmd", {{"accountId", "acc"}});
  ASSERT_EQ(categories.code, 0);
  EXPECT_EQ(categories.value, nlohmann::json::array());
  auto book = call(sandbox, "set_address_book_sync_cmd", {{"bookId", "nope"}, {"enabled", false}});
  EXPECT_EQ(book.code, 1);
  EXPECT_EQ(book.value.value("message", ""), "error.contacts.address_book_not_found");
  auto labels = call(sandbox, "list_contact_labels_cmd", {{"accountId", "acc"}});
  EXPECT_EQ(labels.code, 1);
  // No account has that id, so there are no labels to write, whatever kind it might have been.
  EXPECT_EQ(labels.value.value("message", ""), "error.account.not_found");
  EXPECT_EQ(labels.value.value("code", ""), "NOT_FOUND");
  auto synced = call(sandbox, "sync_contacts_cmd", {{"accountId", "acc"}});
  // An account with no address book on any server: the passes run and count nothing.
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(synced.value.value("contacts_synced", -1), 0) << synced.value.dump();
  auto names = call(sandbox, "resolve_recipient_names", {{"accountId", "acc"}, {"emails", {" a@x.test ", "a@x.test"}}});
  ASSERT_EQ(names.code, 0) << "name resolution never fails: " << names.value.dump();
  EXPECT_EQ(names.value, nlohmann::json::array());
  auto company = call(sandbox, "recipients_get_company", {{"accountId", "acc"}, {"query", "ab"}, {"limit", 5}});
  EXPECT_EQ(company.code, 1) << "not the main account: " << company.value.dump();
  auto recent = call(sandbox, "recipients_get_recent", {{"accountId", "acc"}, {"query", ""}, {"limit", 5}});
  ASSERT_EQ(recent.code, 0);
  EXPECT_EQ(recent.value, nlohmann::json::array());
  auto photo = call(sandbox, "get_contact_photo_cmd", {{"contactId", "nope"}});
  ASSERT_EQ(photo.code, 0);
  EXPECT_TRUE(photo.value.is_null());

  auto unchosen = call(sandbox, "read_image_file_cmd", {{"filePath", picture.string()}});
  EXPECT_EQ(unchosen.code, 1);
  EXPECT_EQ(unchosen.value.value("message", ""), "error.contacts.photo_read_failed");
  auto picked = call(sandbox, "pick_compose_attachment_files", nlohmann::json::object());
  ASSERT_EQ(picked.code, 0) << picked.value.dump();
  auto image = call_text(sandbox, "read_image_file_cmd", {{"filePath", picture.string()}});
  ASSERT_EQ(image.code, 0) << image.text;
  EXPECT_EQ(image.text.substr(0, image.text.find_last_not_of(" \n") + 1), R"({"base64":"cGlj","mime":"image/png"})");
  ::unsetenv("BRIMLET_PANEL_PATHS");
}

}  // namespace
}  // namespace brimlet::testing
