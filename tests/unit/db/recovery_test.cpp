// Opening the database at start: fresh install, the key check under the right and a wrong machine, the salt found
// only in the other copy, the file-state refusals, and the recovery loop's answers.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "config/app_config.h"
#include "db/recovery.h"
#include "db_test_support.h"

namespace brimlet::db::recovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { test::use_machine_id("machine-a"); }
  OpenResult open() { return test::run(open_database(dir.path())); }
  test::TempDir dir;
};

// A steady clock that only moves when the loop waits; waits after the first `exit_after` answer an exit request.
struct PacedClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<std::chrono::milliseconds> waits;
  std::size_t exit_after = std::numeric_limits<std::size_t>::max();

  void install(LoopHooks& hooks) {
    hooks.now = [this] { return now; };
    hooks.wait = [this](std::chrono::steady_clock::duration d) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      now += d;
      return waits.size() <= exit_after;
    };
  }
};

std::string head16(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

TEST_F(Recovery, FreshInstallWritesBothCopiesAndReopensWithTheSameSalt) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data_root, dir.path());
  ASSERT_TRUE(first->config.db_encryption.kdf_salt);
  EXPECT_EQ(first->config.db_encryption.kdf_salt->size(), 32u);
  EXPECT_TRUE(first->config.db_encryption.enabled);
  auto candidates = config::ConfigCandidates::read(dir.path());
  ASSERT_TRUE(candidates.primary.valid() && candidates.backup.valid());
  EXPECT_EQ(*candidates.primary.config, first->config);
  test::exec(first->pool, "CREATE TABLE t (x); INSERT INTO t VALUES (42)");
  first->pool.reset();
  EXPECT_NE(head16(dir.path() / "brimlet.db"), std::string("SQLite format 3\0", 16));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config.db_encryption.kdf_salt, first->config.db_encryption.kdf_salt);
  EXPECT_EQ(test::scalar(again->pool, "SELECT x FROM t"), "42");
}

TEST_F(Recovery, AnotherMachineFindsTheDatabaseUnreadable) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    test::exec(first->pool, "CREATE TABLE t (x)");
  }
  test::use_machine_id("machine-b");
  auto other = open();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, FailureKind::Unreadable);
  // Nothing was rewritten: back on the first machine the data opens.
  test::use_machine_id("machine-a");
  EXPECT_TRUE(open());
}

TEST_F(Recovery, SaltOnlyInTheBackupIsProvedOnACopy) {
  std::string good_salt;
  {
    auto first = open();
    ASSERT_TRUE(first);
    good_salt = *first->config.db_encryption.kdf_salt;
    test::exec(first->pool, "CREATE TABLE t (x)");
  }
  auto wrong = config::ConfigFile::read(config::AppConfig::primary_path(dir.path())).config.value();
  wrong.db_encryption.kdf_salt = db::encryption::generate_salt();
  std::ofstream(config::AppConfig::primary_path(dir.path()), std::ios::trunc) << *wrong.serialize();
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->config.db_encryption.kdf_salt, good_salt);
  // The tidy-up wrote the working document into both copies; the wrong salt is kept as a retired profile.
  auto candidates = config::ConfigCandidates::read(dir.path());
  EXPECT_EQ(candidates.primary.config->db_encryption.kdf_salt, good_salt);
  EXPECT_FALSE(fs::exists(dir.path() / "db-recovery" / (".probe-" + std::to_string(::getpid()))));
}

TEST_F(Recovery, FileStatesThatRefuseToOpen) {
  struct Case {
    std::function<void(const fs::path&)> arrange;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {[](const fs::path& d) { std::ofstream(d / "brimlet.db-shm") << "x"; }, FailureKind::OpenFailed},
      {[](const fs::path& d) {
         std::ofstream(d / "brimlet.db");
         std::ofstream(d / "brimlet.db-wal") << "x";
       },
       FailureKind::OpenFailed},
      {[](const fs::path& d) {
         std::ofstream(d / "brimlet.db") << "data";
         std::ofstream(d / "brimlet.db-journal") << "x";
       },
       FailureKind::OpenFailed},
      // Data without any configuration: nothing to try, so the data is unreadable here.
      {[](const fs::path& d) { std::ofstream(d / "brimlet.db") << "data"; }, FailureKind::Unreadable},
      {[](const fs::path& d) { std::ofstream(d / "app_config.json") << "{\"data_dir\": \"profiles/..\"}"; },
       FailureKind::OpenFailed},
      {[](const fs::path& d) { std::ofstream(d / "app_config.json") << "{\"data_dir\": \"profiles/missing\"}"; },
       FailureKind::OpenFailed},
      {[](const fs::path& d) {
         std::ofstream(d / "app_config.json") << "nope";
         std::ofstream(d / "app_config.json.bak") << "nope";
       },
       FailureKind::OpenFailed},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::TempDir local;
    cases[i].arrange(local.path());
    auto result = test::run(open_database(local.path()));
    ASSERT_FALSE(result) << "case " << i;
    EXPECT_EQ(result.error().kind, cases[i].kind) << "case " << i;
  }
  // A zero-byte database without a WAL is a fresh install.
  test::TempDir zero;
  std::ofstream(zero.path() / "brimlet.db");
  EXPECT_TRUE(test::run(open_database(zero.path())));
}

// A first start killed while it built the database leaves its temporary files (an unfinished journal among them)
// and no database: the next start builds it anew with the salt already saved.
TEST_F(Recovery, CreationCutShortBeforeItsRenameLeavesNothingThatBlocksTheNextStart) {
  std::string salt;
  {
    auto first = open();
    ASSERT_TRUE(first);
    salt = *first->config.db_encryption.kdf_salt;
  }
  for (const char* name : {"brimlet.db", "brimlet.db-wal", "brimlet.db-shm"}) fs::remove(dir.path() / name);
  std::ofstream(dir.path() / "brimlet.db.new") << "half a page";
  std::ofstream(dir.path() / "brimlet.db.new-journal") << "journal of the first write";
  auto again = open();
  ASSERT_TRUE(again) << kind_name(again.error().kind);
  EXPECT_EQ(again->config.db_encryption.kdf_salt, salt);
  EXPECT_EQ(test::scalar(again->pool, "PRAGMA journal_mode"), "wal");
  again->pool.reset();
  for (const char* name : {"brimlet.db.new", "brimlet.db.new-journal", "brimlet.db-journal"})
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  EXPECT_EQ(fs::status(dir.path() / "brimlet.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Classify, FirstRuleThatApplies) {
  using K = Probe::Kind;
  EXPECT_EQ(classify({}), FailureKind::Unreadable);
  EXPECT_EQ(classify({{K::NotADb, {}}, {K::MachineUid, {}}}), FailureKind::KeyUnavailable);
  EXPECT_EQ(classify({{K::NotADb, {}}, {K::Other, "io NotFound"}}), FailureKind::OpenFailed);
  EXPECT_EQ(classify({{K::InvalidSalt, {}}, {K::NotADb, {}}}), FailureKind::Unreadable);
  EXPECT_EQ(classify({{K::InvalidSalt, {}}}), FailureKind::OpenFailed);
  EXPECT_EQ(probes_text({{K::InvalidSalt, {}}, {K::Other, "config read failed"}}),
            "[InvalidSalt, Other(\"config read failed\")]");
}

TEST(SizeText, UnitsStopAtTerabytes) {
  EXPECT_EQ(size_text(512, Lang::en), "512 B");
  EXPECT_EQ(size_text(1536, Lang::en), "1.5 KB");
  EXPECT_EQ(size_text(5ull << 50, Lang::en), "5120.0 TB");
  EXPECT_EQ(size_text(std::nullopt, Lang::en), "(unknown)");
  EXPECT_EQ(fill("a {path} b {size} {path}", "/p", "1 B"), "a /p b 1 B /p");
}

TEST_F(Recovery, LoopOffersStartFreshForUnreadableDataAndRetiresTheOldSalt) {
  std::string old_salt;
  {
    auto first = open();
    ASSERT_TRUE(first);
    old_salt = *first->config.db_encryption.kdf_salt;
    test::exec(first->pool, "CREATE TABLE t (x)");
  }
  test::use_machine_id("machine-b");
  std::vector<Alert> shown;
  std::vector<std::size_t> answers = {2, 1, 2, 0};  // Start Fresh, Cancel, Start Fresh, confirm
  LoopHooks hooks;
  hooks.alert = [&](const Alert& a) {
    shown.push_back(a);
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  };
  bool quit_called = false;
  hooks.quit = [&] { quit_called = true; };
  hooks.open = [](const fs::path& d) { return test::run(open_database(d)); };
  PacedClock clock;
  clock.install(hooks);
  auto opened = run_recovery_loop(dir.path(), Lang::en, hooks);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(quit_called);
  // After the cancelled confirmation the same failure is tried again, paced; the new folder is opened at once.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 1000ms, 0ms, 0ms}));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Try Again", "Quit", "Start Fresh…"}));
  EXPECT_TRUE(shown[0].critical);
  EXPECT_EQ(shown[1].title, "Start Fresh");
  EXPECT_NE(shown[1].body.find("Existing data location: " + dir.path().string()), std::string::npos);
  EXPECT_EQ(opened->data_root.parent_path(), dir.path() / "profiles");
  auto config = config::ConfigFile::read(config::AppConfig::primary_path(dir.path())).config.value();
  EXPECT_EQ(config.data_dir, "profiles/" + opened->data_root.filename().string());
  ASSERT_EQ(config.retired_profiles.size(), 1u);
  EXPECT_EQ(config.retired_profiles[0].kdf_salt, old_salt);
  EXPECT_EQ(config.retired_profiles[0].data_dir, std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path() / "brimlet.db"));
}

// Answers at once, as a dialog policy does: the attempts are paced, the spacing doubles up to its longest, and an
// exit request ends the loop during a wait without another attempt or alert.
TEST_F(Recovery, LoopPacesImmediateRetriesAndEndsOnAnExitRequest) {
  std::ofstream(dir.path() / "brimlet.db-shm") << "x";
  LoopHooks hooks;
  int attempts = 0, alerts = 0;
  hooks.open = [&](const fs::path& d) {
    ++attempts;
    return test::run(open_database(d));
  };
  hooks.alert = [&](const Alert&) {
    ++alerts;
    return std::size_t{0};  // Try Again
  };
  bool quit_called = false, exit_called = false;
  hooks.quit = [&] { quit_called = true; };
  hooks.exit = [&] { exit_called = true; };
  PacedClock clock;
  clock.exit_after = 12;  // the wait before the seventh attempt is cut short
  clock.install(hooks);
  EXPECT_FALSE(run_recovery_loop(dir.path(), Lang::en, hooks));
  EXPECT_TRUE(exit_called);
  EXPECT_FALSE(quit_called);
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(alerts, 6);
  // Before each attempt, then the check after it that comes before the alert.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 1000ms, 0ms, 2000ms, 0ms, 4000ms, 0ms,
                                                                  8000ms, 0ms, 8000ms, 0ms, 8000ms}));

  // A request that came while an attempt ran: no alert asks anything any more.
  PacedClock during;
  during.exit_after = 1;
  during.install(hooks);
  attempts = alerts = 0;
  exit_called = false;
  EXPECT_FALSE(run_recovery_loop(dir.path(), Lang::en, hooks));
  EXPECT_TRUE(exit_called);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(alerts, 0);
}

TEST_F(Recovery, LoopQuitsOnTheFallbackAnswer) {
  std::ofstream(dir.path() / "brimlet.db-shm") << "x";
  LoopHooks hooks;
  std::vector<Alert> shown;
  hooks.alert = [&](const Alert& a) {
    shown.push_back(a);
    return std::size_t{1};
  };
  bool quit_called = false;
  hooks.quit = [&] { quit_called = true; };
  hooks.open = [](const fs::path& d) { return test::run(open_database(d)); };
  EXPECT_FALSE(run_recovery_loop(dir.path(), Lang::ko, hooks));
  EXPECT_TRUE(quit_called);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].buttons.size(), 2u);
  EXPECT_NE(shown[0].body.find("데이터 위치: " + dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace brimlet::db::recovery
