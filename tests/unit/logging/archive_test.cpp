// The log part of a problem report: the budget's examples, the order of the sections, the files left out, and a
// copy that holds the planned bytes exactly, through small pieces, even when a log grows meanwhile.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "logging/archive.h"

namespace brimlet::logging::archive {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

LogEntry entry(std::string name, int age_seconds, std::uint64_t size) {
  LogEntry e;
  e.name = name;
  e.path = "/logs/" + name;
  static const auto base = fs::file_time_type::clock::now();
  e.modified = base - std::chrono::seconds(age_seconds);
  e.size = size;
  e.active = name == "brimlet.log";
  return e;
}

std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> shape(const std::vector<LogSlice>& plan) {
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> out;
  for (const auto& s : plan) out.push_back({s.name, {s.skip, s.copy}});
  return out;
}

TEST(ReportBudget, TheExamples) {
  using Shape = std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>>;
  // Given in any order: the active log (its time does not matter) and three rotated files.
  auto plan = build_with_budget({entry("brimlet_b.log", 20, kMiB), entry("brimlet.log", 99, kMiB),
                                 entry("brimlet_c.log", 10, kMiB), entry("brimlet_a.log", 30, kMiB)});
  EXPECT_EQ(shape(plan), (Shape{{"brimlet_b.log", {0, kMiB}}, {"brimlet_c.log", {0, kMiB}}, {"brimlet.log", {0, kMiB}}}));

  plan = build_with_budget({entry("brimlet.log", 0, 512 * 1024), entry("brimlet_a.log", 30, kMiB),
                            entry("brimlet_b.log", 20, kMiB), entry("brimlet_c.log", 10, kMiB)});
  EXPECT_EQ(shape(plan), (Shape{{"brimlet_a.log", {524'288, 524'288}},
                                {"brimlet_b.log", {0, kMiB}},
                                {"brimlet_c.log", {0, kMiB}},
                                {"brimlet.log", {0, 512 * 1024}}}));
  EXPECT_EQ(section_header(plan[0]), "\n===== brimlet_a.log (첨부 크기 예산 초과 — 앞부분 524288 bytes 생략) =====\n");
  EXPECT_EQ(section_header(plan[1]), "\n===== brimlet_b.log =====\n");

  // Ties in time go by name; an empty file still has its section; an active log past the budget is cut too.
  plan = build_with_budget({entry("y.log", 5, 0), entry("x.log", 5, 10), entry("brimlet.log", 0, 10)}, 100);
  EXPECT_EQ(shape(plan), (Shape{{"x.log", {0, 10}}, {"y.log", {0, 0}}, {"brimlet.log", {0, 10}}}));
  plan = build_with_budget({entry("old.log", 5, 10), entry("brimlet.log", 0, 300)}, 100);
  EXPECT_EQ(shape(plan), (Shape{{"brimlet.log", {200, 100}}}));
  EXPECT_TRUE(build_with_budget({}, 100).empty());
  EXPECT_TRUE(build_with_budget({entry("brimlet.log", 0, 10)}, 0).empty());
}

struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/brimlet-report-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void file(const std::string& name, const std::string& bytes) { std::ofstream(path / name, std::ios::binary) << bytes; }
};

TEST(ReportBudget, OnlyLogFilesAndNoSecondNameOfTheActiveLog) {
  Folder folder;
  folder.file("brimlet.log", "active");
  folder.file("brimlet_2026.log", "rotated");
  folder.file("app.log.1", "numbered");
  folder.file("notes.txt", "no");
  folder.file("brimlet.logs", "no");
  folder.file(std::string("bad\xff.log"), "no");
  fs::create_directory(folder.path / "dir.log");
  fs::create_hard_link(folder.path / "brimlet.log", folder.path / "same-as-active.log");
  // A link named as a log, to a file that is not one (a key) or to a log of its own: never one of the logs.
  folder.file("id_rsa", "-----BEGIN KEY-----");
  fs::create_symlink(folder.path / "id_rsa", folder.path / "brimlet.log.zz");
  fs::create_symlink(folder.path / "brimlet_2026.log", folder.path / "linked.log");
  auto entries = list_log_files(folder.path);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log.1", "brimlet.log", "brimlet_2026.log"}));
  EXPECT_FALSE(list_log_files(folder.path / "missing"));
}

TEST(ReportBudget, TheCopyHoldsThePlannedBytesExactly) {
  Folder folder;
  std::string big;
  for (int i = 0; big.size() < 3 * kMiB + 12345; ++i) big += "line " + std::to_string(i) + "\n";
  folder.file("brimlet_old.log", big);
  folder.file("brimlet.log", "tail of the active log\n");
  auto entries = list_log_files(folder.path);
  ASSERT_TRUE(entries);
  auto plan = build_with_budget(*entries);
  ASSERT_EQ(plan.size(), 2u);
  // The active log grows after the plan: only what was planned is copied.
  { std::ofstream(folder.path / "brimlet.log", std::ios::app) << "written later\n"; }

  const fs::path report = folder.path / "report.txt";
  int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto sections = copy_slices(fd, plan);
  ::close(fd);
  ASSERT_TRUE(sections) << sections.error();
  EXPECT_EQ(*sections, 2u);
  std::ifstream in(report, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::uint64_t kept_old = kLogBudget - 23;
  const std::string expected = section_header(plan[0]) + big.substr(big.size() - kept_old) +
                               "\n===== brimlet.log =====\ntail of the active log\n";
  EXPECT_EQ(text.str().size(), expected.size());
  EXPECT_TRUE(text.str() == expected);

  // A log that went away between the plan and the copy ends the build with its step named.
  fs::remove(folder.path / "brimlet_old.log");
  fd = ::open(report.c_str(), O_WRONLY | O_TRUNC);
  auto failed = copy_slices(fd, plan);
  ::close(fd);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("로그 파일 열기 실패: ")) << failed.error();

  // Nor is one swapped for a link (or a pipe, which would hold the copy) after the plan read.
  const fs::path key = folder.path / "key";
  folder.file("key", "-----BEGIN KEY-----");
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    fs::remove(folder.path / "brimlet_old.log");
    if (pipe) ASSERT_EQ(::mkfifo((folder.path / "brimlet_old.log").c_str(), 0600), 0);
    else fs::create_symlink(key, folder.path / "brimlet_old.log");
    fd = ::open(report.c_str(), O_WRONLY | O_TRUNC);
    auto swapped = copy_slices(fd, plan);
    ::close(fd);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().starts_with("로그 파일 열기 실패: ")) << swapped.error();
    std::ifstream after(report, std::ios::binary);
    std::stringstream copied;
    copied << after.rdbuf();
    EXPECT_EQ(copied.str().find("BEGIN KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace brimlet::logging::archive
