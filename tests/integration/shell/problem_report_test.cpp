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

}  // namespace
}  // namespace brimlet
