// Inline images written to private files and linked to exactly their own row while the server state holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../mail/mail_fixture.h"
#include "mail/inline/persist.h"

namespace brimlet::mail::inline_images {
namespace {

namespace fs = std::filesystem;
using storage::BridgeGuard;
using storage::ServerWriteGuard;

// The type is fixed to image/png whatever the bytes are, so tests can use short text as content
// and compare it after reading the file back.
InlineImageData image(std::string cid, std::string bytes, std::optional<std::string> name = std::nullopt) {
  return InlineImageData{std::move(cid), std::move(name), std::string("image/png"), std::move(bytes)};
}

// Message "m" exists from the start with a bridge row for 'inbox' and uid 10. That is the server
// state the default guard expects, so a persist() call without its own guard is allowed to link.
class Persist : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    root = dir.path() / "data";
    message("m");
  }
  void message(const std::string& id, const std::string& status = "synced") {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES ('" +
                         id + "', 'acc', 't', '" + status + "', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', 10)");
  }
  // The part number sets the order among rows that share a content id. The extra columns and
  // values are pasted into the SQL, so both must begin with a comma and match in number.
  void row(const std::string& id, const std::string& cid, int part, const std::string& extra_cols = "",
           const std::string& extra_vals = "") {
    test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, part_id" + extra_cols +
                         ") VALUES ('" + id + "', 'm', '" + cid + "', 1, '" + std::to_string(part) + "'" + extra_vals +
                         ")");
  }
  ServerWriteGuard guard(std::optional<std::int64_t> validity = std::nullopt) {
    // The empty first field asks for no particular body; the tests of settle_after_body_fetch name
    // one where it matters.
    return BridgeGuard{std::nullopt, "inbox", 10, validity};
  }
  std::uint64_t persist(std::vector<InlineImageData> images, std::optional<LocalRows> local = std::nullopt,
                        ServerWriteGuard g = BridgeGuard{std::nullopt, "inbox", 10, std::nullopt}) {
    auto out = test::run(persist_inline_images(pool, root, "m", std::move(images), g, std::move(local)));
    EXPECT_TRUE(out) << (out ? "" : out.error());
    // The value is the number of images that could not be linked. On an error, 999 takes its place
    // so that it cannot pass for an expected count.
    return out.value_or(999);
  }
  fs::path inline_dir() const { return root / "attachments" / "m" / "inline"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (fs::exists(inline_dir()))
      for (const auto& e : fs::directory_iterator(inline_dir())) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, hence the sort. A folder that was never created
    // gives an empty list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const fs::path& p) {
    // The struct starts zeroed, so a path that cannot be read yields mode 0 and fails the
    // comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path root;
};

TEST_F(Persist, ServerImagesAreLinkedToTheirOwnRowsInPrivateDurableFiles) {
  // Two parts share the sender-chosen id "dup": each image goes to its own row, not both to every row.
  row("r1", "dup", 1);
  row("r2", "dup", 2);
  row("r3", "solo", 3, ", local_path", ", '/old/path'");  // an existing link is replaced by the new file
  test::exec(pool, "UPDATE folders SET uid_validity = NULL");  // a folder without UIDVALIDITY still matches
  // Images with the same content id are handed out in order: "first" goes to r1 and "second" to
  // r2. The result 0 means that none was left unlinked.
  EXPECT_EQ(persist({image("dup", "first"), image("dup", "second", "a:b.png"), image("solo", "third")}), 0u);

  const auto p1 = q("SELECT local_path FROM attachments WHERE id = 'r1'");
  const auto p2 = q("SELECT local_path FROM attachments WHERE id = 'r2'");
  const auto p3 = q("SELECT local_path FROM attachments WHERE id = 'r3'");
  EXPECT_EQ(slurp(p1), "first");
  EXPECT_EQ(slurp(p2), "second");
  EXPECT_EQ(slurp(p3), "third");
  // The number at the front of a file name is the image's position in the list. An image without a
  // name ends in "_image".
  EXPECT_TRUE(fs::path(p1).filename().string().starts_with("0-"));
  EXPECT_TRUE(fs::path(p2).filename().string().starts_with("1-"));
  EXPECT_TRUE(fs::path(p2).filename().string().ends_with("_a_b.png"));
  EXPECT_TRUE(fs::path(p3).filename().string().ends_with("_image"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE fetched = 1"), 3);
  EXPECT_EQ(files().size(), 3u);  // no temporary file is left behind

  // Files are open to the owner alone, and so is each folder level, including the attachments
  // folder shared by all messages.
  EXPECT_EQ(mode(p1), 0600u);
  for (const fs::path& d : {root / "attachments", root / "attachments" / "m", inline_dir()}) EXPECT_EQ(mode(d), 0700u);
}

TEST_F(Persist, MissingRowIsAddedAndAStaleGuardLinksNothing) {
  EXPECT_EQ(persist({image("<new>", "x", "n.png")}, std::nullopt, guard(7)), 0u);  // uid_validity is NULL: no match
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_TRUE(files().empty());  // the unlinked file is deleted again

  // No row has this content id, so one is inserted. Its size is the byte count of "bytes", 5, and
  // the closing "11" is is_inline and fetched, both set.
  EXPECT_EQ(persist({image("new", "bytes", "n.png")}), 0u);
  EXPECT_EQ(q("SELECT filename || '|' || mime_type || '|' || size || '|' || content_id || '|' || is_inline || fetched "
              "FROM attachments"),
            "n.png|image/png|5|new|11");
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(Persist, OneImageThatCannotBeLinkedIsCountedAndTheOthersGoOn) {
  row("r1", "a", 1);
  row("r2", "b", 2);
  row("r3", "c", 3);
  // The trigger refuses just the row of the second image. The third must still be linked and the
  // first must stay linked, so one failure may not undo the others.
  test::exec(pool, "CREATE TRIGGER refuse_b BEFORE UPDATE ON attachments WHEN NEW.content_id = 'b' BEGIN SELECT "
                   "RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(persist({image("a", "1"), image("b", "2"), image("c", "3")}), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments WHERE local_path IS NOT NULL"), 2);
  EXPECT_EQ(files().size(), 3u);  // the second file stays for the folder clean-up
}

TEST_F(Persist, LocalRowsReceiveFilesOnlyWhenEmptyAndKeepPositions) {
  // The stored id carries angle brackets and the image's id does not; they still match.
  row("empty", "<logo>", 1);
  // This row already has its bytes in the content column, so it must not get a file as well.
  row("held", "held", 2, ", content", ", x'00'");
  LocalRows local{{"empty", "<logo>"}, {"held", "held"}};
  // "nobody" matches none of the given rows. It is skipped without a new row being added, and
  // neither it nor the held row counts as a failure.
  EXPECT_EQ(persist({image("nobody", "0"), image("logo", "1"), image("held", "2")}, local), 0u);
  const auto path = q("SELECT local_path FROM attachments WHERE id = 'empty'");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("1-"));  // position 0 was used up by the skipped image
  EXPECT_EQ(q("SELECT local_path FROM attachments WHERE id = 'held'"), "");
  EXPECT_EQ(files().size(), 1u);  // the file for the row that holds its bytes was not kept
}

TEST_F(Persist, MalformedMessageIdsNeverBecomePaths) {
  for (const char* id : {"../escape", "a/b", ""}) {
    // A bad id gives an error, not a count of unlinked images, so the caller can tell it from a
    // partial success.
    auto out = test::run(persist_inline_images(pool, root, id, {image("a", "1")}, guard(), std::nullopt));
    EXPECT_FALSE(out) << id;
  }
  // These are the places the ids would have reached: "../escape" leads from attachments to
  // root/escape, and "a/b" would have created attachments/a.
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_FALSE(fs::exists(root / "attachments" / "a"));
}

TEST_F(Persist, SettleMarksResolvedOnlyWhenEverythingWasLinked) {
  test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES ('b', 'm', "
                   "'<img src=cid:a>', 1, 'c')");
  // This guard names body 'b', the row whose cid_resolved flag the call is to set.
  const ServerWriteGuard fetched = BridgeGuard{std::string("b"), "inbox", 10, std::nullopt};
  // With no images there is nothing left to link, so the body is marked resolved at once.
  ASSERT_TRUE(test::run(settle_after_body_fetch(pool, "m", {}, fetched, root)));
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "1");
  EXPECT_FALSE(fs::exists(root / "attachments"));  // no images: no folder

  // The flag is cleared so that a mark set by the next call would show.
  test::exec(pool, "UPDATE message_bodies SET cid_resolved = 0");
  test::exec(pool, "CREATE TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'no'); END");
  // No row exists for "a", so linking needs the insert that the trigger refuses. The call itself
  // still succeeds; the flag at 0 is what records that work remains.
  ASSERT_TRUE(test::run(settle_after_body_fetch(pool, "m", {image("a", "1")}, fetched, root)));
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "0");

  // Without a data folder the image cannot be stored, which again leaves the flag at 0 without an
  // error.
  ASSERT_TRUE(test::run(settle_after_body_fetch(pool, "m", {image("a", "1")}, fetched, std::nullopt)));
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "0");
}

TEST_F(Persist, LocallyAuthoredMessagesAreLeftAlone) {
  test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES ('b', 'm', '', "
                   "1, 'c')");
  row("r1", "a", 1, ", content", ", x'01'");
  // The message counts as locally authored although its sync_status is 'synced' and it has a
  // bridge row. An id with no message gives false.
  EXPECT_TRUE(test::run(is_local_authored_by_id(pool, "m")));
  EXPECT_FALSE(test::run(is_local_authored_by_id(pool, "missing")));
  // The guard matches and an image is supplied, yet the call reports success without creating a
  // folder or setting the flag.
  ASSERT_TRUE(test::run(settle_after_body_fetch(pool, "m", {image("a", "1")}, guard(), root)));
  EXPECT_FALSE(fs::exists(root / "attachments"));
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "0");
}

}  // namespace
}  // namespace brimlet::mail::inline_images
