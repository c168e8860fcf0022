// The download folder's commands: the desktop's own folder from user-dirs, a pick stored and announced once, a
// picked file or a hidden folder refused with nothing stored, a cancel that changes nothing, a reset, and stored
// values the resolution must not trust.
#include <fstream>

#include "platform/app_handle.h"
#include "unit/platform/temp_dir.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;

class DownloadDirectory : public WindowsTest {
 protected:
  DownloadDirectory()
      : home_env_("HOME", (dir.path() / "home").string()),
        config_env_("XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()),
        policy_env_("BRIMLET_DIALOG_POLICY", std::nullopt),
        panel_env_("BRIMLET_PANEL_PATHS", (dir.path() / "panel.txt").string()) {
    fs::create_directories(dir.path() / "home" / ".config");
    std::ofstream(dir.path() / "home" / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    observer_ = app.observe_deliveries([this](const platform::EventDelivery& delivery) {
      if (delivery.event == "db:settings_changed" && delivery.payload) events.push_back(delivery.payload->dump());
    });
  }

  // The panel answers `path` when `confirm`, else it is cancelled.
  void panel_answers(const fs::path& path, bool confirm = true) {
    std::ofstream(dir.path() / "panel.txt") << path.string() << "\n";
    ::setenv("BRIMLET_DIALOG_POLICY", confirm ? "first" : "Cancel", 1);
  }

  nlohmann::json stored() {
    settings::SettingsRepo repo(pool);
    auto value = wait(repo.get("device", "downloadDirectory"));
    return value && *value ? **value : nlohmann::json(nullptr);
  }

  fs::path fetched() const { return dir.path() / "home" / "Fetched"; }

  testing::ScopedEnv home_env_, config_env_, policy_env_, panel_env_;
  platform::ListenerId observer_ = 0;
  std::vector<std::string> events;
};

TEST_F(DownloadDirectory, TheDesktopsOwnFolderByDefaultCreatedWhenMissing) {
  auto info = call("get_download_directory", nlohmann::json::object());
  ASSERT_TRUE(info) << info.error().value.dump();
  EXPECT_EQ(info->dump(), nlohmann::ordered_json({{"path", fetched().string()},
                                                  {"custom_path", nullptr},
                                                  {"is_custom", false},
                                                  {"fell_back", false}})
                              .dump());
  EXPECT_TRUE(fs::is_directory(fetched()));
  EXPECT_TRUE(events.empty());
}

TEST_F(DownloadDirectory, APickIsStoredAndAnnouncedOnce) {
  const fs::path chosen = dir.path() / "home" / "Mail files";
  fs::create_directories(chosen);
  panel_answers(chosen);
  auto info = call("pick_download_directory", nlohmann::json::object());
  ASSERT_TRUE(info) << info.error().value.dump();
  EXPECT_EQ((*info)["path"], chosen.string());
  EXPECT_EQ((*info)["custom_path"], chosen.string());
  EXPECT_EQ((*info)["is_custom"], true);
  EXPECT_EQ((*info)["fell_back"], false);
  EXPECT_EQ(stored(), chosen.string());
  EXPECT_EQ(events, std::vector<std::string>{R"({"scope":"device","key":"downloadDirectory","op":"upsert"})"});

  // The desktop's own folder, picked, is a custom folder too.
  fs::create_directories(fetched());
  panel_answers(fetched());
  auto own = call("pick_download_directory", nlohmann::json::object());
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["is_custom"], true);

  events.clear();
  auto reset = call("reset_download_directory", nlohmann::json::object());
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["is_custom"], false);
  EXPECT_EQ((*reset)["path"], fetched().string());
  EXPECT_TRUE(stored().is_null());
  EXPECT_EQ(events, std::vector<std::string>{R"({"scope":"device","key":"downloadDirectory","op":"delete"})"});
  // A reset with nothing set still answers and announces.
  ASSERT_TRUE(call("reset_download_directory", nlohmann::json::object()));
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(DownloadDirectory, UnusablePicksAreRefusedAndACancelChangesNothing) {
  const fs::path file = dir.path() / "home" / "notes.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  fs::create_directories(dir.path() / "home" / ".ssh");
  fs::create_directories(dir.path() / "home" / ".config" / "autostart");
  for (const fs::path& refused : {file, dir.path() / "home" / "missing", dir.path() / "home" / ".ssh",
                                  dir.path() / "home" / ".config" / "autostart"}) {
    panel_answers(refused);
    auto answer = call("pick_download_directory", nlohmann::json::object());
    EXPECT_EQ(error_of(answer), (std::pair<std::string, std::string>{"VALIDATION", "error.file.write_failed"}))
        << refused;
  }
  EXPECT_TRUE(stored().is_null());
  EXPECT_TRUE(events.empty());

  fs::create_directories(dir.path() / "home" / "Elsewhere");
  panel_answers(dir.path() / "home" / "Elsewhere", false);
  auto cancelled = call("pick_download_directory", nlohmann::json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(stored().is_null());
  EXPECT_TRUE(events.empty());
}

TEST_F(DownloadDirectory, StoredValuesTheResolutionCannotUse) {
  const fs::path file = dir.path() / "home" / "plain-file";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  const fs::path later = dir.path() / "home" / "Later";
  struct Case {
    nlohmann::json value;
    std::optional<std::string> custom;
    bool fell_back;
  };
  const Case cases[] = {
      {"   ", std::nullopt, false},
      {"relative/folder", "relative/folder", true},
      {file.string(), file.string(), true},
      {later.string(), later.string(), true},  // not made yet
      {7, std::nullopt, false},
  };
  for (const auto& c : cases) {
    set_setting("device", "downloadDirectory", c.value);
    auto info = call("get_download_directory", nlohmann::json::object());
    ASSERT_TRUE(info) << c.value.dump();
    EXPECT_EQ((*info)["path"], fetched().string()) << c.value.dump();
    EXPECT_EQ((*info)["custom_path"], c.custom ? nlohmann::ordered_json(*c.custom) : nlohmann::ordered_json(nullptr))
        << c.value.dump();
    EXPECT_EQ((*info)["is_custom"], c.custom.has_value()) << c.value.dump();
    EXPECT_EQ((*info)["fell_back"], c.fell_back) << c.value.dump();
  }
  // Once the folder exists it is used again without any action.
  set_setting("device", "downloadDirectory", later.string());
  fs::create_directories(later);
  auto info = call("get_download_directory", nlohmann::json::object());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["path"], later.string());
  EXPECT_EQ((*info)["fell_back"], false);
}

}  // namespace
}  // namespace brimlet::test
