/*
 * Gives window tests a headless application whose commands run through the real registry, argument
 * check and call context, so a test sees the same answers as the web UI. Building the fixture
 * migrates a database, shares its pool and the application through the state, and then opens
 * "main" with a known geometry. Tests save settings first, call a command by name, and then read
 * the window records. Asynchronous commands are waited for on a runtime shared by the whole
 * process.
 */
#pragma once
// Child windows opened in process: a headless application with a main window, a migrated settings store, and the
// command bodies as the web UI reaches them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/app_state.h"
#include "commands/areas.h"
#include "desktop/child_window.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "settings/repo.h"
#include "unit/db/db_test_support.h"

namespace brimlet::test {

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() {
    // The runtime is installed by the first test that needs it and reused by later ones.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = migrated_pool(dir.path() / "db");
    state = std::make_shared<app::AppState>(app::AppState{pool, app});
    commands::register_all_commands(registry);
    EXPECT_TRUE(app.create_window("main").has_value());
    // Scale 2 makes physical and logical units differ: (200, 100) and 2000 x 1600 become (100, 50)
    // and 1000 x 800.
    EXPECT_TRUE(app.set_outer_geometry("main", {2, 200, 100, 2000, 1600}).has_value());
  }

  template <typename T>
  T wait(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  void set_setting(const std::string& scope, const std::string& key, nlohmann::json value) {
    settings::SettingsRepo repo(pool);
    auto stored = wait(repo.set(scope, key, std::move(value)));
    ASSERT_TRUE(stored.has_value());
  }

  desktop::WindowHost host() const { return desktop::WindowHost{app, pool}; }

  // One command as the web UI calls it from `window`.
  commands::Outcome call(std::string_view name, const nlohmann::json& args, std::string window = "main") {
    const auto* entry = registry.find(name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return std::unexpected(commands::CommandError::text("no such command"));
    // Bad arguments are refused before the body starts, as a plain text and not as an object with
    // a code.
    if (auto refused = commands::check_args(name, args, entry->params)) return std::unexpected(*refused);
    commands::CallContext ctx{app, std::move(window), state, entry->spec->name};
    if (entry->sync) return entry->sync(ctx, commands::Args(name, args));
    return wait(entry->async(std::move(ctx), commands::Args(name, args)));
  }

  std::vector<platform::WindowRecord> windows_with_prefix(std::string_view prefix) const {
    std::vector<platform::WindowRecord> out;
    for (auto& w : app.windows())
      if (w.label.starts_with(prefix)) out.push_back(w);
    return out;
  }

  // Members are destroyed in reverse order, so the directory outlives the pool whose database lies
  // in it.
  TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<app::AppState> state;
  commands::Registry registry;
};

// The code and message of an IpcError answer.
inline std::pair<std::string, std::string> error_of(const commands::Outcome& outcome) {
  // A success and a plain-text refusal both give two empty strings, so neither can match an
  // expected code.
  if (outcome || !outcome.error().value.is_object()) return {"", ""};
  return {outcome.error().value.value("code", ""), outcome.error().value.value("message", "")};
}

}  // namespace brimlet::test
