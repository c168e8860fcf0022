// The attachments folder's file rules on real trees: the collision rule under create-new, links planted where a
// folder or a candidate name should be, the inside test with links and "..", and whole-file reads that must not
// hang on a FIFO or swallow a device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/mail/attachment_files.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

void touch(const fs::path& p, std::string_view bytes = "x") { std::ofstream(p, std::ios::binary) << bytes; }

TEST(AttachmentFiles, CollisionRuleWalksTheTaggedNamesThenAUuid) {
  test::TempDir dir;
  struct Case {
    std::string name, tag;
    std::vector<std::string> expected;  // successive reservations of the same name
  };
  const std::vector<Case> cases{
      {"report.pdf", "3", {"report.pdf", "report (3).pdf", "report (3-2).pdf", "report (3-3).pdf"}},
      {"README", "3", {"README", "README (3)"}},
      {".env", "3", {".env", ".env (3)"}},
      {"archive.tar.gz", "att-1", {"archive.tar.gz", "archive.tar (att-1).gz"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.expected) {
      auto got = reserve_attachment_file(dir.path(), c.name, c.tag);
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ::close(got->fd);
      EXPECT_EQ(got->path.filename().string(), want);
      EXPECT_EQ(mode_of(got->path), 0600u) << "decrypted mail is the owner's alone";
    }
  }
  // After the name, the tag and the eight numbered names come names with a fresh UUID.
  for (int i = 0; i < 6; ++i) ::close(reserve_attachment_file(dir.path(), "report.pdf", "3")->fd);
  auto aside = reserve_attachment_file(dir.path(), "report.pdf", "3");
  ASSERT_TRUE(aside);
  ::close(aside->fd);
  const std::string name = aside->path.filename().string();
  EXPECT_TRUE(name.starts_with("report (") && name.ends_with(").pdf") && name.size() == 8 + 36 + 5) << name;
}

TEST(AttachmentFiles, ReservationNeverFollowsALinkPlantedUnderTheName) {
  test::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  touch(victim, "keep");
  fs::create_symlink(victim, dir.path() / "a.pdf");
  auto got = reserve_attachment_file(dir.path(), "a.pdf", "2");
  ASSERT_TRUE(got);
  ASSERT_TRUE(write_and_close(got->fd, "attacker bytes"));
  EXPECT_EQ(got->path.filename(), "a (2).pdf");
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");
}

TEST(AttachmentFiles, MessageFolderIsPrivateAndRefusesLinksAndPathLikeIds) {
  test::TempDir dir;
  auto made = ensure_message_folder(dir.path(), "m-1");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir.path() / "attachments" / "m-1");
  EXPECT_EQ(mode_of(dir.path() / "attachments"), 0700u);
  EXPECT_EQ(mode_of(*made), 0700u);

  for (std::string id : {"..", "../x", "a/b", "", "m\n1"}) EXPECT_FALSE(ensure_message_folder(dir.path(), id)) << id;

  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), dir.path() / "attachments" / "m-2");
  EXPECT_FALSE(ensure_message_folder(dir.path(), "m-2")) << "a message folder that is a link leads out of the root";
}

TEST(AttachmentFiles, RecordedPathInsideIsDecidedOnResolvedPaths) {
  test::TempDir dir, outside;
  ASSERT_TRUE(ensure_message_folder(dir.path(), "m"));
  const fs::path root = dir.path() / "attachments";
  touch(root / "m" / "a.pdf");
  touch(outside.path() / "secret");
  fs::create_symlink(outside.path() / "secret", root / "m" / "link");
  fs::create_symlink(root / "m" / "a.pdf", outside.path() / "into");

  struct Case {
    fs::path path;
    bool inside;
  };
  const std::vector<Case> cases{
      {root / "m" / "a.pdf", true},
      {root / "m" / "." / "a.pdf", true},
      {root / "m" / ".." / ".." / "attachments" / "m" / "a.pdf", true},
      {root / "m" / "link", false},                 // a link inside that leads out
      {outside.path() / "into", true},              // a link outside that leads in
      {root / ".." / "elsewhere", false},           // ".." out of the root, missing file
      {outside.path() / "secret", false},
      {root / "m" / "gone.pdf", true},              // missing but recorded under the root as built
      {dir.path() / "attachments-old" / "x", false},  // a sibling that shares the prefix text
  };
  for (const auto& c : cases) EXPECT_EQ(recorded_path_inside(dir.path(), c.path), c.inside) << c.path;
}

TEST(AttachmentFiles, WholeFileReadTakesRegularFilesWithinTheCapOnly) {
  test::TempDir dir;
  touch(dir.path() / "ok", "bytes");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  touch(dir.path() / "big", std::string(2048, 'b'));
  fs::create_symlink(dir.path() / "ok", dir.path() / "link");

  EXPECT_EQ(read_regular_file(dir.path() / "ok").value(), "bytes");
  EXPECT_EQ(read_regular_file(dir.path() / "link").value(), "bytes") << "the user's own file may be a link";
  EXPECT_FALSE(read_regular_file(dir.path() / "fifo")) << "a FIFO with no writer must not block";
  EXPECT_FALSE(read_regular_file("/dev/zero")) << "a device never ends";
  EXPECT_FALSE(read_regular_file(dir.path()));
  EXPECT_FALSE(read_regular_file(dir.path() / "big", 1024));
  EXPECT_FALSE(read_regular_file(dir.path() / "missing"));
}

TEST(AttachmentFiles, PathTextForThePageReplacesInvalidBytes) {
  EXPECT_EQ(lossy_path_text(fs::path("/d/r\xff.pdf")), "/d/r\xEF\xBF\xBD.pdf");
  EXPECT_EQ(lossy_path_text(fs::path("/d/보고서.pdf")), "/d/보고서.pdf");
}

}  // namespace
}  // namespace brimlet::commands::mail
