// The attachment cache against scripted IMAP servers that misbehave: a message cut off inside its literal, a
// FETCH without the body, a message without the requested part, a server that stops mid-literal until the fetch's
// limit, and both ad-hoc permits held elsewhere past the permit wait. Each answers NETWORK and writes nothing, and
// no failure keeps one of the account's two ad-hoc session permits.
#include <gtest/gtest.h>

#include <future>

#include "commands/mail/attachment_cache.h"
#include "mail/imap_client/exchange.h"
#include "sync/imap_provider/foreground.h"
#include "sync/imap_provider/sessions.h"
#include "unit/mail_reading/scripted_imap_fixture.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::testing::ScriptedImapServer;

// One text part and one attachment, `a.pdf` with the bytes `PDF`. Attachment ordinals skip the
// text part, so part id 1 finds the PDF and part id 2 finds nothing. The scripts take their
// literal length from `kMessage.size()`, so the text can be edited without recounting octets.
const std::string kMessage =
    "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
    "text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
    "filename=a.pdf\r\n\r\nPDF\r\n--b--\r\n";

// The exchange up to the point where the scripts differ: greeting, SELECT, then the UID FETCH
// whose reply each test supplies. UIDVALIDITY 5 and UID 42 repeat the values of the rows inserted
// in `SetUp`; change them together.
std::vector<std::string> opening() {
  return {"S: * OK ready", "C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: $ OK [READ-WRITE] ok",
          "C: UID FETCH 42 BODY.PEEK[]"};
}
std::vector<std::string> with(std::vector<std::string> lines) {
  auto script = opening();
  script.insert(script.end(), lines.begin(), lines.end());
  return script;
}

class AttachmentCacheImap : public brimlet::testing::ScriptedImapAccount {
 protected:
  // The base `SetUp` has to run first, because the inserts use its `pool` and `account`. Both
  // attachments start with `fetched` 0 and no local path, so neither can be answered from disk.
  // `a2` claims part 2, which `kMessage` does not have; that mismatch is what the missing-part
  // case relies on.
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('inbox', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                     "('m', '" + account + "', 't', 'synced', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'inbox', 42)");
    test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, fetched, created_at) "
                     "VALUES ('a1', 'm', 'a.pdf', '1', 0, 0, 'c'), ('a2', 'm', 'b.pdf', '2', 0, 0, 'c')");
  }
  // Passes no app handle and leaves the sources at their defaults, so the download runs through
  // the real IMAP fetch against the scripted servers. It blocks the calling thread until the
  // download ends.
  std::expected<std::string, error::IpcError> download(const std::string& id) {
    return block(fetch_and_cache_attachment(CacheServices{pool, std::nullopt, dir.path() / "data"}, id));
  }
  // Looks the semaphore up by account in the shared registry, so it reads the same permits the
  // fetch takes.
  std::size_t adhoc_permits_free() {
    return sync::imap_provider::session_semaphore(sync::imap_provider::ADHOC_SESSION_SEMAPHORES(), account)
        ->available();
  }
  // Tests for the message's folder and not for a file in it: even an empty folder left by a failed
  // download counts as something written.
  bool nothing_written() { return !std::filesystem::exists(dir.path() / "data" / "attachments" / "m"); }
};

// The real raw fetch with the permit wait timed by `clock`.
asio::awaitable<std::expected<std::string, SyncError>> raw_timed_by(db::pool::PoolHandle pool, std::string account,
                                                                   std::string folder, std::uint32_t uid,
                                                                   rt::Clock& clock) {
  // The strings and the pool are parameters by value, so the coroutine frame owns them across the
  // suspension. `clock` is a reference and must outlive the whole fetch.
  auto fetched = co_await sync::imap_provider::fetch_message_raw_full_with_generation(
      std::move(pool), std::move(account), std::move(folder), uid, clock);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return std::move(fetched->first);
}

TEST_F(AttachmentCacheImap, MisbehavingServersFailTheDownloadWithoutKeepingAPermit) {
  // Announces 400 octets, sends only the start of them and closes, so the literal can never be
  // completed.
  ScriptedImapServer cut(with({"S: * 1 FETCH (UID 42 BODY[] {400}\r\nSubject: s\r\n", "CLOSE"}));
  // A well-formed, successfully completed FETCH that carries only FLAGS: the tagged OK alone must
  // not pass for a delivered body.
  ScriptedImapServer bodiless(with({"S: * 1 FETCH (UID 42 FLAGS (\\Seen))", "S: $ OK done", "HANG"}));
  ScriptedImapServer partless(with({"S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                        kMessage + ")",
                                    "S: $ OK done", "HANG"}));
  ScriptedImapServer good(with({"S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                    kMessage + ")",
                                "S: $ OK done", "HANG"}));
  // Every new session uses up one port, so this order pairs the servers with the downloads below:
  // `cut` and `bodiless` with the two `a1` runs, `partless` with `a2`, and `good` with the last
  // one.
  for (auto* server : {&cut, &bodiless, &partless, &good}) ports.push_back(server->port());

  for (std::string id : {"a1", "a1", "a2"}) {
    auto failed = download(id);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error().code, error::ErrorCode::network) << failed.error().display();
    EXPECT_EQ(failed.error().message, "error.mail.attachment_failed");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "attachments" / "m"))
      << "nothing is written before the bytes are there";
  // An empty mismatch shows that the client followed each script, so the failures above come from
  // the scripted replies and not from an unexpected command.
  for (auto* server : {&cut, &bodiless, &partless}) EXPECT_EQ(server->mismatch(), "");

  // The account has two ad-hoc permits and three downloads have failed by now. If each failure
  // kept its permit, none would be left for this one. It also shows that a failed attempt leaves
  // the row fit for a retry.
  auto path = download("a1");
  ASSERT_TRUE(path) << path.error().display() << " / " << good.mismatch();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "a.pdf");
}

TEST_F(AttachmentCacheImap, AServerThatStopsMidLiteralIsEndedByTheFetchLimit) {
  using namespace std::chrono_literals;
  rt::ManualClock clock;
  // Has to be set before the download starts, so that the session's timers run on the manual
  // clock.
  session_clock = &clock;
  ScriptedImapServer stalled(with({"S: * 1 FETCH (UID 42 BODY[] {400}\r\nSubject: s\r\n", "HANG"}));
  ports.push_back(stalled.port());

  // `download` blocks, so it needs its own thread while this one moves the clock.
  // `std::launch::async` matters: a deferred call would not start until `get()`, and `wait_for`
  // would report `deferred`.
  auto pending = std::async(std::launch::async, [this] { return download("a1"); });
  ASSERT_TRUE(stalled.received_at_least(2)) << "SELECT, then UID FETCH";
  // The clock may move only once the timer is registered. A timer set after the advance would
  // count from the later time, and the two steps below would no longer reach its end.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The two advances bracket the limit: one second short of it the download must still be pending,
  // one second past it the download must end. The `wait_for` calls run on real time, and 20 s is
  // only a bound against a hang.
  clock.advance(brimlet::mail::imap_client::kLimit300 - 1s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "still inside the fetch's limit";
  clock.advance(2s);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, error::ErrorCode::network) << failed.error().display();
  EXPECT_EQ(failed.error().message, "error.mail.attachment_failed");
  EXPECT_TRUE(nothing_written());
  EXPECT_EQ(adhoc_permits_free(), sync::imap_provider::kSessionsPerAccount);
  EXPECT_TRUE(stalled.finished()) << "the stalled connection is closed, not pooled";
}

TEST_F(AttachmentCacheImap, PermitsHeldElsewhereEndTheWaitWithTheBusyError) {
  using namespace std::chrono_literals;
  rt::ManualClock clock;
  auto semaphore = sync::imap_provider::session_semaphore(sync::imap_provider::ADHOC_SESSION_SEMAPHORES(), account);
  // Takes both permits and holds them in this scope, so the download finds none free and has to
  // wait.
  auto first = semaphore->try_acquire();
  auto second = semaphore->try_acquire();
  ASSERT_EQ(semaphore->available(), 0u);
  ScriptedImapServer good(with({"S: * 1 FETCH (UID 42 BODY[] {" + std::to_string(kMessage.size()) + "}\r\n" +
                                    kMessage + ")",
                                "S: $ OK done", "HANG"}));
  ports.push_back(good.port());
  CacheServices services{pool, std::nullopt, dir.path() / "data"};
  // Replaces only the IMAP source, to put the permit wait on the manual clock. The lambda is not a
  // coroutine itself; it hands its arguments to `raw_timed_by`, whose frame then owns them.
  services.sources.imap = [&clock](db::pool::PoolHandle p, std::string a, std::string f, std::uint32_t uid) {
    return raw_timed_by(std::move(p), std::move(a), std::move(f), uid, clock);
  };

  auto pending = std::async(std::launch::async, [&] { return block(fetch_and_cache_attachment(services, "a1")); });
  ASSERT_TRUE(clock.wait_for_timers(1));
  // Same bracketing as for the fetch limit. With the 60 s named in the error text, the download is
  // still waiting at 59 s and has given up by 61 s.
  clock.advance(sync::imap_provider::kPermitWait - 1s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "still waiting for a permit";
  clock.advance(2s);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto busy = pending.get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, error::ErrorCode::network);
  EXPECT_EQ(busy.error().message, "error.mail.attachment_failed");
  // The message key is the same as for a broken server, so only the detail tells a busy account
  // from a failed connection.
  EXPECT_EQ(busy.error().detail, "sync.connection: error.network.imap_busy: adhoc permit timeout 60s");
  EXPECT_TRUE(nothing_written());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ports.size(), 1u) << "no session was opened while the permits were held";
  }

  // Frees one of the two permits. The clock is not advanced again, so the retry has to get that
  // permit without running into the timeout. The free count goes from 1 to 0 during the download
  // and back to 1.
  first.release();
  auto path = block(fetch_and_cache_attachment(services, "a1"));
  ASSERT_TRUE(path) << path.error().display() << " / " << good.mismatch();
  EXPECT_EQ(semaphore->available(), 1u) << "the download gave its permit back; the other is still held here";
}

}  // namespace
}  // namespace brimlet::commands::mail
