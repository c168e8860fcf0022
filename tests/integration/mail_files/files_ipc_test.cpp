// Mail files over `brimlet call`, with the real program on an IMAP account on Dovecot behind the relay: every
// seeded attachment downloads to a private file under attachments/<message id>/ with exactly the seeded bytes, and
// asking again answers the same path without a fetch; an imported .eml lands on the server and in the store under
// its UID, and its export gives back the file's exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
namespace fs = std::filesystem;

class FilesIpc : public testing::MailProgramTest {
 protected:
  // File panels answer with the paths the test lists (BRIMLET_PANEL_PATHS, inherited by the program).
  FilesIpc() { program_env["BRIMLET_DIALOG_POLICY"] = "first"; }
  void panel_answers(const std::vector<fs::path>& paths) {
    const fs::path list = sandbox->root() / "panel-paths";
    std::ofstream out(list, std::ios::binary);
    for (const auto& p : paths) out << p.string() << "\n";
    ::setenv("BRIMLET_PANEL_PATHS", list.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("BRIMLET_PANEL_PATHS");
    MailProgramTest::TearDown();
  }

  // Whole-message fetches the relay has seen, the ones a download makes.
  std::size_t message_fetches() {
    std::size_t n = 0;
    for (const auto& c : relay->commands())
      if (c.text.starts_with("UID FETCH") && c.text.find("BODY.PEEK[]") != std::string::npos) ++n;
    return n;
  }
  // The commands the relay has seen, for a failure's message.
  std::string command_log() {
    std::string out;
    for (const auto& c : relay->commands()) out += c.text.substr(0, 100) + "\n";
    return out;
  }
};

TEST_F(FilesIpc, DownloadedAttachmentsHoldTheSeededBytesAndAreFetchedOnce) {
  const fs::path seeded = sandbox->root() / "seeded";
  const std::string seed_line = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-attachments.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " " + user +
                                " mailpw INBOX '" + seeded.string() + "' >/dev/null";
  ASSERT_EQ(std::system(seed_line.c_str()), 0) << seed_line;
  const auto manifest = Json::parse(testing::read_file(seeded / "manifest.json"));
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "1"; }, 60s)) << instance->err();
  const std::string message_id = messages_in("INBOX").at(0);
  // The background download takes the whole message too: it is let finish first, as it does while a user reads the
  // list, so that every whole-message fetch counted from here on is a download's. Opened before it stored the body,
  // the message would be fetched by both, and a background fetch that had checked just before could land among the
  // downloads counted below.
  ASSERT_TRUE(testing::eventually([&] {
    return q("SELECT body_fetched FROM messages WHERE id = '" + message_id + "'") == "1";
  }, 120s)) << instance->err();
  // Opening the message answers from the stored body and keeps its attachment rows.
  auto opened = call(*sandbox, "get_message", {{"messageId", message_id}});
  ASSERT_EQ(opened.code, 0) << opened.value.dump();

  std::vector<std::pair<std::string, std::string>> rows;  // (attachment id, part id), in part order
  {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    auto ids = db::query_texts(conn, "SELECT id FROM attachments WHERE message_id = ? AND is_inline = 0 ORDER BY "
                                     "CAST(part_id AS INTEGER)", message_id);
    auto parts = db::query_texts(conn, "SELECT part_id FROM attachments WHERE message_id = ? AND is_inline = 0 "
                                       "ORDER BY CAST(part_id AS INTEGER)", message_id);
    ASSERT_TRUE(ids && parts);
    for (std::size_t i = 0; i < ids->size(); ++i) rows.emplace_back((*ids)[i], (*parts)[i]);
  }
  ASSERT_EQ(rows.size(), manifest.size());

  const fs::path folder = sandbox->app_data() / "attachments" / message_id;
  std::map<std::string, std::string> paths;
  for (const auto& [id, part] : rows) {
    auto downloaded = call(*sandbox, "download_attachment", {{"attachmentId", id}});
    ASSERT_EQ(downloaded.code, 0) << part << ": " << downloaded.value.dump();
    ASSERT_TRUE(downloaded.value.is_string()) << downloaded.value.dump();
    const fs::path path = downloaded.value.get<std::string>();
    const auto& entry = manifest.at(std::stoul(part) - 1);
    EXPECT_EQ(path.parent_path(), folder) << path;
    EXPECT_EQ(testing::read_file(path), testing::read_file(entry["file"].get<std::string>()))
        << "part " << part << " " << entry["name"];
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    paths[part] = path.string();
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::size_t fetched = message_fetches();
  EXPECT_GE(fetched, rows.size());
  for (const auto& [id, part] : rows) {
    auto again = call(*sandbox, "download_attachment", {{"attachmentId", id}});
    ASSERT_EQ(again.code, 0) << again.value.dump();
    EXPECT_EQ(again.value, Json(paths[part]));
  }
  EXPECT_EQ(message_fetches(), fetched) << "cached files are answered without a fetch\n" << command_log();

  // A file the user deleted is fetched again into the same place.
  const auto& [first_id, first_part] = rows.front();
  fs::remove(paths[first_part]);
  auto refetched = call(*sandbox, "download_attachment", {{"attachmentId", first_id}});
  ASSERT_EQ(refetched.code, 0) << refetched.value.dump();
  EXPECT_EQ(refetched.value, Json(paths[first_part]));
  EXPECT_EQ(message_fetches(), fetched + 1) << command_log();
}

TEST_F(FilesIpc, AnImportedFileIsStoredUnderItsUidAndExportsByteForByte) {
  const fs::path file = sandbox->root() / "imported.eml";
  panel_answers({file});
  launch();
  // The folder's first synchronisation takes the server's UIDVALIDITY and resets its memberships, the imported
  // one too (it comes back under a new row later in that pass): the import starts once the folder has its
  // generation, as the user's does on a folder the list shows synchronised.
  ASSERT_TRUE(testing::eventually([&] {
    return q("SELECT uid_validity IS NOT NULL FROM folders WHERE account_id = '" + account +
             "' AND full_path = 'INBOX'") == "1";
  }, 60s)) << instance->err();
  const std::string rfc_id = "imported-" + user + "@example.test";
  const std::string bytes = "Received: from a by b; not a date\r\n"
                            "Received: from c (x; y) by d; Tue, 1 Dec 2026 10:00:00 +0900\r\n"
                            "From: Sender <s@example.test>\r\nMessage-ID: <" + rfc_id + ">\r\n"
                            "Subject: Imported report\r\n\r\nThe body.\r\n";
  std::ofstream(file, std::ios::binary) << bytes;
  // A file the program can read but the user never chose is not sent to the server.
  const fs::path secret = sandbox->root() / "id_rsa";
  std::ofstream(secret, std::ios::binary) << "Message-ID: <secret-" + user + "@x>\r\n\r\n-----BEGIN KEY-----\r\n";
  auto stolen = call(*sandbox, "import_eml_file",
                     {{"accountId", account}, {"folderId", folder_id("INBOX")}, {"path", secret.string()}});
  EXPECT_EQ(stolen.code, 1);
  EXPECT_EQ(stolen.value["code"], "VALIDATION") << stolen.value.dump();
  EXPECT_EQ(stolen.value["message"], "error.mail.import_read_failed");

  auto picked = call(*sandbox, "pick_compose_attachment_files", Json::object());
  ASSERT_EQ(picked.code, 0) << picked.value.dump();
  ASSERT_EQ(picked.value, Json::array({file.string()}));

  auto imported = call(*sandbox, "import_eml_file",
                       {{"accountId", account}, {"folderId", folder_id("INBOX")}, {"path", file.string()}});
  ASSERT_EQ(imported.code, 0) << imported.value.dump();
  EXPECT_EQ(imported.value, Json(nullptr));
  const auto there = on_server("INBOX");
  ASSERT_TRUE(there.contains("<" + rfc_id + ">") || there.contains(rfc_id)) << "on the server";
  EXPECT_FALSE(there.contains("<secret-" + user + "@x>")) << "the unchosen file never reached the server";

  // Stored at once, under the server's UID (no synchronisation needed).
  const std::string id = q("SELECT id FROM messages WHERE account_id = '" + account + "' AND message_id LIKE '%" +
                           rfc_id + "%'");
  ASSERT_FALSE(id.empty());
  ASSERT_NE(id, "<none>");
  const auto uids = there.contains("<" + rfc_id + ">") ? there.at("<" + rfc_id + ">") : there.at(rfc_id);
  EXPECT_EQ(q("SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), std::to_string(uids.back()));

  auto exported = call(*sandbox, "export_message_eml", {{"messageId", id}});
  ASSERT_EQ(exported.code, 0) << exported.value.dump();
  EXPECT_EQ(exported.value["name"], "Imported report.eml");
  EXPECT_EQ(exported.value["mime"], "message/rfc822");
  const fs::path path = exported.value["path"].get<std::string>();
  EXPECT_EQ(path, sandbox->app_data() / "attachments" / id / "original.eml");
  EXPECT_EQ(testing::read_file(path), bytes);
}

// Every command that writes where the user picked, after the pick: a link planted at the path (to a file outside,
// to a folder) is refused and what it names stays as it was; a regular file put there is replaced whole; the pick
// is spent on the save, so the same path again takes a new pick.
TEST_F(FilesIpc, SavesWriteOnlyThePickedFileAndOnlyOnce) {
  const fs::path picked = sandbox->root() / "picked";
  const fs::path outside = sandbox->root() / "outside";
  fs::create_directories(picked);
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "bashrc", std::ios::binary) << "export KEEP=1\n";
  std::ofstream(outside / "folder" / "kept", std::ios::binary) << "kept";
  // The download folder the user's folder settings name, inside the sandbox.
  const fs::path downloads = sandbox->root() / "Downloads";
  fs::create_directories(downloads);
  fs::create_directories(sandbox->root() / "config");
  std::ofstream(sandbox->root() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  panel_answers({});
  seed("INBOX", 1);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "1"; }, 60s)) << instance->err();
  const std::string message_id = messages_in("INBOX").at(0);
  auto exported = call(*sandbox, "export_message_eml", {{"messageId", message_id}});
  ASSERT_EQ(exported.code, 0) << exported.value.dump();
  const std::string eml = exported.value["path"].get<std::string>();
  const std::string bytes = testing::read_file(eml);
  ASSERT_FALSE(bytes.empty());

  struct Writer {
    std::string command;
    std::function<Json(const fs::path&)> args;
  };
  const std::vector<Writer> writers{
      {"save_message_eml",
       [&](const fs::path& p) { return Json{{"messageId", message_id}, {"filePath", p.string()}}; }},
      {"save_compose_attachment_as",
       [&](const fs::path& p) { return Json{{"sourcePath", eml}, {"destPath", p.string()}}; }},
      {"copy_eml_file", [&](const fs::path& p) { return Json{{"srcPath", eml}, {"destPath", p.string()}}; }},
  };
  struct Plant {
    std::string what;
    std::function<void(const fs::path&)> at;
  };
  const std::vector<Plant> plants{
      {"link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside / "bashrc", p); }},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(outside / "folder", p); }},
  };
  int n = 0;
  auto pick = [&](const std::string& name) {
    std::ofstream(sandbox->root() / "panel-paths", std::ios::binary) << (picked / name).string() << "\n";
    auto chosen = call(*sandbox, "pick_save_file_path", {{"defaultFileName", name}});
    EXPECT_EQ(chosen.code, 0) << chosen.value.dump();
    return fs::path(chosen.value.get<std::string>());
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.command);
    for (const auto& plant : plants) {
      SCOPED_TRACE(plant.what);
      const fs::path path = pick("save-" + std::to_string(++n) + ".eml");
      plant.at(path);
      auto refused = call(*sandbox, writer.command, writer.args(path));
      EXPECT_EQ(refused.code, 1) << refused.value.dump();
      EXPECT_EQ(refused.value["code"], "VALIDATION") << refused.value.dump();
      EXPECT_TRUE(fs::is_symlink(path));
      EXPECT_EQ(testing::read_file(outside / "bashrc"), "export KEEP=1\n");
      EXPECT_EQ(std::distance(fs::directory_iterator(outside / "folder"), {}), 1);
    }
    // A regular file put at the picked path after the pick is replaced whole, by a file of its own.
    const fs::path path = pick("save-" + std::to_string(++n) + ".eml");
    std::ofstream(path, std::ios::binary) << std::string(bytes.size() * 3, 'x');
    auto saved = call(*sandbox, writer.command, writer.args(path));
    ASSERT_EQ(saved.code, 0) << saved.value.dump();
    EXPECT_EQ(testing::read_file(path), bytes);
    EXPECT_FALSE(fs::is_symlink(path));

    // Once saved, the pick is spent: writing there again is refused and the file stays.
    std::ofstream(path, std::ios::binary) << "edited by the user";
    auto again = call(*sandbox, writer.command, writer.args(path));
    EXPECT_EQ(again.code, 1) << again.value.dump();
    EXPECT_EQ(again.value["code"], "VALIDATION") << again.value.dump();
    EXPECT_EQ(testing::read_file(path), "edited by the user");
  }
  for (const auto& entry : fs::directory_iterator(picked)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << "a leftover " << entry.path();
  }

  // The archive of attachments picks its own path: a link planted at the name it would take is passed by, never
  // followed, and the archive is whole.
  fs::create_symlink(outside / "bashrc", picked / "bundle.zip");
  std::ofstream(sandbox->root() / "panel-paths", std::ios::binary) << (picked / "bundle.zip").string() << "\n";
  const Json items = Json::array({{{"source_path", eml}, {"file_name", "m.eml"}}});
  auto zipped = call(*sandbox, "save_attachments_as_zip", {{"defaultBaseName", "bundle"}, {"items", items}});
  ASSERT_EQ(zipped.code, 0) << zipped.value.dump();
  EXPECT_EQ(zipped.value["saved_path"], (picked / "bundle (1).zip").string());
  EXPECT_EQ(testing::read_file(outside / "bashrc"), "export KEEP=1\n");
  const std::string listed_line = "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                  "sys.exit(0 if z.read('m.eml')==open(sys.argv[2],'rb').read() else 1)\" '" +
                                  (picked / "bundle (1).zip").string() + "' '" + eml + "'";
  EXPECT_EQ(std::system(listed_line.c_str()), 0) << "the archive holds the file whole";

  // A copy into the download folder takes a free name: a link at the next name is passed by, never followed.
  auto first = call(*sandbox, "save_attachment_to_downloads", {{"sourcePath", eml}});
  ASSERT_EQ(first.code, 0) << first.value.dump();
  const fs::path first_path = first.value["path"].get<std::string>();
  EXPECT_EQ(first_path.parent_path(), downloads);
  EXPECT_EQ(testing::read_file(first_path), bytes);
  const fs::path taken = first_path.parent_path() / (first_path.stem().string() + " (1)" +
                                                     first_path.extension().string());
  fs::create_symlink(outside / "bashrc", taken);
  auto second = call(*sandbox, "save_attachment_to_downloads", {{"sourcePath", eml}});
  ASSERT_EQ(second.code, 0) << second.value.dump();
  EXPECT_EQ(second.value["path"], (first_path.parent_path() / (first_path.stem().string() + " (2)" +
                                                                first_path.extension().string())).string());
  EXPECT_EQ(testing::read_file(second.value["path"].get<std::string>()), bytes);
  EXPECT_TRUE(fs::is_symlink(taken));
  EXPECT_EQ(testing::read_file(outside / "bashrc"), "export KEEP=1\n");
}

}  // namespace
}  // namespace brimlet
