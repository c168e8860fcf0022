// The attachment commands as the web UI calls them: the registered bodies over a real store, the list's shape and
// order, and the download's answers passed through from the attachment cache.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/reading.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands {
namespace {

using error::IpcError;

// Its answer depends on the id alone and the pool is ignored: "gone" gives a not-found error,
// "offline" a network error with a detail, and any other id a path built from it, so "a1" gives
// "/data/attachments/m/a1.pdf".
class ScriptedCache final : public brimlet::mail::reading::AttachmentCache {
 public:
  // Ids in the order they were asked for. The push comes before the branches, so failed requests
  // are recorded too.
  std::vector<std::string> asked;
  asio::awaitable<std::expected<std::string, IpcError>> fetch_and_cache_attachment(db::pool::PoolHandle,
                                                                                   std::string id) override {
    asked.push_back(id);
    if (id == "gone") co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
    if (id == "offline")
      co_return std::unexpected(IpcError::network_with_detail("error.mail.attachment_failed", "connect refused"));
    co_return "/data/attachments/m/" + id + ".pdf";
  }
};

class AttachmentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                     "('m', 'acc', 't', 'synced', 'c', 'u')");
    // The state gets the same pool the tests write through, so rows a test inserts are what the
    // commands read.
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    register_all_commands(registry);
  }
  // Runs a registered async body to its end and hands back its return value; the responder does
  // nothing. An unknown name, or an entry without an async body, throws with the name in the text.
  Outcome call(std::string_view name, const nlohmann::json& args) {
    const auto* entry = registry.find(name);
    if (!entry || !entry->async) throw std::runtime_error("no async body for " + std::string(name));
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    // The temporary Args lives until this full expression ends, and block_on returns only once the
    // coroutine is done, so both it and the context outlast the body.
    return rt::block_on(runtime.executor(), entry->async(context, Args(name, args)));
  }

  // Declared first and so destroyed last: the runtime, the state and the pool are gone before the
  // directory holding the store.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::shared_ptr<app::AppState> state;
  Registry registry;
  rt::Runtime runtime{2};
};

TEST_F(AttachmentCommands, ListAnswersEveryRowInNumericPartOrderWithoutItsBytes) {
  // Insertion order, ids, creation times and part ids compared as text would all put a10 first, so
  // only a numeric sort of part_id gives 2, 3, 10.
  test::exec(pool,
             "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, content_id, is_inline, "
             "method, local_path, content, fetched, created_at) VALUES "
             "('a10', 'm', 'ten.pdf', 'application/pdf', 10, '10', NULL, 0, NULL, NULL, X'0102', 0, 'c1'),"
             "('a2', 'm', 'logo.png', 'image/png', 2, '2', 'logo@x', 1, NULL, '/d/attachments/m/inline/1-l.png', "
             "NULL, 1, 'c2'),"
             "('a3', 'm', 'invite.ics', 'text/calendar', NULL, '3', NULL, 0, 'REQUEST', NULL, NULL, 0, 'c3')");
  auto listed = call("list_attachments", {{"messageId", "m"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  // Comparing the dumped text pins the field names and their order, the stored 1 turning into
  // true, and NULL into null.
  EXPECT_EQ((*listed)[0].dump(),
            R"({"id":"a2","message_id":"m","filename":"logo.png","mime_type":"image/png","size":2,"part_id":"2",)"
            R"("content_id":"logo@x","is_inline":true,"method":null,"local_path":"/d/attachments/m/inline/1-l.png",)"
            R"("fetched":true,"created_at":"c2"})");
  EXPECT_EQ((*listed)[1]["id"], "a3");
  EXPECT_EQ((*listed)[1]["method"], "REQUEST");
  EXPECT_EQ((*listed)[1]["size"], nullptr);
  EXPECT_EQ((*listed)[2]["id"], "a10") << "part ids sort as numbers: 2, 3, 10";
  // Checked on a10 because it is the one row stored with bytes.
  EXPECT_FALSE((*listed)[2].contains("content"));

  // A message id without rows is a success with an empty array, not an error.
  auto unknown = call("list_attachments", {{"messageId", "nope"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->dump(), "[]");
}

TEST_F(AttachmentCommands, AStoreFailureIsInternalWithTheKeyAndDetailOfItsText) {
  // The pool keeps working, so the failure comes from the query itself, and SQLite's text for it
  // names the missing table.
  test::exec(pool, "DROP TABLE attachments");
  auto failed = rt::block_on(runtime.executor(), mail::list_attachments_with_context(pool, "m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, error::ErrorCode::internal);
  EXPECT_EQ(failed.error().message, "error.internal.unknown");
  ASSERT_TRUE(failed.error().detail);
  EXPECT_NE(failed.error().detail->find("attachments"), std::string::npos) << *failed.error().detail;
}

TEST_F(AttachmentCommands, DownloadAnswersTheCachesPathOrItsErrorUnchanged) {
  auto cache = std::make_shared<ScriptedCache>();
  struct Case {
    const char* id;
    std::expected<std::string, IpcError> expected;
  };
  const std::vector<Case> cases = {
      {"a1", "/data/attachments/m/a1.pdf"},
      {"gone", std::unexpected(IpcError::not_found("error.mail.not_found"))},
      {"offline", std::unexpected(IpcError::network_with_detail("error.mail.attachment_failed", "connect refused"))},
  };
  for (const auto& c : cases) {
    auto got = rt::block_on(runtime.executor(), mail::download_attachment_with_context(pool, c.id, cache));
    EXPECT_EQ(got, c.expected) << c.id;
  }
  // Each id was asked for exactly once, with no second try after an error. This has to precede the
  // registered call below, which adds another "a1" to the same cache.
  EXPECT_EQ(cache->asked, (std::vector<std::string>{"a1", "gone", "offline"}));

  // The registered command goes to the installed cache; without one it fails naming the missing service.
  brimlet::mail::reading::install_attachment_cache(cache);
  auto path = call("download_attachment", {{"attachmentId", "a1"}});
  // The installed cache outlives this fixture, so it is removed before the first ASSERT, which
  // would leave the test on failure and keep it installed for later ones.
  brimlet::mail::reading::install_attachment_cache(nullptr);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/data/attachments/m/a1.pdf");
  auto missing = rt::block_on(runtime.executor(),
                              mail::download_attachment_with_context(
                                  pool, "a1", brimlet::mail::reading::installed_attachment_cache()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IpcError::internal_with_detail("error.mail.attachment_failed",
                                                            "attachment download cache not available"));
}

}  // namespace
}  // namespace brimlet::commands
