#pragma once
// The file commands as the web UI calls them: a private data root, a recording `xdg-open` as the opener, scripted
// panels and a download folder named by the user-dirs file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/download_dir.h"
#include "data_root/data_root.h"
#include "platform/opener.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::files_fixture {

namespace fs = std::filesystem;
// One data root for the process: it can be set only once.
inline const fs::path& process_data_root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("brimlet-file-commands-" + std::to_string(::getpid()));
    data_root::set(p);
    return p;
  }();
  return root;
}

inline void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data = process_data_root();
    fs::create_directories(data / "attachments" / "m");
    mail::reset_compose_grants_for_tests();
    pool = test::migrated_pool(dir.path() / "db");
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    register_all_commands(registry);

    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    record = dir.path() / "opened.txt";
    write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    platform::set_opener_program(bin / "xdg-open");
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    panel_list = dir.path() / "panel.txt";
    ::setenv("BRIMLET_PANEL_PATHS", panel_list.c_str(), 1);
    ::unsetenv("BRIMLET_DIALOG_POLICY");
    downloads = dir.path() / "Downloads";
    fs::create_directories(dir.path() / "config");
    write(dir.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    user = dir.path() / "user";
    fs::create_directories(user);
  }
  void TearDown() override {
    platform::set_opener_program(platform::kDefaultOpener);
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("BRIMLET_DIALOG_POLICY");
    fs::remove_all(data / "attachments");
  }

  Outcome call(std::string_view name, const nlohmann::json& args) {
    const auto* entry = registry.find(name);
    if (!entry || !entry->async) throw std::runtime_error("no async body for " + std::string(name));
    // The dispatcher's argument check runs first, as for a call over IPC.
    if (auto refusal = check_args(name, args, entry->params)) return std::unexpected(std::move(*refusal));
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    return rt::block_on(runtime.executor(), entry->async(context, Args(name, args)));
  }
  // The user confirms the next panel with these paths.
  void panel_answers(const std::vector<fs::path>& paths) {
    ::setenv("BRIMLET_DIALOG_POLICY", "first", 1);
    std::string lines;
    for (const auto& p : paths) lines += p.string() + "\n";
    write(panel_list, lines);
  }
  // The paths the opener was given, sorted.
  std::vector<std::string> opened(std::size_t expected) {
    // The opener is not waited for: give its runs a moment to write their lines.
    for (int i = 0; i < 500; ++i) {
      const std::string text = brimlet::testing::file_text(record);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::istringstream in(brimlet::testing::file_text(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Each run is its own process, so their lines land in any order.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static void expect_error(const Outcome& got, const std::string& code, const std::string& key) {
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().value["code"], code) << got.error().value.dump();
    EXPECT_EQ(got.error().value["message"], key) << got.error().value.dump();
  }

  test::TempDir dir;
  fs::path data, record, panel_list, downloads, user;
  std::string old_path;
  db::pool::PoolHandle pool;
  std::shared_ptr<app::AppState> state;
  Registry registry;
  rt::Runtime runtime{2};
};

}  // namespace brimlet::commands::files_fixture
