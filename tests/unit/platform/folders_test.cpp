/*
 * Checks where the data, log and runtime folders resolve from the environment, and how folder
 * permissions are enforced on disk. Two policies are contrasted: ensure_private_dir refuses a
 * folder that group or others can reach, while ensure_dir accepts such a folder and strips the
 * extra bits. The permission tests work on real folders under a TempDir and read modes back with
 * stat.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/folders.h"
#include "temp_dir.h"

namespace brimlet::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DataFolders, FollowTheXdgVariablesAndTheirDefaults) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv state("XDG_STATE_HOME", "/x/state");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/x/run");
    EXPECT_EQ(app_data_dir().value(), "/x/data/brimlet");
    EXPECT_EQ(log_dir().value(), "/x/state/brimlet/logs");
    EXPECT_EQ(runtime_dir().value(), "/x/run/brimlet");
  }
  {
    // Unset or relative values fall back to the defaults.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", "relative/state");
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(app_data_dir().value(), "/home/ann/.local/share/brimlet");
    EXPECT_EQ(log_dir().value(), "/home/ann/.local/state/brimlet/logs");
    // The effective uid keeps users apart, since /tmp is shared by all of them.
    EXPECT_EQ(runtime_dir().value(), "/tmp/brimlet-" + std::to_string(::geteuid()));
  }
}

TEST(DataFolders, PrivateFolderIsCreated0700AndRefusedWhenOthersCanReachIt) {
  TempDir tmp;
  // Neither level exists yet, so the call has to create the parent "run" as well.
  auto dir = tmp.path() / "run" / "brimlet";
  ASSERT_TRUE(ensure_private_dir(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_private_dir(dir).has_value());  // again: already ours

  ::chmod(dir.c_str(), 0750);
  auto group = ensure_private_dir(dir);
  ASSERT_FALSE(group.has_value());
  EXPECT_NE(group.error().find("group or others"), std::string::npos);

  // A symlink to a private folder is not the folder: the socket would land somewhere else.
  auto real = tmp.path() / "real";
  // Succeeds on the target itself, so the refusal below can only come from the link.
  ASSERT_TRUE(ensure_private_dir(real).has_value());
  std::filesystem::create_directory_symlink(real, tmp.path() / "link");
  EXPECT_FALSE(ensure_private_dir(tmp.path() / "link").has_value());
}

TEST(DataFolders, AnExistingDataFolderOpenToOthersIsTightenedToTheOwner) {
  TempDir tmp;
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    // A failed stat yields 0, which matches neither mode expected below; 07777 also exposes
    // setuid, setgid and sticky bits.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto dir = tmp.path() / "data" / "brimlet";
  std::filesystem::create_directories(dir);
  // 0705 opens the folder to others only and 0770 to the group only, so each class is covered
  // alone.
  for (mode_t loose : {0777u, 0755u, 0705u, 0770u}) {
    ASSERT_EQ(::chmod(dir.c_str(), loose), 0);
    ASSERT_TRUE(ensure_dir(dir).has_value());
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << loose;
  }
  // Nothing is granted that was not there, and a folder already private is left alone.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  // Owner bits are kept as found: 0500 must not become 0700.
  EXPECT_TRUE(tighten_to_owner(dir));
  EXPECT_EQ(mode_of(dir), 0500u);
  EXPECT_FALSE(tighten_to_owner(tmp.path() / "missing"));
  ::chmod(dir.c_str(), 0700);
}

}  // namespace
}  // namespace brimlet::platform
