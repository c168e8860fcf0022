// The file commands as the web UI calls them, with scripted panels and a recording opener first on PATH: a path
// acts only once the user chose it or when it lies in the attachments folder, always in its resolved form;
// refusals run no opener and write nothing.
#include "unit/mail_files/file_commands_fixture.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using files_fixture::FileCommands;
using files_fixture::write;

// The steps build on each other: SetUp clears the grants, so the test starts with nothing picked,
// and each grant made later stays in force for the checks below it.
TEST_F(FileCommands, ComposeAttachmentOpensOnlyWhatTheUserPicked) {
  write(user / "notes.txt", "mine");
  fs::create_directories(user / "folder");
  // The hyphen file can be picked like the others, yet opening it is refused below, so a grant
  // alone does not make a path openable.
  write(user / "-rf", "hyphen");

  // An existing file that was not granted gives VALIDATION, while a missing one gives NOT_FOUND
  // although it was not granted either. Existence is therefore settled before the grant. Both
  // share one message key, so only the code tells them apart.
  expect_error(call("open_compose_attachment", {{"path", (user / "notes.txt").string()}}), "VALIDATION",
               "error.mail.attachment_failed");
  expect_error(call("open_compose_attachment", {{"path", (user / "missing").string()}}), "NOT_FOUND",
               "error.mail.attachment_failed");

  // Cancelling grants nothing.
  write(panel_list, (user / "notes.txt").string() + "\n");
  // The list file now names a path, but SetUp removed BRIMLET_DIALOG_POLICY, so the panel counts
  // as cancelled. A cancel is a success holding null, not an error; value() would throw on an
  // error.
  EXPECT_EQ(call("pick_compose_attachment_files", nlohmann::json::object()).value(), nullptr);
  expect_error(call("open_compose_attachment", {{"path", (user / "notes.txt").string()}}), "VALIDATION",
               "error.mail.attachment_failed");

  // This sets the policy to "first" for the rest of the test and overwrites the list written for
  // the cancelled panel.
  panel_answers({user / "notes.txt", user / "folder", user / "-rf"});
  auto picked = call("pick_compose_attachment_files", nlohmann::json::object());
  ASSERT_TRUE(picked);
  // The panel command hands back all three picks, the folder and the hyphen name included. What
  // may be opened is decided later, by the open command.
  EXPECT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0], (user / "notes.txt").string());

  // The grant was made for user/notes.txt, and this spelling adds an empty part and a dot to the
  // same path. It passes only if the path is resolved before it is compared with the grants.
  const std::string spelled = user.string() + "//./notes.txt";
  EXPECT_EQ(call("open_compose_attachment", {{"path", spelled}}).value(), nullptr);
  // A picked folder is still refused here, unlike in open_file, which does open a folder that lies
  // under attachments.
  expect_error(call("open_compose_attachment", {{"path", (user / "folder").string()}}), "VALIDATION",
               "error.mail.attachment_failed");
  expect_error(call("open_compose_attachment", {{"path", (user / "-rf").string()}}), "VALIDATION",
               "error.mail.attachment_failed");

  // A link inside the attachments folder to a file outside it is not inside; to a granted file it is granted.
  write(user / "secret.txt", "not picked");
  // Both links lie inside the attachments folder by name, so only following them tells them apart:
  // leak.txt ends at a file nobody picked, ok.txt at the picked notes.txt. The data root is shared
  // by the whole process, and TearDown removes the links along with the attachments folder.
  fs::create_symlink(user / "secret.txt", data / "attachments" / "m" / "leak.txt");
  fs::create_symlink(user / "notes.txt", data / "attachments" / "m" / "ok.txt");
  expect_error(call("open_compose_attachment", {{"path", (data / "attachments" / "m" / "leak.txt").string()}}),
               "VALIDATION", "error.mail.attachment_failed");
  EXPECT_TRUE(call("open_compose_attachment", {{"path", (data / "attachments" / "m" / "ok.txt").string()}}));
  write(data / "attachments" / "m" / "cached.pdf", "cached");
  // No grant was made for cached.pdf; lying in the attachments folder is enough.
  EXPECT_TRUE(call("open_compose_attachment", {{"path", (data / "attachments" / "m" / "cached.pdf").string()}}));

  // Three requests were allowed: the odd spelling, ok.txt and cached.pdf. The first two resolve to
  // the same file, so notes.txt is expected twice and the name ok.txt not at all.
  const auto lines = opened(3);
  std::vector<std::string> expected{(user / "notes.txt").string(), (user / "notes.txt").string(),
                                    (data / "attachments" / "m" / "cached.pdf").string()};
  // The fixture returns its lines sorted, so the expected list must be sorted too; which of the
  // two temporary folders comes first depends on their names.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << "the opener gets the resolved path, once per allowed request";
}

// Reading and writing are granted apart: a file picked to be attached may be read, while a
// destination needs a grant of its own from a save panel. The source lies in the attachments
// folder throughout, so each refusal here is about the destination.
TEST_F(FileCommands, CopiesGoOnlyToChosenDestinations) {
  write(data / "attachments" / "m" / "a.pdf", "attachment bytes");
  const std::string source = (data / "attachments" / "m" / "a.pdf").string();
  write(user / "victim.txt", "keep");

  expect_error(call("save_compose_attachment_as", {{"sourcePath", source}, {"destPath", (user / "victim.txt").string()}}),
               "VALIDATION", "error.mail.attachment_failed");
  EXPECT_EQ(brimlet::testing::file_text(user / "victim.txt"), "keep");
  // Picked to be attached: the user chose to read it, not to have it replaced.
  panel_answers({user / "victim.txt"});
  ASSERT_TRUE(call("pick_compose_attachment_files", nlohmann::json::object()));
  expect_error(call("save_compose_attachment_as", {{"sourcePath", source}, {"destPath", (user / "victim.txt").string()}}),
               "VALIDATION", "error.mail.attachment_failed");
  EXPECT_EQ(brimlet::testing::file_text(user / "victim.txt"), "keep");

  // The panel's answer without an extension gets the suggestion's, and an existing file is never handed back.
  write(user / "copy.pdf", "older");
  // Traced: the answer "copy" takes ".pdf" from the suggestion "a.pdf", copy.pdf already exists,
  // so the command returns "copy (1).pdf".
  panel_answers({user / "copy"});
  auto chosen = call("pick_compose_attachment_save_path", {{"defaultFileName", "a.pdf"}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (user / "copy (1).pdf").string());
  // No grant is made by hand: the save panel granted the path it returned, so the caller must pass
  // back exactly that path and not the one typed in the panel.
  EXPECT_EQ(call("save_compose_attachment_as", {{"sourcePath", source}, {"destPath", *chosen}}).value(), nullptr);
  EXPECT_EQ(brimlet::testing::file_text(chosen->get<std::string>()), "attachment bytes");
  EXPECT_EQ(brimlet::testing::file_text(user / "copy.pdf"), "older");

  // The source itself as destination: nothing is copied onto itself.
  panel_answers({fs::path(source)});
  // The save panel gives a free name in place of an existing file, so it cannot return the source
  // itself. The grant is made directly to reach this case.
  mail::grant_save_path(source);
  EXPECT_EQ(call("save_compose_attachment_as", {{"sourcePath", source}, {"destPath", source}}).value(), nullptr);
  // Opening a file for writing normally empties it first, so a copy onto itself would lose the
  // bytes. The command reports success and leaves them alone.
  EXPECT_EQ(brimlet::testing::file_text(source), "attachment bytes");

  // A bare name lands in the download folder; the general save panel grants its answer too.
  panel_answers({fs::path("report")});
  // The suggestion supplies only its extension: "report" becomes "report.pdf", and the "../../" in
  // front of the suggested name has no effect on the folder.
  auto general = call("pick_save_file_path", {{"defaultFileName", "../../report.pdf"}});
  ASSERT_TRUE(general);
  EXPECT_EQ(*general, (downloads / "report.pdf").string());
  EXPECT_TRUE(mail::is_save_path_granted(general->get<std::string>()));
  EXPECT_FALSE(mail::is_compose_path_granted(general->get<std::string>())) << "chosen to be written, not read";
}

// open_file follows a narrower rule than open_compose_attachment: compose grants do not count, and
// the resolved path must lie under the attachments folder.
TEST_F(FileCommands, OpenFileServesTheAttachmentsFolderOnly) {
  fs::create_directories(data / "attachments" / "m" / "inline");
  write(data / "attachments" / "m" / "-x.pdf", "hyphen");
  write(user / "outside.txt", "outside");
  // This grant would satisfy the compose command; the refusal that follows shows that open_file
  // does not look at it.
  mail::grant_compose_paths(user / "outside.txt");

  expect_error(call("open_file", {{"path", (user / "outside.txt").string()}}), "VALIDATION",
               "error.mail.attachment_failed");
  // The path starts with the attachments folder but resolves to "x" in the data root. Nothing
  // exists there, so the answer is NOT_FOUND and not the VALIDATION given to an existing outside
  // file.
  expect_error(call("open_file", {{"path", (data / "attachments" / ".." / "x").string()}}), "NOT_FOUND",
               "error.mail.attachment_failed");
  expect_error(call("open_file", {{"path", (data / "attachments" / "m" / "-x.pdf").string()}}), "VALIDATION",
               "error.mail.attachment_failed");
  EXPECT_EQ(call("open_file", {{"path", (data / "attachments" / "m" / "inline").string()}}).value(), nullptr);
  // SetUp names the download folder in user-dirs.dirs without creating it. The opener must receive
  // that folder's path, which makes the second of the two recorded lines.
  EXPECT_EQ(call("open_downloads_dir", nlohmann::json::object()).value(), nullptr);
  std::vector<std::string> expected{(data / "attachments" / "m" / "inline").string(), downloads.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened(2), expected);
}

// These cases call the resolver directly and check two results: the folder to use, and whether a
// stored choice had to be set aside for the default.
TEST_F(FileCommands, DownloadFolderFallsBackWhenTheChosenOneIsUnusable) {
  write(user / "plain-file", "x");
  // All of these are real folders, so when one is refused below the reason is where it lies and
  // not that it is missing.
  for (const auto& made : {user / ".ssh", dir.path() / "config" / "autostart", user / ".hidden" / "inner",
                           data / "attachments" / "m"})
    fs::create_directories(made);
  // The link's own name gives nothing away; it is refused only because it resolves to .ssh.
  fs::create_symlink(user / ".ssh", user / "innocent");
  struct Case {
    // A null here means that the settings row is absent; it is not stored as a JSON null.
    nlohmann::json stored;
    fs::path path;
    bool fell_back;
  };
  // No row and a blank value both count as no choice, so the default is used with fell_back false.
  // A value that is set but unusable gives the same folder with fell_back true.
  const std::vector<Case> cases{
      {nullptr, downloads, false},
      {"   ", downloads, false},
      {user.string(), user, false},
      {"relative/dir", downloads, true},
      {(user / "plain-file").string(), downloads, true},
      {(user / "gone").string(), downloads, true},
      // Folders whose files are read as keys, start-up entries or settings are never download folders.
      {(user / ".ssh").string(), downloads, true},
      {(user / "innocent").string(), downloads, true},
      {(user / ".hidden" / "inner").string(), downloads, true},
      {(dir.path() / "config" / "autostart").string(), downloads, true},
      {(data / "attachments" / "m").string(), downloads, true},
  };
  for (const auto& c : cases) {
    // The cases share one row, so each must replace or delete what the one before it left. dump()
    // stores the value as JSON text, so relative/dir goes in with its double quotes.
    if (c.stored.is_null()) test::exec(pool, "DELETE FROM settings WHERE scope = 'device' AND key = 'downloadDirectory'");
    else test::exec(pool, "INSERT OR REPLACE INTO settings (scope, key, value, updated_at) VALUES ('device', "
                          "'downloadDirectory', '" + c.stored.dump() + "', 'now')");
    auto resolved = rt::block_on(runtime.executor(), mail::resolve_download_dir(pool));
    ASSERT_TRUE(resolved) << c.stored;
    EXPECT_EQ(resolved->path, c.path) << c.stored;
    EXPECT_EQ(resolved->fell_back, c.fell_back) << c.stored;
  }
}

// A page's plain write cannot point the download folder anywhere; only the panel chooses it.
TEST_F(FileCommands, TheDownloadFolderIsNotAPlainSetting) {
  // The plain user folder is a valid choice for the resolver and null would mean the default, yet
  // both are refused like .ssh. The refusal depends on the key, not on the value.
  for (const auto& value : {nlohmann::json((user / ".ssh").string()), nlohmann::json(user.string()),
                            nlohmann::json(nullptr)}) {
    expect_error(call("set_setting", {{"scope", "device"}, {"key", "downloadDirectory"}, {"value", value}}),
                 "VALIDATION", "error.settings.key_not_writable");
  }
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM settings WHERE key = 'downloadDirectory'"), "0");
  // A different key in the same scope goes through, which shows that device settings as such are
  // writable by this command.
  EXPECT_TRUE(call("set_setting", {{"scope", "device"}, {"key", "theme"}, {"value", "dark"}}));
  EXPECT_TRUE(call("delete_setting", {{"scope", "device"}, {"key", "downloadDirectory"}})) << "back to the default";
}

// The "saved to" record names only files the program saved; a NUL is refused, not cut off.
TEST_F(FileCommands, TheSavedPathRecordNamesOnlyFilesTheProgramSaved) {
  const fs::path folder = data / "attachments" / "m";
  write(folder / "report.pdf", "cached");
  // The rows go in from parent to child: the attachment names the message, and the message names
  // the account.
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@x', 'A', "
                   "'c', 'u')");
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('m', 'acc', 't', "
                   "'c', 'u')");
  test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, local_path, fetched, "
                   "created_at) VALUES ('a1', 'm', 'report.pdf', '1', 0, '" + (folder / "report.pdf").string() +
                       "', 1, 'c')");
  // This save must come first: it produces the one path that the record accepts later in the test.
  auto saved = call("save_attachment_to_downloads", {{"sourcePath", (folder / "report.pdf").string()}});
  ASSERT_TRUE(saved) << saved.error().value.dump();
  const std::string saved_path = saved.value()["path"];
  write(user / "notes.txt", "mine");

  // The list covers an existing user file, the cached original, a system file, a folder and a
  // relative name. The cached file is refused too, since lying in the attachments folder does not
  // make it a saved copy.
  const std::vector<std::string> refused{(user / "notes.txt").string(), (folder / "report.pdf").string(),
                                         "/etc/passwd", user.string(), "relative.pdf"};
  for (const auto& path : refused) {
    expect_error(call("set_attachment_saved_path", {{"attachmentId", "a1"}, {"savedPath", path}}), "VALIDATION",
                 "error.file.write_failed");
  }
  // Read as a C string, this value would end at the NUL and equal the acceptable saved path. It
  // has to be refused whole, or the record would succeed for text the caller did not send.
  auto cut = call("set_attachment_saved_path",
                  {{"attachmentId", "a1"}, {"savedPath", saved_path + std::string(1, '\0') + "/../../etc/passwd"}});
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().value.dump().find("NUL"), std::string::npos) << cut.error().value.dump();
  // This is checked before the valid write below, while a stored value could only have come from
  // one of the refused calls.
  EXPECT_EQ(call("get_attachment_saved_path", {{"attachmentId", "a1"}}).value(), nullptr) << "nothing stored";

  EXPECT_TRUE(call("set_attachment_saved_path", {{"attachmentId", "a1"}, {"savedPath", saved_path}}));
  EXPECT_EQ(call("get_attachment_saved_path", {{"attachmentId", "a1"}}).value(), saved_path);
  // Null is a valid argument here and clears the record.
  EXPECT_TRUE(call("set_attachment_saved_path", {{"attachmentId", "a1"}, {"savedPath", nullptr}}));
  EXPECT_EQ(call("get_attachment_saved_path", {{"attachmentId", "a1"}}).value(), nullptr);

  // A NUL in any path argument is refused before the command runs.
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"save_attachment_to_downloads", {{"sourcePath", (folder / "report.pdf").string() + std::string(1, '\0')}}},
           {"open_file", {{"path", (folder / "report.pdf").string() + std::string(1, '\0') + "x"}}},
           {"open_compose_attachment", {{"path", std::string(1, '\0')}}},
           {"save_attachments_as_zip",
            {{"defaultBaseName", "x"},
             {"items", {{{"source_path", (folder / "report.pdf").string() + std::string(1, '\0')},
                         {"file_name", "r.pdf"}}}}}},
       }) {
    // The fixture's call() runs the argument check before the command body, so the zip case needs
    // no panel answer. Its NUL sits in a nested item, which shows that the check reaches into the
    // list.
    auto got = call(command, args);
    ASSERT_FALSE(got) << command;
    EXPECT_NE(got.error().value.dump().find("NUL"), std::string::npos) << command << got.error().value.dump();
  }
}

// Reads the archive back with Python's zipfile, a reader independent of the program. testzip()
// returns None only when every member passes its checksum. Each member then gives one line of
// name, compression type and unpacked size, in archive order.
std::string zip_listing(const fs::path& archive) {
  const std::string command = "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "assert z.testzip() is None; print(\"\\n\".join(i.filename + \"|\" + "
                              "str(i.compress_type) + \"|\" + str(i.file_size) for i in z.infolist()))' '" +
                              archive.string() + "'";
  // SetUp puts its own folder in front of the old PATH and keeps the rest, so python3 is still
  // found there.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // The exit status is not looked at: if the script fails, its listing is missing from the output
  // and the caller's comparison fails.
  if (pipe) ::pclose(pipe);
  return out;
}

TEST_F(FileCommands, SavedCopiesTakeFreeNamesAndNeverComeFromOutside) {
  const fs::path folder = data / "attachments" / "m";
  write(folder / "report (3).pdf", "cached report");
  // The row calls the attachment report.pdf while the cached file is "report (3).pdf". The
  // difference shows which of the two names the saved copy takes.
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', 'a@x', 'A', "
                   "'c', 'u')");
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('m', 'acc', 't', "
                   "'c', 'u')");
  test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, local_path, fetched, "
                   "created_at) VALUES ('a3', 'm', 'report.pdf', '3', 0, '" + (folder / "report (3).pdf").string() +
                       "', 1, 'c')");
  // SetUp does not create this folder, and writing a file does not create its parents, so it must
  // be made before the existing report.pdf is placed in it.
  fs::create_directories(downloads);
  write(downloads / "report.pdf", "already there");

  auto saved = call("save_attachment_to_downloads", {{"sourcePath", (folder / "report (3).pdf").string()}});
  ASSERT_TRUE(saved) << saved.error().value.dump();
  // Traced: the row's name report.pdf is taken in the download folder, so the copy becomes "report
  // (1).pdf". Comparing the dumped text also fixes the key order, path before fell_back.
  EXPECT_EQ(saved->dump(), nlohmann::ordered_json({{"path", (downloads / "report (1).pdf").string()},
                                                   {"fell_back", false}}).dump());
  EXPECT_EQ(brimlet::testing::file_text(downloads / "report (1).pdf"), "cached report");
  EXPECT_EQ(brimlet::testing::file_text(downloads / "report.pdf"), "already there");

  // Without a row the file keeps its own name.
  write(folder / "original.eml", "raw");
  EXPECT_EQ(call("save_attachment_to_downloads", {{"sourcePath", (folder / "original.eml").string()}}).value()["path"],
            (downloads / "original.eml").string());

  write(user / "granted.txt", "granted");
  mail::grant_compose_paths(user / "granted.txt");
  fs::create_symlink(user / "granted.txt", folder / "link.txt");
  // A compose grant does not help here, neither directly nor through a link inside the folder. The
  // attachments folder for the message is refused as well, because a save needs a file.
  for (const auto& path : {user / "granted.txt", folder / "link.txt", folder}) {
    expect_error(call("save_attachment_to_downloads", {{"sourcePath", path.string()}}), "VALIDATION",
                 "error.mail.attachment_failed");
  }
  expect_error(call("save_attachment_to_downloads", {{"sourcePath", (folder / "none.pdf").string()}}), "NOT_FOUND",
               "error.mail.attachment_failed");

  // A save never creates a hidden file in the download folder, whatever the cached file is called.
  write(folder / ".bashrc", "exec evil");
  EXPECT_EQ(call("save_attachment_to_downloads", {{"sourcePath", (folder / ".bashrc").string()}}).value()["path"],
            (downloads / "bashrc").string());
  EXPECT_FALSE(fs::exists(downloads / ".bashrc"));

  // Ten saves of one name at once: ten files, none overwritten.
  write(folder / "same.pdf", "same");
  // The threads share the fixture's registry, state and runtime. If a free name were looked up and
  // then created in a separate step, two saves could take the same one and fewer than ten files
  // would remain.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      if (call("save_attachment_to_downloads", {{"sourcePath", (folder / "same.pdf").string()}})) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  int copies = 0;
  // Each match adds one: same.pdf and its numbered copies count, while the files saved earlier in
  // the test start with other names.
  for (const auto& entry : fs::directory_iterator(downloads)) copies += entry.path().filename().string().starts_with("same");
  EXPECT_EQ(copies, 10);
}

// The result lists the accepted items first, in request order, and then the refused ones, also in
// request order. A null zip_entry_name marks an item that is not in the archive.
TEST_F(FileCommands, ZipPacksAcceptedItemsUnderUniqueNamesAndListsTheRestLast) {
  const fs::path folder = data / "attachments" / "m";
  write(folder / "a.pdf", std::string(200000, 'a'));
  write(folder / "b.pdf", "upper");
  write(folder / "x.sh", "#!/bin/sh");
  write(user / "picked.txt", "picked");
  mail::grant_compose_paths(user / "picked.txt");
  write(user / "stranger.txt", "never picked");
  // A member whose read fails half-way: the archive is written again without it.
  mail::grant_compose_paths("/proc/self/mem");

  // An empty list is an error, whereas a cancelled panel is a success holding null.
  expect_error(call("save_attachments_as_zip", {{"defaultBaseName", "x"}, {"items", nlohmann::json::array()}}),
               "VALIDATION", "error.mail.attachment_failed");
  // The keys inside an item are in snake case, unlike the camel case of the outer arguments.
  auto item = [](const fs::path& p, const std::string& name) {
    return nlohmann::json{{"source_path", p.string()}, {"file_name", name}};
  };
  // Each item has its own role: A.PDF clashes with a.pdf when case is ignored, missing.pdf does
  // not exist, stranger.txt was not granted, mem.bin is granted but cannot be read, x.sh asks for
  // a name with folders in it, and picked.txt lies outside but is granted.
  const nlohmann::json items = nlohmann::json::array(
      {item(folder / "a.pdf", "a.pdf"), item(folder / "missing.pdf", "missing.pdf"), item(folder / "b.pdf", "A.PDF"),
       item(user / "stranger.txt", "stranger.txt"), item("/proc/self/mem", "mem.bin"),
       item(folder / "x.sh", "../../x.sh"), item(user / "picked.txt", "picked.txt")});

  // Cancelled: nothing written, nothing granted.
  EXPECT_EQ(call("save_attachments_as_zip", {{"defaultBaseName", "  ...  "}, {"items", items}}).value(), nullptr);

  panel_answers({user / "bundle.zip"});
  auto zipped = call("save_attachments_as_zip", {{"defaultBaseName", "Q3 <draft>?"}, {"items", items}});
  ASSERT_TRUE(zipped) << zipped.error().value.dump();
  EXPECT_EQ((*zipped)["saved_path"], (user / "bundle.zip").string());
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  for (const auto& e : (*zipped)["entries"]) entries.emplace_back(e["file_name"], e["zip_entry_name"]);
  // All seven items are reported: five that passed the path check, then the two that did not.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0], (std::pair<std::string, nlohmann::json>{"a.pdf", "a.pdf"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, nlohmann::json>{"A.PDF", "A (1).PDF"}));
  // mem.bin passed the path check, so it keeps its place among the accepted items and is not moved
  // to the end; only its entry name becomes null.
  EXPECT_EQ(entries[2].second, nullptr) << "the member whose read failed";
  // The reported file_name is the cleaned one, not the "../../x.sh" that was sent. The test does
  // not fix its exact spelling, only that it equals the entry name and holds no slash.
  EXPECT_EQ(entries[3].second, entries[3].first);
  EXPECT_EQ(entries[4], (std::pair<std::string, nlohmann::json>{"picked.txt", "picked.txt"}));
  EXPECT_EQ(entries[5], (std::pair<std::string, nlohmann::json>{"missing.pdf", nullptr}));
  EXPECT_EQ(entries[6], (std::pair<std::string, nlohmann::json>{"stranger.txt", nullptr}));
  EXPECT_EQ(entries[3].first.find('/'), std::string::npos) << entries[3].first;

  const std::string listing = zip_listing(user / "bundle.zip");
  // Type 8 is deflate, and the sizes are those before compression: "upper" is 5 bytes, "#!/bin/sh"
  // 9 and "picked" 6. mem.bin has no line, so its failed read left no partial member behind.
  EXPECT_EQ(listing, "a.pdf|8|200000\nA (1).PDF|8|5\n" + entries[3].first + "|8|9\npicked.txt|8|6\n");
  EXPECT_TRUE(mail::is_compose_path_granted(user / "bundle.zip")) << "the archive can be attached to a new message";
  // The archive was written twice because of the failed member, and neither attempt may leave its
  // temporary file beside the result.
  for (const auto& entry : fs::directory_iterator(user)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
  }

  // Every item refused: no archive appears.
  panel_answers({user / "empty.zip"});
  expect_error(call("save_attachments_as_zip", {{"defaultBaseName", "x"},
                                                {"items", nlohmann::json::array({item(user / "stranger.txt", "s")})}}),
               "VALIDATION", "error.mail.attachment_failed");
  EXPECT_FALSE(fs::exists(user / "empty.zip"));
  // The grant comes with the panel's answer, so it stands even though no archive was written.
  EXPECT_TRUE(mail::is_compose_path_granted(user / "empty.zip"));

  // An item without one of its two keys is refused by the argument check.
  auto malformed = call("save_attachments_as_zip",
                        {{"defaultBaseName", "x"}, {"items", nlohmann::json::array({{{"source_path", "/x"}}})}});
  ASSERT_FALSE(malformed);
  // A refusal by the argument check is a plain string and has no code or message fields, so
  // expect_error does not fit here.
  EXPECT_TRUE(malformed.error().value.is_string());
}

}  // namespace
}  // namespace brimlet::commands

namespace brimlet::commands {
namespace {

// The URL declares JPEG, but its data decodes to the PNG signature followed by IHDR, twelve bytes
// in all. The mismatch is what lets the tests see which of the two decides the extension.
const std::string kPngUrl = "data:image/jpeg;base64,iVBORw0KGgpJSERS";

TEST_F(FileCommands, InlineImageSavesNeverShareAFile) {
  auto first = call("save_inline_image_to_downloads", {{"url", kPngUrl}, {"fileNameHint", "photo.JPG"}});
  ASSERT_TRUE(first) << first.error().value.dump();
  // The stem comes from the hint and the extension from the bytes: neither ".JPG" nor the declared
  // image/jpeg survives.
  EXPECT_EQ((*first)["path"], (downloads / "photo.png").string());
  EXPECT_EQ((*first)["fell_back"], false);
  EXPECT_EQ(brimlet::testing::file_text(downloads / "photo.png"), std::string("\x89PNG\r\n\x1A\nIHDR", 12));
  auto second = call("save_inline_image_to_downloads", {{"url", kPngUrl}, {"fileNameHint", "photo.JPG"}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["path"], (downloads / "photo (1).png").string());
  // A link at the next free name is passed by, never written through.
  write(user / "bashrc", "keep");
  // photo.png and "photo (1).png" are taken by now, so the link sits exactly where the third save
  // looks next. That save must go on to "photo (3).png" and leave both the link and its target as
  // they were.
  fs::create_symlink(user / "bashrc", downloads / "photo (2).png");
  auto third = call("save_inline_image_to_downloads", {{"url", kPngUrl}, {"fileNameHint", "photo.JPG"}});
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["path"], (downloads / "photo (3).png").string());
  EXPECT_EQ(brimlet::testing::file_text(user / "bashrc"), "keep");
  EXPECT_TRUE(fs::is_symlink(downloads / "photo (2).png"));

  // Ten at once: ten files, none overwritten.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      // No hint is given, so the name falls back to one that starts with "image", which the count
      // below relies on.
      if (call("save_inline_image_to_downloads", {{"url", kPngUrl}})) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(downloads)) copies += entry.path().filename().string().starts_with("image");
  EXPECT_EQ(copies, 10);
}

TEST_F(FileCommands, InlineImageRefusalsWriteAndOpenNothing) {
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  // The first URL lacks the base64 marker and the second is not a data URL. The third has the
  // right form and declares image/png but is refused as well, so the declared type is not enough.
  for (const std::string url : {"data:image/png,iVBORw0KGgpJSERS", "cid:a@b", "data:image/png;base64,aGVsbG8="}) {
    expect_error(call("save_inline_image_to_downloads", {{"url", url}}), "VALIDATION",
                 "error.mail.inline_image_save_failed");
    expect_error(call("open_inline_image", {{"url", url}}), "VALIDATION", "error.mail.inline_image_open_failed");
  }
  // The folder may not exist at all, and is_empty throws on a missing path, so existence is tested
  // first.
  EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "brimlet" / "inline-open"));
  EXPECT_TRUE(opened(0).empty());

  // A cache folder that cannot be made is the command's internal failure, and nothing is opened.
  write(dir.path() / "blocked", "file");
  ::setenv("XDG_CACHE_HOME", (dir.path() / "blocked").c_str(), 1);
  // The cache root is now a regular file, so no folder can be made under it. The image itself is
  // valid, which is why the code is INTERNAL and not VALIDATION, under the same message key.
  auto got = call("open_inline_image", {{"url", kPngUrl}});
  expect_error(got, "INTERNAL", "error.mail.inline_image_open_failed");
  EXPECT_TRUE(opened(0).empty());
}

TEST_F(FileCommands, InlineImageOpenCachesOnePrivateCopy) {
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  const fs::path folder = dir.path() / "cache" / "brimlet" / "inline-open";
  // The name must come out the same each time this image is opened, since the reuse checked below
  // depends on finding the earlier copy.
  const fs::path copy = folder / "inline_image_image_d3b6a992cf03a9fe.png";
  auto first = call("open_inline_image", {{"url", kPngUrl}});
  ASSERT_TRUE(first) << first.error().value.dump();
  EXPECT_EQ(*first, nullptr);
  EXPECT_EQ(brimlet::testing::file_text(copy), std::string("\x89PNG\r\n\x1A\nIHDR", 12));
  // The mask keeps only the owner, group and other bits. The file must be readable and writable by
  // its owner alone, and the folder open to its owner alone.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The second open reuses the copy (a marker written into it survives) and still opens it.
  write(copy, "marker");
  // The marker is not image data and is still kept: a copy that is not empty is reused without
  // comparing its content with the URL.
  ASSERT_TRUE(call("open_inline_image", {{"url", kPngUrl}}));
  EXPECT_EQ(brimlet::testing::file_text(copy), "marker");
  // An empty copy is written again.
  write(copy, "");
  ASSERT_TRUE(call("open_inline_image", {{"url", kPngUrl}}));
  EXPECT_EQ(brimlet::testing::file_text(copy).size(), 12u);
  // Reused or rewritten, each of the three calls runs the opener once, and always with the same
  // path.
  EXPECT_EQ(opened(3), std::vector<std::string>(3, copy.string()));
  // No temporary file is left beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brimlet::commands
