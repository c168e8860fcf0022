// A problem report built by a running instance: its record, a private file in a private folder, the header's
// facts, and the log sections oldest first with the active log last.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using testing::Sandbox;

TEST(ProblemReportOfTheProgram, APrivateReportWithTheLogsInOrder) {
  Sandbox sandbox({.prefix = "brimlet-report"});
  const auto logs = sandbox.log_file().parent_path();
  std::filesystem::create_directories(logs);
  std::ofstream(logs / "brimlet_2026-01-01_00-00-00.log") << "oldest rotated line\n";
  std::filesystem::last_write_time(logs / "brimlet_2026-01-01_00-00-00.log",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  std::ofstream(logs / "brimlet_2026-01-02_00-00-00.log") << "newer rotated line\n";
  std::filesystem::last_write_time(logs / "brimlet_2026-01-02_00-00-00.log",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
  auto instance = testing::start(sandbox, "instance");

  auto log_folder = testing::call(sandbox, "get_log_directory", nlohmann::json::object());
  ASSERT_EQ(log_folder.code, 0) << log_folder.value.dump();
  EXPECT_EQ(log_folder.value, logs.string());

  auto built = testing::call_text(sandbox, "build_problem_report_archive", {{"locale", "ko-KR"}});
  ASSERT_EQ(built.code, 0) << built.text;
  EXPECT_EQ(testing::member_names(built.text),
            (std::vector<std::string>{"local_path", "filename", "size", "log_file_count", "os_label"}));
  const auto info = nlohmann::json::parse(built.text);
  const std::filesystem::path report = info["local_path"].get<std::string>();
  EXPECT_EQ(report.parent_path(), sandbox.app_data() / "reports");
  EXPECT_TRUE(info["filename"].get<std::string>().starts_with("report-"));
  EXPECT_EQ(info["log_file_count"], 3);
  EXPECT_EQ(info["size"], std::filesystem::file_size(report));

  struct stat file_mode {}, folder_mode {};
  ASSERT_EQ(::stat(report.c_str(), &file_mode), 0);
  ASSERT_EQ(::stat(report.parent_path().c_str(), &folder_mode), 0);
  EXPECT_EQ(file_mode.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_mode.st_mode & 0777, 0700u);

  const std::string text = testing::read_file(report);
  EXPECT_TRUE(text.starts_with("Brimlet Desktop - Problem Report\nGenerated: ")) << text.substr(0, 200);
  for (const char* line : {"\n[App]\nVersion: ", "\nEnv: prod\n", "\n[Locale]\nLanguage: ko-KR\n",
                           "\nEncryption: true\n", "\n[Accounts]\nCount: 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  const auto oldest = text.find("\n===== brimlet_2026-01-01_00-00-00.log =====\noldest rotated line\n");
  const auto newer = text.find("\n===== brimlet_2026-01-02_00-00-00.log =====\nnewer rotated line\n");
  const auto active = text.find("\n===== brimlet.log =====\n");
  ASSERT_NE(oldest, std::string::npos) << text;
  ASSERT_NE(newer, std::string::npos) << text;
  ASSERT_NE(active, std::string::npos) << text;
  EXPECT_LT(oldest, newer);
  EXPECT_LT(newer, active);
  EXPECT_EQ(text.find("===== ", active + 5), std::string::npos);  // the active log is the last section

  // A locale that would add a line of its own to the header is refused before any report is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new report would have a name of its own
  for (const char* locale : {"ko\nVersion: 9.9.9", "ko\r\n[OS]", "ko\xc2\x85"}) {
    auto refused = testing::call_text(sandbox, "build_problem_report_archive", {{"locale", locale}});
    EXPECT_NE(refused.code, 0) << refused.text;
    EXPECT_NE(refused.text.find("invalid args `locale` for command `build_problem_report_archive`"), std::string::npos)
        << refused.text;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(report.parent_path()), {}), 1);
  instance->stop();
}

// A link in the log folder named as a log, and a link in place of the reports folder: neither is followed. The key
// a link names never reaches the report, and the folder a link names is neither written nor made private.
TEST(ProblemReportOfTheProgram, LinksInItsFoldersAreNeitherReadNorChanged) {
  namespace fs = std::filesystem;
  Sandbox sandbox({.prefix = "brimlet-report-links"});
  const auto logs = sandbox.log_file().parent_path();
  fs::create_directories(logs);
  const fs::path outside = sandbox.root() / "outside";
  fs::create_directories(outside / "shared");
  std::ofstream(outside / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
  ::chmod((outside / "shared").c_str(), 0755);
  fs::create_symlink(outside / "id_rsa", logs / "brimlet.log.zz");
  fs::create_symlink(outside / "id_rsa", logs / "old.log");
  fs::create_directories(sandbox.app_data());
  fs::create_directory_symlink(outside / "shared", sandbox.app_data() / "reports");
  auto instance = testing::start(sandbox, "instance");

  auto refused = testing::call(sandbox, "build_problem_report_archive", {{"locale", "en-US"}});
  ASSERT_NE(refused.code, 0) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "INTERNAL") << refused.value.dump();
  EXPECT_EQ(refused.value["message"], "problem_report.errors.build_failed");
  EXPECT_EQ(refused.value["detail"], "the report could not be written")
      << "the step's log text stays in the log: " << refused.value.dump();
  struct stat shared {};
  ASSERT_EQ(::lstat((outside / "shared").c_str(), &shared), 0);
  EXPECT_EQ(shared.st_mode & 0777, 0755u) << "the linked folder is not made private";
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "shared"), {}), 0) << "nothing is written through the link";
  EXPECT_TRUE(fs::is_symlink(sandbox.app_data() / "reports"));

  // With its own folder in place, the report holds its own logs and not the linked key.
  fs::remove(sandbox.app_data() / "reports");
  auto built = testing::call(sandbox, "build_problem_report_archive", {{"locale", "en-US"}});
  ASSERT_EQ(built.code, 0) << built.value.dump();
  const std::string text = testing::read_file(built.value["local_path"].get<std::string>());
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("brimlet.log.zz"), std::string::npos);
  EXPECT_EQ(text.find("old.log"), std::string::npos);
  EXPECT_NE(text.find("\n===== brimlet.log =====\n"), std::string::npos);
  EXPECT_EQ(built.value["log_file_count"], 1);
  EXPECT_EQ(testing::read_file(outside / "id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
  instance->stop();
}

}  // namespace
}  // namespace brimlet
