// The shell's own rules: the main window's navigation policy, the log folder's cap and the build information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/log_cleanup.h"
#include "app/navigation.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "commands/areas.h"
#include "commands/dispatcher.h"

namespace brimlet::app {
namespace {

TEST(NavigationPolicy, DecidesEveryRuleInItsOrder) {
  const char* const domains[] = {"zeph.example", "brimlet.example", "zephmail.example"};
  // The set holds one exact string, so the two gate-page cases pass only if the URL is first
  // reduced to scheme, lower-case host and path. The lambda below refers to this set, which must
  // outlive the context.
  const std::set<std::string> registered{"https://notice.other.test/pages/maint.html"};
  NavContext context{domains, [&](const std::string& key) { return std::optional<bool>(registered.contains(key)); }};
  struct Case {
    const char* url;
    NavVerdict verdict;
  } cases[] = {
      {"https://news.other.test/story", NavVerdict::open_externally},
      {"http://zeph.example/", NavVerdict::open_externally},  // plain http never stays inside
      {"https://zeph.example/inbox", NavVerdict::allow_service_page},
      {"https://mail.ZEPH.example/a?b=c", NavVerdict::allow_service_page},
      {"https://evilzeph.example/", NavVerdict::open_externally},  // no dot before the domain
      {"https://zeph.example.other.test/", NavVerdict::open_externally},
      {"https://notice.other.test/pages/maint.html?lang=ko#top", NavVerdict::allow_gate_page},
      {"https://NOTICE.other.test:8443/pages/maint.html", NavVerdict::allow_gate_page},
      {"https://notice.other.test/pages/other.html", NavVerdict::open_externally},
      {"mailto:ann@example.test", NavVerdict::allow_other_scheme},
      {"brimlet://auth?state=x", NavVerdict::allow_other_scheme},
      {"data:text/html,hi", NavVerdict::allow_other_scheme},
      {"http://localhost:1420/index.html", NavVerdict::allow_local_host},
      {"https://asset.localhost/x.png", NavVerdict::allow_local_host},
      {"https://localhost.other.test/", NavVerdict::open_externally},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url, context), c.verdict) << c.url;
  EXPECT_EQ(navigation_key("https://A.Example:99/p/q?x#y"), "https://a.example/p/q");
  EXPECT_EQ(navigation_key("mailto:ann@example.test"), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder of its own:
// the process id keeps parallel test processes apart, and the counter separates tests within one
// process.
class LogFolder : public ::testing::Test {
 protected:
  LogFolder() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("brimlet-logs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~LogFolder() override { std::filesystem::remove_all(dir_); }

  // A sparse file of `size` bytes whose modification time is `age` minutes before a fixed base.
  void file(const std::string& name, std::uint64_t size, int age) {
    auto path = dir_ / name;
    // The stream only creates the file, because `resize_file` needs an existing one. The time is
    // set last, since creating and resizing would overwrite it.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    std::filesystem::last_write_time(path, base_ - std::chrono::minutes(age));
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // The deleter reports false for a name in `failing` and leaves that file in place, which stands
  // for a failed deletion; the result counts only files really deleted.
  std::size_t clean(const std::set<std::string>& failing = {}) {
    return clean_log_folder(dir_, [&](const std::filesystem::path& p) {
      if (failing.contains(p.filename().string())) return false;
      return std::filesystem::remove(p);
    });
  }

  static constexpr std::uint64_t kMiB = 1'048'576;
  std::filesystem::path dir_;
  std::filesystem::file_time_type base_ = std::filesystem::file_time_type::clock::now();
};

TEST_F(LogFolder, ExactlyAtTheCapNothingIsDeleted) {
  file("brimlet.log", kMiB, 100);
  // 1 + 49 MiB is exactly 50 MiB, and a folder that equals the cap still fits.
  file("brimlet_old.log", 49 * kMiB, 1);
  EXPECT_EQ(clean(), 0u);
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(LogFolder, OldestRotatedFilesGoUntilTheFolderFitsAndTheActiveFileStays) {
  for (int i = 0; i < 60; ++i) file("brimlet_" + std::to_string(100 + i) + ".log", kMiB, 1000 - i);
  // 60 MiB must shrink to 50, so ten files go, oldest first: `brimlet_100.log` is 1000 minutes
  // old, `brimlet_109.log` 991.
  EXPECT_EQ(clean(), 10u);
  auto left = names();
  EXPECT_EQ(left.size(), 50u);
  EXPECT_FALSE(left.contains("brimlet_100.log"));
  EXPECT_FALSE(left.contains("brimlet_109.log"));
  EXPECT_TRUE(left.contains("brimlet_110.log"));
}

TEST_F(LogFolder, OtherNamesAreIgnoredAFailedDeletionIsSkippedAndTheActiveFileIsKept) {
  file("brimlet.log", 20 * kMiB, 10'000);  // oldest of all, never deleted
  file("notes.txt", 100 * kMiB, 9'000);
  file("brimlet.logs", 100 * kMiB, 9'000);
  file("old.log.1", 20 * kMiB, 5'000);
  file("a.log", 20 * kMiB, 4'000);
  file("b.log", 20 * kMiB, 3'000);
  // 80 MiB of log files: deleting old.log.1 fails, so a.log and b.log go.
  EXPECT_EQ(clean({"old.log.1"}), 2u);
  // A failed deletion frees nothing: 80 MiB drops to 60 with a.log and to 40 with b.log. Counting
  // old.log.1 as freed would have stopped the pass after a.log.
  EXPECT_EQ(names(), (std::set<std::string>{"brimlet.log", "notes.txt", "brimlet.logs", "old.log.1"}));
  // A numbered suffix after `.log` still makes a log name, while a name holding the byte 0xff,
  // which is not valid UTF-8, is refused despite its ending.
  EXPECT_TRUE(is_log_file_name("old.log.1"));
  EXPECT_FALSE(is_log_file_name("brimlet.logs"));
  EXPECT_FALSE(is_log_file_name("x\xff.log"));
}

// The cap holds from the first line and after every rotation, not only once a day: the fresh active file is
// counted at its rotation size, so the folder cannot outgrow the cap before the next pass.
TEST_F(LogFolder, LoggingKeepsTheCapWhenItStartsAndAtEachRotation) {
  for (int i = 0; i < 60; ++i) file("brimlet_" + std::to_string(100 + i) + ".log", kMiB, 1000 - i);
  logging::InstallOptions options;
  options.dir = dir_;
  options.to_stdout = false;
  // Small enough that the 40 lines below, with 8,000 bytes of `x` alone, force at least one
  // rotation.
  options.max_file_size = 4096;
  options.on_new_file = keep_log_folder_under_cap;
  ASSERT_FALSE(logging::install(std::move(options)));
  // 49 rotated files of 1 MiB and the room of a full active file: 50 MiB.
  EXPECT_EQ(names().size(), 50u);
  // Eleven files go here, one more than in a direct pass, because the active file is counted as
  // full: 50 MiB of rotated files plus 4096 bytes would exceed the cap.
  EXPECT_FALSE(names().contains("brimlet_110.log"));
  EXPECT_TRUE(names().contains("brimlet_111.log"));

  // These are newer than the rest and written past the logger, so a rotation has to trigger the
  // pass that counts them. Of 52 files of 1 MiB only 49 fit beside the small ones, so 111, 112 and
  // 113 go.
  for (int i = 0; i < 3; ++i) file("brimlet_2" + std::to_string(i) + ".log", kMiB, 10 - i);
  for (int i = 0; i < 40; ++i) logging::info("brimlet_desktop_lib", "[test] line {} {}", i, std::string(200, 'x'));
  logging::uninstall();
  auto left = names();
  std::uint64_t total = 0;
  for (const auto& name : left) total += std::filesystem::file_size(dir_ / name);
  EXPECT_LE(total, kLogFolderCap);
  EXPECT_FALSE(left.contains("brimlet_113.log"));  // the oldest made room for the newer ones
  EXPECT_TRUE(left.contains("brimlet_20.log"));
  EXPECT_TRUE(left.contains("brimlet.log"));
}

TEST(BuildInfo, CommandsReportTheBuildNotTheDatabase) {
  commands::Registry registry;
  commands::register_all_commands(registry);
  const auto* info = registry.find("get_build_info");
  ASSERT_NE(info, nullptr);
  commands::CallContext call{platform::AppHandle::create(), "main", nullptr, "get_build_info"};
  nlohmann::json none = nlohmann::json::object();
  auto first = info->sync(call, commands::Args("get_build_info", none));
  ASSERT_TRUE(first.has_value());
  // A second call must give the same text, so `build_timestamp` has to be fixed rather than read
  // from the clock at each call.
  EXPECT_EQ(first->dump(), info->sync(call, commands::Args("get_build_info", none))->dump());
  std::set<std::string> keys;
  for (auto& [key, value] : first->items()) keys.insert(key);
  // Comparing whole sets refuses an extra key as well as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"env_name", "app_name", "version", "git_hash", "build_timestamp",
                                         "build_profile", "db_encryption_enabled", "features"}));
  EXPECT_EQ((*first)["git_hash"].get<std::string>().size(), 9u);
  EXPECT_EQ((*first)["db_encryption_enabled"], true);
  EXPECT_EQ((*first)["features"]["db_encryption"], true);

  auto url = registry.find("get_web_app_url")->sync(call, commands::Args("get_web_app_url", none));
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->get<std::string>().starts_with("https://"));
}

}  // namespace
}  // namespace brimlet::app
