// The save commands' intake: a file the page names outside what it may attach is refused before anything is
// written; a Trash copy needs a Trash folder; autosave skips the push from the size limit on.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "commands/compose/drafts.h"
#include "drafts_fixture.h"
#include "mail/outbox/draft_push_state.h"

namespace brimlet::test {
namespace {

class SaveCommandsTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  }
  std::shared_ptr<app::AppState> state;
};

TEST_F(SaveCommandsTest, AFileOutsideWhatMayBeAttachedIsRefusedBeforeAnythingIsWritten) {
  auto r = request();
  r.attachments = std::vector<mail::compose::AttachmentEntry>{{"passwd", "/etc/passwd", std::nullopt}};
  const auto before = count("SELECT COUNT(*) FROM messages");
  auto saved = run(commands::compose::save_draft(*state, "acc", r, std::nullopt));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, error::ErrorCode::validation);
  EXPECT_EQ(saved.error().message, "error.mail.attachment_failed");
  auto autosaved = run(commands::compose::autosave_draft(*state, "acc", r, std::nullopt));
  ASSERT_FALSE(autosaved.has_value());
  EXPECT_EQ(autosaved.error().message, "error.mail.attachment_failed");
  add_folder("trash", "acc", "Trash", "trash");
  auto trashed = run(commands::compose::save_draft_to_trash(*state, "acc", r));
  ASSERT_FALSE(trashed.has_value());
  EXPECT_EQ(trashed.error().message, "error.mail.attachment_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), before);
}

TEST_F(SaveCommandsTest, TrashCopyNeedsATrashFolder) {
  auto refused = run(commands::compose::save_draft_to_trash(*state, "acc", request()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, error::ErrorCode::not_found);
  EXPECT_EQ(refused.error().message, "error.mail.not_found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(SaveCommandsTest, AutosaveSkipsThePushFromTheSizeLimitOn) {
  // A body just over the limit: saved, nothing scheduled.
  auto big = request("big", std::string(mail::outbox::kAutoPushSizeLimit, 'x'));
  auto saved = run(commands::compose::autosave_draft(*state, "acc", big, std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(saved->auto_upload_skipped);
  EXPECT_FALSE(mail::outbox::draft_push_book().auto_push_pending(saved->message_id));
  EXPECT_EQ(col(saved->message_id, "sync_status"), "draft");
  // The same draft one byte smaller is scheduled (same id back).
  auto smaller = request("big", std::string(mail::outbox::kAutoPushSizeLimit - 1, 'x'));
  auto again = run(commands::compose::autosave_draft(*state, "acc", smaller, saved->message_id));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->message_id, saved->message_id);
  EXPECT_FALSE(again->auto_upload_skipped);
  ASSERT_TRUE(eventually([&] { return mail::outbox::draft_push_in_flight() == 0; }));
}

}  // namespace
}  // namespace brimlet::test
