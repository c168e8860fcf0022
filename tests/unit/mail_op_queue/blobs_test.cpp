// Sent-copy files: private, complete on disk, and removed at start only when no queued upload names them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mail/op_queue/blobs.h"
#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

namespace fs = std::filesystem;
using test::exec;
using test::run;

class Blobs : public test::QueueTest {
 protected:
  fs::path blob_folder() { return dir.path() / "pending_append"; }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static void backdate(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

TEST_F(Blobs, WritesPrivateDistinctFiles) {
  auto a = write_blob_in(blob_folder(), "Subject: x\r\n\r\nbody");
  auto b = write_blob_in(blob_folder(), "Subject: x\r\n\r\nbody");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).is_absolute());
  EXPECT_EQ(fs::path(*a).extension(), ".eml");
  EXPECT_EQ(mode(blob_folder()), 0700u);
  EXPECT_EQ(mode(*a), 0600u);
  EXPECT_EQ(*read_blob(*a), "Subject: x\r\n\r\nbody");
  // Only the two final files remain: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(blob_folder()), fs::directory_iterator()), 2);
}

TEST_F(Blobs, ReadRefusesMissingAndEmptyFiles) {
  fs::create_directories(blob_folder());
  const auto empty = blob_folder() / "empty.eml";
  std::ofstream(empty).close();
  EXPECT_FALSE(read_blob(empty.string()));
  EXPECT_FALSE(read_blob((blob_folder() / "gone.eml").string()));
}

TEST_F(Blobs, RemoveIgnoresMissingFile) {
  auto a = write_blob_in(blob_folder(), "x");
  handlers::remove_blob(*a);
  EXPECT_FALSE(fs::exists(*a));
  handlers::remove_blob(*a);  // no failure, no throw
}

TEST_F(Blobs, CleanupKeepsNamedAndFreshFiles) {
  auto live = write_blob_in(blob_folder(), "live");
  auto orphan = write_blob_in(blob_folder(), "orphan");
  auto bad_row = write_blob_in(blob_folder(), "named only by a broken payload");
  auto fresh = write_blob_in(blob_folder(), "being written by a sender");
  // Written by this run before the clean-up began, its row not committed yet (a send that started first).
  auto this_run = write_blob_in(blob_folder(), "written before the clean-up, row to come");
  for (const auto& p : {*live, *orphan, *bad_row}) backdate(p);
  // Stands for a file a sender writes while the clean-up runs, after the clean-up read the queue.
  fs::last_write_time(*fresh, fs::file_time_type::clock::now() + std::chrono::minutes(1));
  exec(pool, "UPDATE accounts SET provider = 'imap'");
  enqueue("other", NewOp::append_sent({"m1", "inbox", "INBOX", "i", *live, {}}));
  exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('acc', 'inbox', "
             "'append_sent', '{\"blob_path\":\"" + *bad_row + "\"}')");

  EXPECT_EQ(run(cleanup_orphan_blobs_in(pool, blob_folder())), 2u);
  EXPECT_TRUE(fs::exists(*live));
  EXPECT_FALSE(fs::exists(*orphan));
  EXPECT_FALSE(fs::exists(*bad_row));
  EXPECT_TRUE(fs::exists(*fresh));
  EXPECT_TRUE(fs::exists(*this_run));

  EXPECT_EQ(run(cleanup_orphan_blobs_in(pool, dir.path() / "never_created")), 0u);
}

TEST_F(Blobs, CleanupDeletesNothingWhenTheQueueCannotBeRead) {
  auto orphan = write_blob_in(blob_folder(), "orphan");
  backdate(*orphan);
  exec(pool, "ALTER TABLE mail_pending_ops RENAME TO mail_pending_ops_gone");
  EXPECT_EQ(run(cleanup_orphan_blobs_in(pool, blob_folder())), 0u);
  EXPECT_TRUE(fs::exists(*orphan));
}

}  // namespace
}  // namespace brimlet::mail::op_queue
