// Attachment folders of deleted messages and inline files no row names are removed once they are old enough.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../mail/mail_fixture.h"
#include "mail/inline/cleanup.h"

namespace brimlet::mail::inline_images {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thirty-two hex digits, the length has_inline_file_shape asks for in the middle of a name.
const std::string kHex(32, 'a');

// "live" is the one message in the store, so any other folder name under attachments stands for a
// deleted message. The functions called here take root, the data folder, and not att.
class Cleanup : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    root = dir.path() / "data";
    att = root / "attachments";
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('live', 'acc', "
                     "'t', 'c', 'u')");
  }
  // A file (and its folders), all last modified `age` ago.
  fs::path file(const fs::path& p, std::chrono::seconds age = 660s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    // Ages are set after writing, because creating an entry renews the modification time of its
    // folder. The walk ends at root, so p must lie below it; every folder on the way, att
    // included, gets the age of the latest call.
    for (fs::path q = p; q != root; q = q.parent_path()) age_of(q, age);
    return p;
  }
  static void age_of(const fs::path& p, std::chrono::seconds age) {
    // The error code keeps a path that cannot be aged from throwing; the failure itself is
    // ignored.
    std::error_code ec;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age, ec);
  }
  void sweep() { test::run(cleanup_orphan_attachment_dirs_in(pool, root, kSweepMinimumAge)); }
  fs::path root, att;
};

TEST_F(Cleanup, SweepRemovesOldOrphanFoldersOnly) {
  // The two ages lie on either side of the sweep limit: 660 s is old enough for removal, 540 s is
  // not.
  file(att / "gone_old" / "inline" / ("0-" + kHex + "_a.png"), 660s);
  file(att / "gone_young" / "f.bin", 540s);
  // The next four are old and belong to no message, yet stay: "eml" and "scheduled" are kept by
  // name, "with.dot" is no plain folder name, and "loose_file" is not a folder.
  file(att / "eml" / "x.eml", 9999s);
  file(att / "scheduled" / "x.pdf", 9999s);
  file(att / "with.dot" / "x", 9999s);
  file(att / "loose_file", 9999s);
  fs::create_directories(att / "target");
  // A link is not treated as a message folder, whatever it leads to. Its target is an ordinary
  // orphan here and is aged separately.
  fs::create_symlink(att / "target", att / "linkdir");
  age_of(att / "target", 9999s);
  // A deleted message whose folder another row still points into keeps it.
  file(att / "shared" / "kept.pdf", 9999s);
  test::exec(pool, "INSERT INTO attachments (id, message_id, local_path) VALUES ('r', 'live', '" +
                       (att / "shared" / "kept.pdf").string() + "')");
  age_of(att, 9999s);

  sweep();
  EXPECT_FALSE(fs::exists(att / "gone_old"));
  for (const char* kept : {"gone_young", "eml", "scheduled", "with.dot", "loose_file", "shared"})
    EXPECT_TRUE(fs::exists(att / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(att / "linkdir"));
  EXPECT_FALSE(fs::exists(att / "target"));  // a real folder of no message: removed; the link itself stays
}

TEST_F(Cleanup, SweepRemovesUnlinkedInlineFilesOfLiveMessages) {
  const fs::path inl = att / "live" / "inline";
  // Only a file that is old, has the written shape and is named by no row may go. Each file here
  // except "unlinked" misses one of these conditions.
  const fs::path linked = file(inl / ("0-" + kHex + "_linked.png"));
  const fs::path named_elsewhere = file(inl / ("1-" + kHex + "_elsewhere.png"));
  const fs::path unlinked = file(inl / ("2-" + kHex + "_orphan.png"));
  const fs::path young = file(inl / ("3-" + kHex + "_young.png"), 60s);
  const fs::path plain = file(inl / "image.png");
  const fs::path short_hex = file(inl / ("4-" + std::string(31, 'a') + "_x.png"));
  // file() also ages the parent folders, so the 60 s call had made them young. They are set back
  // to 660 s because a young message folder is not looked into at all.
  age_of(inl, 660s);
  age_of(att / "live", 660s);
  // Row 'b' has another base path and another message folder. The file is still kept, so the file
  // name alone is enough to count as a link.
  test::exec(pool, "INSERT INTO attachments (id, message_id, local_path) VALUES ('a', 'live', '" + linked.string() +
                       "'), ('b', 'live', '/elsewhere/attachments/other/inline/1-" + kHex + "_elsewhere.png')");

  sweep();
  EXPECT_FALSE(fs::exists(unlinked));
  for (const auto& p : {linked, named_elsewhere, young, plain, short_hex}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Cleanup, YoungFolderOfALiveMessageIsNotInspected) {
  const fs::path orphan = file(att / "live" / "inline" / ("0-" + kHex + "_x.png"));
  // The file itself is 660 s old; the recent time on the message folder is what protects it. This
  // must follow file(), which would overwrite the folder's age.
  age_of(att / "live", 30s);
  sweep();
  EXPECT_TRUE(fs::exists(orphan));
}

TEST_F(Cleanup, DeletedMessagesLoseTheirFoldersUnlessReferenced) {
  file(att / "del1" / "a.pdf", 1s);  // no age limit after a deletion
  file(att / "del2" / "b.pdf", 1s);
  file(att / "evil" / "keep", 1s);
  // The reference to del2 is stored with backslashes and a different base path, and must still be
  // found by its folder name.
  test::exec(pool, "INSERT INTO attachments (id, message_id, local_path) VALUES ('r', 'live', 'C:\\data\\attachments"
                   "\\del2\\b.pdf')");
  // Ids that are no plain folder name are passed over, and "absent" has no folder to remove. The
  // empty id matters most: joined to the attachments path it would name the whole attachments
  // folder.
  test::run(remove_message_attachment_dirs_in(pool, root, {"del1", "del2", "../data/attachments/evil", "", "absent"}));
  EXPECT_FALSE(fs::exists(att / "del1"));
  EXPECT_TRUE(fs::exists(att / "del2"));
  EXPECT_TRUE(fs::exists(att / "evil" / "keep"));
  EXPECT_TRUE(test::run(attachment_dir_referenced(pool, "del2")));
  EXPECT_FALSE(test::run(attachment_dir_referenced(pool, "del1")));
}

}  // namespace
}  // namespace brimlet::mail::inline_images
