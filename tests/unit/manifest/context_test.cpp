// The context as start-up builds it, and the fatal end of a build that fails on its thread.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "fixture_assets.h"
#include "manifest/context.h"
#include "manifest/default_icon.h"
#include "manifest/plugin_settings.h"

namespace brimlet {
namespace {

// Builds the context through build_on_context_thread and compares its settings, version, icon and
// main window with fixed values, then reads the documents meant for plugins. The two death tests
// take the failure paths of the same function, a build that throws and a thread that cannot start,
// and both expect exit status 101 with one exact message. The second gets its failure by limiting
// the address space of the child process before the build.
TEST(ApplicationContext, DescribesTheProgram) {
  auto context = manifest::build_on_context_thread(
      [] { return manifest::build_context(manifest::AssetProvider(manifest::fixture_webui_assets())); });
  EXPECT_EQ(context.config.product_name, "Brimlet");
  EXPECT_EQ(context.config.identifier, "com.brimlet.desktop");
  EXPECT_EQ(context.package.version_text, "2.0.6");
  EXPECT_EQ(context.package.version.major, 2u);
  EXPECT_EQ(context.package.version.patch, 6u);
  EXPECT_EQ(context.package.package_name, "brimlet-desktop");
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  EXPECT_EQ(context.default_window_icon[3], 0) << "the icon's corners are transparent";
  // The icon has 32 rows of 128 bytes, four bytes a pixel with alpha last, which makes 4096. This
  // index is row 16, column 4, alpha: 2048 + 16 + 3 = 2067, an opaque pixel.
  EXPECT_EQ(context.default_window_icon[16 * 128 + 4 * 4 + 3], 255);
  EXPECT_TRUE(context.assets.look_up("/index.html"));

  // Stops the test if the count is wrong, because the next line takes a reference to the first
  // window.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.create) << "the setup hook opens it, not the framework";
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Brimlet");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 960);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.drag_drop_enabled);
}

TEST(ApplicationContext, PluginsFindTheirDocuments) {
  EXPECT_EQ(manifest::deep_link_schemes(), (std::vector<std::string>{"brimlet", "mailto"}));
  const auto& updater = manifest::updater_settings();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  // The {{target}} placeholder is expected unexpanded in the settings.
  EXPECT_TRUE(updater.endpoints[0].ends_with("/desktop/latest/{{target}}/latest.json"));
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_EQ(updater.install_mode, "passive");
  // A plugin without a settings document gives an empty result, which callers must tell apart from
  // one that has settings.
  EXPECT_FALSE(manifest::plugin_settings("window-state"));
  EXPECT_TRUE(manifest::plugin_settings("notifications"));
}

TEST(ApplicationContextDeathTest, AFailedBuildEndsTheProcessWithStatus101AndOneLine) {
  // The threadsafe style runs the test program anew for the child instead of continuing from a
  // plain fork, which matters because the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lambda names its return type because a body that only throws would be deduced as void. The
  // pattern is anchored at both ends, so extra output before or after the message fails the test.
  EXPECT_EXIT(manifest::build_on_context_thread([]() -> manifest::AppContext {
                throw std::runtime_error("the package version does not parse: 2.0");
              }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed during creation: the package version does not parse: "
              "2\\.0\n$");
}

// Leaves room for a little more than the process holds, not for another 8 MiB stack, then builds.
[[maybe_unused]] void build_without_room_for_a_stack() {
  // The first field of statm is the total size of the process in pages. A process of 100 MiB would
  // get a limit of 102 MiB, and a further stack of 8 MiB does not fit under it.
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
  // Soft and hard limit are set together and hold for the whole process from here on, so this
  // function belongs inside a death test's child.
  rlimit cap{limit, limit};
  ::setrlimit(RLIMIT_AS, &cap);
  manifest::build_on_context_thread(
      [] { return manifest::build_context(manifest::AssetProvider(manifest::fixture_webui_assets())); });
}

TEST(ApplicationContextDeathTest, AThreadThatCannotStartEndsTheProcessWithItsMessage) {
#if defined(BRIMLET_SANITIZED_PROGRAM)
  GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is set inside the child, so the test program itself keeps its address space.
  EXPECT_EXIT(build_without_room_for_a_stack(), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack\n$");
#endif
}

}  // namespace
}  // namespace brimlet
