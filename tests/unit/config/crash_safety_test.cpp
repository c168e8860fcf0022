// A writer killed at any step of a save never leaves the installation without a readable copy holding the salt
// and the retired folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/app_config.h"
#include "config/files.h"
#include "../db/db_test_support.h"

namespace brimlet::config {
namespace {

// The value -1 matches no step, since steps count from zero. Both variables change only in the
// forked child, so each round starts again from these values.
int g_kill_at = -1;
int g_step = 0;

// SIGKILL cannot be caught, so no destructor or cleanup runs, much as in a real crash. The counter
// is compared before it grows: with 0 the writer dies at its first step.
void kill_at_step(const std::filesystem::path&, WriteStep) {
  if (g_step++ == g_kill_at) ::kill(::getpid(), SIGKILL);
}

void expect_salt_and_retired(const ConfigCandidates& c, const std::string& where) {
  bool found = false;
  for (const auto* file : {&c.primary, &c.backup}) {
    if (!file->valid()) continue;
    const auto& doc = *file->config;
    // Salt and list are checked as a pair. The new document must hold two retired profiles,
    // profiles/x and the one it replaced; a new salt with one entry would mean a lost folder.
    const bool old_doc = doc.db_encryption.kdf_salt == "old-salt" && doc.retired_profiles.size() == 1;
    const bool new_doc = doc.db_encryption.kdf_salt == "new-salt" && doc.retired_profiles.size() == 2;
    EXPECT_TRUE(old_doc || new_doc) << where;
    found = true;
  }
  EXPECT_TRUE(found) << where << ": no readable copy";
}

TEST(ConfigCrashSafety, KilledWriterLeavesAValidCopyAtEveryStep) {
  // Five steps per copy, two copies.
  for (int kill_at = 0; kill_at < 10; ++kill_at) {
    test::TempDir dir;
    AppConfig old_doc;
    old_doc.db_encryption = {true, 4, std::string("old-salt")};
    old_doc.retired_profiles.push_back({std::string("profiles/x"), std::string("x-salt"), "2024-01-01T00:00:00Z"});
    ASSERT_TRUE(AppConfig::write_both(old_doc, dir.path()));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_at = kill_at;
      set_write_step_hook(kill_at_step);
      AppConfig next;
      next.data_dir = "profiles/fresh";
      next.db_encryption = {true, 4, std::string("new-salt")};
      (void)save_preserving(next, dir.path(), ConfigCandidates::read(dir.path()));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that finishes its save exits normally, so this proves the chosen step was reached.
    // Step 7, for example, is the third step of the second copy.
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << kill_at;

    auto candidates = ConfigCandidates::read(dir.path());
    expect_salt_and_retired(candidates, "after kill at step " + std::to_string(kill_at));
    // The next save picks up where the killed one stopped and loses nothing.
    auto active = candidates.active_or_default();
    auto saved = save_preserving(active, dir.path(), candidates);
    ASSERT_TRUE(saved) << saved.error().text();
    auto after = ConfigCandidates::read(dir.path());
    ASSERT_TRUE(after.primary.valid() && after.backup.valid());
    EXPECT_EQ(*after.primary.config, *after.backup.config);
    // The list has one or two entries, depending on which document survived, so the salt is looked
    // for in all of them.
    bool keeps_x = false;
    for (const auto& p : after.primary.config->retired_profiles) keeps_x |= p.kdf_salt == "x-salt";
    EXPECT_TRUE(keeps_x) << "step " << kill_at;
  }
}

}  // namespace
}  // namespace brimlet::config
