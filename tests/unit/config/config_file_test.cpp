// Reading one copy strictly, the written form, the two-copy write and the preserving save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "config/app_config.h"
#include "config/files.h"
#include "../db/db_test_support.h"

namespace brimlet::config {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so the comparisons below are exact. A path that
// cannot be opened gives an empty string, not an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The stream is a temporary, so the file is flushed and closed before the next statement reads it.
// An existing file is truncated first.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(ConfigFileRead, StatesAndDetails) {
  struct Case {
    std::string text;
    ConfigFile::State state;
    // Only the start of the detail is compared. An empty prefix matches every detail, so the
    // parsed cases check the state alone.
    std::string detail_prefix;
  };
  // The numbers sit on the limits: 4294967296 is one more than 32 unsigned bits hold. In the last
  // case the brace, the quoted key, the colon, the space, the opening quote and "abcd" fill bytes
  // 0 to 17, so the bad byte is number 18, counted from zero. The unknown key "extra" is accepted.
  const std::vector<Case> cases = {
      {"", ConfigFile::State::parse_failed, "Eof at line"},
      {"  \n ", ConfigFile::State::parse_failed, "Eof at line"},
      {"{\"version\": 1,", ConfigFile::State::parse_failed, "Eof at line"},
      {"{\"version\": 1, \"version\": 2}", ConfigFile::State::parse_failed, "Data at line 1 column 15"},
      {"{\"version\": -1}", ConfigFile::State::parse_failed, "Data"},
      {"{\"version\": 4294967296}", ConfigFile::State::parse_failed, "Data"},
      {"{\"dev_mode\": \"yes\"}", ConfigFile::State::parse_failed, "Data"},
      {"{\"retired_profiles\": [{\"data_dir\": null}]}", ConfigFile::State::parse_failed, "Data"},
      {"{} x", ConfigFile::State::parse_failed, "Syntax"},
      {"[]", ConfigFile::State::parse_failed, "Data"},
      {"{\"theme\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}", ConfigFile::State::parse_failed,
       "Syntax: nested deeper than 256 levels"},
      {"{}", ConfigFile::State::parsed, ""},
      {"{\"theme\": \"dark\", \"db_encryption\": {\"kdf_salt\": \"s\", \"extra\": 1}}", ConfigFile::State::parsed, ""},
      {std::string("{\"data_dir\": \"abcd\xff\"}"), ConfigFile::State::parse_failed, "invalid utf-8 at byte 18"},
  };
  for (const auto& c : cases) {
    auto file = ConfigFile::parse(c.text);
    EXPECT_EQ(file.state, c.state) << c.text;
    EXPECT_TRUE(file.detail().starts_with(c.detail_prefix)) << c.text << " -> " << file.detail();
  }
  auto defaults = ConfigFile::parse("{}");
  EXPECT_EQ(*defaults.config, AppConfig{});
  // The comparison above would hold for any default, so the number itself is pinned here.
  EXPECT_EQ(defaults.config->db_encryption.cipher_version, 4u);
  auto known = ConfigFile::parse("{\"theme\": \"dark\", \"db_encryption\": {\"kdf_salt\": \"s\"}}");
  EXPECT_EQ(known.config->db_encryption.kdf_salt, "s");

  test::TempDir dir;
  // A file that is not there has a state of its own, apart from one that is there but cannot be
  // read or parsed.
  EXPECT_EQ(ConfigFile::read(dir.path() / "nope.json").state, ConfigFile::State::missing);
}

TEST(ConfigFileWrite, PrettyFormIsExactAndStable) {
  AppConfig doc;
  doc.db_encryption = {true, 4, std::string("c2FsdA==")};
  doc.data_dir = "profiles/20240101-000000";
  // A retired profile without a folder is written as null, not left out, and reads back below. A
  // null data_dir alone is therefore not what fails the retired profile in the read cases; that
  // record also lacks the other two members.
  doc.retired_profiles.push_back({std::nullopt, std::string("b2xk"), "2024-01-01T00:00:00Z"});
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"db_encryption\": {\n"
      "    \"enabled\": true,\n"
      "    \"cipher_version\": 4,\n"
      "    \"kdf_salt\": \"c2FsdA==\"\n"
      "  },\n"
      "  \"dev_mode\": false,\n"
      "  \"data_dir\": \"profiles/20240101-000000\",\n"
      "  \"retired_profiles\": [\n"
      "    {\n"
      "      \"data_dir\": null,\n"
      "      \"kdf_salt\": \"b2xk\",\n"
      "      \"retired_at\": \"2024-01-01T00:00:00Z\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(*doc.serialize(), expected);
  // An empty list still gets its key, and its brackets stay on one line.
  EXPECT_NE(AppConfig{}.serialize()->find("\"retired_profiles\": []"), std::string::npos);
  auto round = ConfigFile::parse(expected);
  ASSERT_TRUE(round.valid());
  EXPECT_EQ(*round.config, doc);

  test::TempDir dir;
  // A temporary file left by an interrupted save must neither block the next write nor survive it.
  put(dir.path() / "app_config.json.tmp", "stale");
  ASSERT_TRUE(AppConfig::write_both(doc, dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "app_config.json.tmp"));
  EXPECT_EQ(slurp(dir.path() / "app_config.json"), expected);
  EXPECT_EQ(slurp(dir.path() / "app_config.json.bak"), expected);
  // Zeroed first, so a failed stat leaves mode 0 and the check fails. The mask drops the file type
  // bits and keeps the permissions: read and write for the owner, nothing for others.
  struct stat st{};
  ::stat((dir.path() / "app_config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigFileWrite, PrimaryFailureLeavesBackupAndBackupFailureIsReported) {
  test::TempDir dir;
  AppConfig old_doc;
  old_doc.db_encryption.kdf_salt = "old";
  ASSERT_TRUE(AppConfig::write_both(old_doc, dir.path()));
  AppConfig new_doc;
  new_doc.db_encryption.kdf_salt = "new";

  // A folder in the place of the backup: the primary takes the new document, the error names the backup.
  fs::remove(dir.path() / "app_config.json.bak");
  // A file cannot be renamed over a directory, and the child "x" keeps the directory from being
  // removed as an empty one.
  fs::create_directories(dir.path() / "app_config.json.bak" / "x");
  auto backup_failed = AppConfig::write_both(new_doc, dir.path());
  ASSERT_FALSE(backup_failed);
  EXPECT_EQ(backup_failed.error().side, ConfigSide::Backup);
  EXPECT_EQ(backup_failed.error().stage, SaveStage::before_rename);
  EXPECT_EQ(ConfigFile::read(dir.path() / "app_config.json").config->db_encryption.kdf_salt, "new");
  // The folder has a child, so a plain remove would throw. Both copies then go back to the old
  // document, so that the second half can tell old from new.
  fs::remove_all(dir.path() / "app_config.json.bak");
  ASSERT_TRUE(AppConfig::write_both(old_doc, dir.path()));

  // A folder in the place of the primary: nothing is replaced, the backup keeps the old document.
  fs::remove(dir.path() / "app_config.json");
  fs::create_directories(dir.path() / "app_config.json" / "x");
  auto primary_failed = AppConfig::write_both(new_doc, dir.path());
  ASSERT_FALSE(primary_failed);
  EXPECT_EQ(primary_failed.error().side, ConfigSide::Primary);
  EXPECT_TRUE(primary_failed.error().message.starts_with("error.config.save_failed: atomic replace: "));
  // The primary is written first and its failure ends the call, so the backup is never reached.
  EXPECT_EQ(ConfigFile::read(dir.path() / "app_config.json.bak").config->db_encryption.kdf_salt, "old");
  EXPECT_FALSE(fs::exists(dir.path() / "app_config.json.tmp"));
}

TEST(SavePreserving, KeepsCorruptCopiesAndEveryRetiredFolder) {
  test::TempDir dir;
  AppConfig backup_doc;
  backup_doc.db_encryption = {true, 4, std::string("backup-salt")};
  // This instant is 08:00 UTC, an hour before the 09:00Z used below, although its text sorts after
  // it. Comparing texts would keep the wrong time.
  backup_doc.retired_profiles.push_back({std::string("profiles/a"), std::string("sa"), "2024-01-01T10:00:00+02:00"});
  // With the primary unreadable, the backup is the only source of the salt and the retired list.
  put(dir.path() / "app_config.json", "{ not json");
  put(dir.path() / "app_config.json.bak", *backup_doc.serialize());

  AppConfig next;
  next.data_dir = "profiles/new";
  next.db_encryption = {true, 4, std::string("new-salt")};
  // The same folder retired again later, written in the other offset form: the earlier instant stays.
  next.retired_profiles.push_back({std::string("profiles/a"), std::string("sa"), "2024-01-01T09:00:00Z"});
  auto saved = save_preserving(next, dir.path(), ConfigCandidates::read(dir.path()));
  ASSERT_TRUE(saved) << saved.error().text();
  // Two entries, not three: both mentions of profiles/a merge into one, and the backup's own
  // profile is retired because the new document replaces it.
  ASSERT_EQ(saved->retired_profiles.size(), 2u);
  EXPECT_EQ(saved->retired_profiles[0].retired_at, "2024-01-01T10:00:00+02:00");
  // The backup document never set a data_dir, so its retired entry has none and is recognised by
  // its salt.
  EXPECT_EQ(saved->retired_profiles[1].data_dir, std::nullopt);
  EXPECT_EQ(saved->retired_profiles[1].kdf_salt, "backup-salt");
  int corrupt = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    auto name = entry.path().filename().string();
    // The rest of the name varies, so the copy is found by its prefix. Only the primary was
    // corrupt, hence exactly one.
    if (name.starts_with("app_config.json.corrupt-")) {
      ++corrupt;
      EXPECT_EQ(slurp(entry.path()), "{ not json");
    }
  }
  EXPECT_EQ(corrupt, 1);
  auto reread = ConfigCandidates::read(dir.path());
  ASSERT_TRUE(reread.primary.valid() && reread.backup.valid());
  // The returned document is the one on disk, with the merged retired list that the caller's own
  // document did not have.
  EXPECT_EQ(*reread.primary.config, *saved);

  // Saving the document in force again does not retire its own folder.
  auto again = save_preserving(*saved, dir.path(), reread);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->retired_profiles.size(), 2u);
}

TEST(SavePreserving, UnreadableCopyStopsBeforeWriting) {
  // Root can open a file whatever its mode, so the read failure this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  test::TempDir dir;
  put(dir.path() / "app_config.json", "{}");
  ::chmod((dir.path() / "app_config.json").c_str(), 0);
  auto candidates = ConfigCandidates::read(dir.path());
  ASSERT_EQ(candidates.primary.state, ConfigFile::State::read_failed);
  auto saved = save_preserving(AppConfig{}, dir.path(), candidates);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("config preserve: Primary read failed: "));
  // No backup existed before, so its absence shows the save stopped before writing that copy.
  EXPECT_FALSE(fs::exists(dir.path() / "app_config.json.bak"));
}

}  // namespace
}  // namespace brimlet::config
