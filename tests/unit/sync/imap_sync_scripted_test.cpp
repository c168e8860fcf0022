// The IMAP synchronisation against a scripted server that misbehaves as real ones sometimes do: a BODYSTRUCTURE
// answer the parser cannot follow (the session is replaced and the headers still arrive), an empty UID SEARCH
// for a mailbox that reports messages, a SELECT without UIDVALIDITY and a LIST without INBOX.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_pool/connector.h"
#include "mail/storage/folders.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/imap_provider/body.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_provider/foreground.h"
#include "sync/imap_provider/header_save.h"
#include "sync/imap_provider/headers.h"
#include "sync/imap_provider/probe.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/reconcile.h"
#include "unit/db/db_test_support.h"

namespace brimlet::sync::imap_provider {
namespace {

using namespace std::chrono_literals;
using mail::imap_client::ImapSession;
using brimlet::testing::ScriptedImapServer;

// The scripts compare commands as text, so these lists must match what the code sends. PEEK keeps
// the fetch from marking mail as read, and <0.8192> asks for the first 8192 bytes of the text,
// which the server answers as BODY[TEXT]<0>.
constexpr std::string_view kListItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8192>)";
// The same list without BODYSTRUCTURE, for the retry after a structure that could not be followed.
// Asking for the structure again would lose the new session in the same place.
constexpr std::string_view kPrefixItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.8192>)";
const std::string kHeader = "Subject: hello\r\nFrom: a@example.test\r\n\r\n";

// Each test gets a database in its own directory with one account and one INBOX row. A test opens
// its first session directly with session_on; sessions that the code under test asks for go
// through the installed connector, which takes the next port from the queue. In the scripts, $
// stands for the tag of the command being answered.
class ImapSyncScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and outlives a test, so the first test installs it and
    // the others find it there.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    // The test's name is part of the account id, so anything the process keeps per account cannot
    // carry over from one test to the next.
    account = "acct-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + account +
                         "', 'a@localhost', 'A', 'now', 'now')");
    // The stored UIDVALIDITY is 5. Scripts that answer 5 continue this generation of UIDs, and a
    // script that answers 6 has started another.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('inbox', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
    // New sessions come from the next scripted server in line.
    mail::imap_pool::install_connector([this](db::pool::PoolHandle, std::string)
                                           -> asio::awaitable<std::expected<ImapSession, provider::SyncError>> {
      std::uint16_t port = 0;
      {
        // The lock covers the queue alone and is gone before the co_await below. A coroutine may
        // resume on another thread, and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex);
        // An empty queue is an error and not a wait, so a reconnect that a test did not plan for
        // shows up as a failed connection instead of a hang.
        if (ports.empty()) co_return std::unexpected(provider::SyncError::connection("no scripted server left"));
        port = ports.front();
        ports.pop_front();
      }
      auto session = co_await open(port);
      if (!session) co_return std::unexpected(provider::SyncError::connection("connect failed"));
      co_return std::move(*session);
    });
  }

  // No command is sent here. A script for a directly opened session therefore goes from the
  // greeting straight to the first command of the code under test, while a script for a
  // replacement session also has to expect CAPABILITY and SELECT.
  asio::awaitable<std::optional<ImapSession>> open(std::uint16_t port) {
    auto stream = co_await mail::connection::connect_tcp("imap", "127.0.0.1", port, rt::system_clock().now() + 30s,
                                                         std::make_shared<mail::connection::StageCell>(),
                                                         rt::system_clock());
    if (!stream) co_return std::nullopt;
    co_return ImapSession(std::move(*stream), rt::system_clock());
  }

  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  ImapSession session_on(ScriptedImapServer& server) {
    auto session = block(open(server.port()));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }

  // The row is read anew at each call, so changes a test makes with SQL beforehand are in the
  // folder it passes on. The two stars unwrap the query's result and then the row, which must
  // exist.
  mail::storage::Folder inbox() {
    auto folder = test::run(mail::storage::get_folder(pool, "inbox"));
    return **folder;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string account;
  std::mutex mutex;
  std::deque<std::uint16_t> ports;
};

// The stray brackets break the structure, and the tagged OK after it cannot repair the reader's
// place in the stream. The recovery drops that session, takes a new one, selects the folder again
// and asks for UID 7 without its structure. The UIDVALIDITY is still 5, so UID 7 is known to name
// the same message.
TEST_F(ImapSyncScriptedTest, StructureDesyncReplacesTheSessionAndStillDeliversTheHeader) {
  ScriptedImapServer first({"S: * OK ready", "C: UID FETCH 7 " + std::string(kListItems),
                            "S: * 1 FETCH (UID 7 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" ] ] ] NIL)", "S: $ OK fetched",
                            "HANG"});
  ScriptedImapServer second({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $ OK done",
                             "C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: * OK [UIDNEXT 8] ok",
                             "S: $ OK [READ-WRITE] selected", "C: UID FETCH 7 " + std::string(kPrefixItems),
                             "S: * 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 99 BODY[HEADER] {" +
                                 std::to_string(kHeader.size()) + "}\r\n" + kHeader + " BODY[TEXT]<0> {2}\r\nhi)",
                             "S: $ OK fetched", "HANG"});
  // The first server is not queued because its session is opened directly below. The queue then
  // holds just the replacement, and a second reconnect would fail.
  ports.push_back(second.port());
  auto session = session_on(first);
  auto fetched = block(headers::fetch_headers_with_recovery(pool, account, "inbox", "7", "test", std::nullopt,
                                                            session, headers::HeaderFetchMode::Standard));
  ASSERT_TRUE(fetched.has_value()) << fetched.error() << " / " << second.mismatch();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 7u);
  EXPECT_EQ((*fetched)[0].header, kHeader);
  EXPECT_FALSE((*fetched)[0].list_meta.has_value());  // its structure stays unknown
  EXPECT_FALSE(session.poisoned());                     // the caller holds the new, selected session
  EXPECT_TRUE(second.received_at_least(3));  // CAPABILITY, SELECT, the structure-less FETCH
}

// The new session reports UIDVALIDITY 6 where 5 is stored. UID 7 may now name a different message,
// so repeating the fetch could store the wrong header under it. The recovery stops after the
// SELECT, and the script has no FETCH to answer one.
TEST_F(ImapSyncScriptedTest, DesyncWithAChangedGenerationEndsTheFetch) {
  ScriptedImapServer first({"S: * OK ready", "C: UID FETCH 7 " + std::string(kListItems),
                            "S: * 1 FETCH (UID 7 BODYSTRUCTURE ((\"TEXT\" ] ] ] NIL)", "S: $ OK fetched", "HANG"});
  ScriptedImapServer second({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $ OK done",
                             "C: SELECT INBOX", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 6] ok",
                             "S: $ OK [READ-WRITE] selected", "HANG"});
  ports.push_back(second.port());
  auto session = session_on(first);
  auto fetched = block(headers::fetch_headers_with_recovery(pool, account, "inbox", "7", "test", std::nullopt,
                                                            session, headers::HeaderFetchMode::Standard));
  ASSERT_FALSE(fetched.has_value());
  // The desync comes first in the text and the failed reconnect after it, so the report shows both
  // what started the recovery and what ended it.
  EXPECT_EQ(fetched.error(), std::string(headers::kDesyncText) +
                                 "; reconnect failed: sync.protocol: error.sync.uidvalidity_changed: INBOX");
  // A longer text holding the desync text is no desync: nothing more is tried.
  EXPECT_EQ(headers::recovery_sync_error(fetched.error()).kind, provider::SyncErrorKind::Protocol);
}

// With no hold budget left after the first slice, every slice of a chunk is a transaction of its own; nothing
// is lost or counted twice at the seams.
TEST_F(ImapSyncScriptedTest, AChunkCutShortByItsHoldBudgetSavesEveryRecordOnce) {
  // Two full slices and thirty more records make two seams and a short last slice. The Message-IDs
  // differ, so no two records can be taken for the same message and the row counts can be compared
  // with the input.
  std::vector<mail::imap_client::ImapMessage> messages;
  for (std::uint32_t uid = 1; uid <= 2 * headers::kSaveSlice + 30; ++uid) {
    mail::imap_client::ImapMessage m;
    m.uid = uid;
    m.header = "Subject: m" + std::to_string(uid) + "\r\nMessage-ID: <m" + std::to_string(uid) + "@x.test>\r\n\r\n";
    messages.push_back(m);
  }
  headers::HeaderSaveOptions options;
  // A budget of zero is used up as soon as the first slice is done, whatever the speed of the
  // machine, so the test does not depend on timing.
  options.hold_budget = 0ms;
  options.collect_saved_headers = true;
  auto saved = block(headers::save_fetched_headers(pool, account, "inbox", messages, options));
  EXPECT_EQ(saved.saved, messages.size());
  EXPECT_EQ(saved.failed, 0u);
  EXPECT_FALSE(saved.held_uid.has_value());
  // The UIDs run from 1 without gaps, so the highest saved one equals the number of messages. A
  // slice lost at the end would lower it.
  EXPECT_EQ(saved.max_saved_uid, std::optional<std::uint32_t>(messages.size()));
  EXPECT_EQ(saved.saved_headers.size(), messages.size());
  // The memberships and the messages are counted apart: a record could have one without the other
  // if a transaction ended between the two.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(DISTINCT uid) FROM message_bridge WHERE folder_id = 'inbox'"),
            std::to_string(messages.size()));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages"), std::to_string(messages.size()));
}

// The recent-mail probe's cost cap: up to 2,000 SEARCH hits are dated by INTERNALDATE in sets of 500 and the 100
// newest kept; at 2,001 the probe asks nothing more and gives up.
TEST_F(ImapSyncScriptedTest, RecentMailProbeDatesUpToTwoThousandHitsAndAbandonsMore) {
  // Noon on 20 March makes the search start at 17 February. The scripted messages are dated 1 and
  // 2 March, so they lie inside the window the probe asks for.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 20} + std::chrono::hours(12);
  const std::string since = probe::since_query(now);
  for (const std::uint32_t hits : {2000u, 2001u}) {
    SCOPED_TRACE(hits);
    std::vector<std::string> script = {"S: * OK ready", "C: UID SEARCH " + since};
    std::string found = "S: * SEARCH";
    for (std::uint32_t uid = 1; uid <= hits; ++uid) found += " " + std::to_string(uid);
    script.push_back(found);
    script.push_back("S: $ OK searched");
    if (hits <= probe::kProbeCostCap) {
      // For 2000 hits this scripts four fetches, 1 to 500 up to 1501 to 2000. The sets spell out
      // each UID with commas, as the client does, because the command is compared as text.
      for (std::uint32_t first = 1; first <= hits; first += 500) {
        std::string set;
        for (std::uint32_t uid = first; uid < first + 500 && uid <= hits; ++uid)
          set += (set.empty() ? "" : ",") + std::to_string(uid);
        script.push_back("C: UID FETCH " + set + " (INTERNALDATE)");
        // Every message a minute apart: the higher the UID, the newer.
        for (std::uint32_t uid = first; uid < first + 500 && uid <= hits; ++uid) {
          char line[96];
          // The UID counts minutes from the start of 1 March. UID 1500 is one day and sixty
          // minutes on, so its date is 02-Mar-2026 01:00:00.
          std::snprintf(line, sizeof line, "S: * %u FETCH (UID %u INTERNALDATE \"%02u-Mar-2026 %02u:%02u:00 +0000\")",
                        uid, uid, 1 + uid / 1440, uid % 1440 / 60, uid % 60);
          script.push_back(line);
        }
        script.push_back("S: $ OK fetched");
      }
    }
    script.push_back("CLOSE");  // anything more asked fails at once
    ScriptedImapServer server(script);
    auto session = session_on(server);
    auto picked = block(probe::probe_recent_uids(session, now));
    // This check comes before the result is looked at, so a command that differs from the script
    // is reported with its text and not just as a failed probe.
    EXPECT_EQ(server.mismatch(), "");
    ASSERT_TRUE(picked.has_value()) << picked.error();
    std::size_t fetches = 0;
    for (const auto& line : server.received()) fetches += line.find("FETCH") != std::string::npos ? 1 : 0;
    if (hits <= probe::kProbeCostCap) {
      EXPECT_EQ(fetches, 4u);
      ASSERT_EQ(picked->size(), probe::kProbeLimit);
      // The hundred newest of 2000 are UIDs 1901 to 2000, since a higher UID is newer here. Both
      // ends are checked along with the size.
      EXPECT_EQ(picked->front(), hits - 99);
      EXPECT_EQ(picked->back(), hits);
    } else {
      EXPECT_EQ(fetches, 0u) << "the cap was passed and the probe still dated its hits";
      // Passing the cap is not a failure: the probe succeeds with an empty list, and the session
      // stays in step because the search itself was answered in full.
      EXPECT_TRUE(picked->empty());
    }
  }
}

// The body prefetch against a server whose answers go wrong. Each batch runs on a session of its own, as the
// folder pass gives it one.
class BodyPrefetchScriptedTest : public ImapSyncScriptedTest {
 protected:
  // Headers of UIDs first..last saved as the folder pass saves them; their bodies are still to fetch.
  std::vector<body::Candidate> stored(std::uint32_t first, std::uint32_t last) {
    std::vector<mail::imap_client::ImapMessage> messages;
    for (std::uint32_t uid = first; uid <= last; ++uid) {
      mail::imap_client::ImapMessage m;
      m.uid = uid;
      m.header = "Subject: b" + std::to_string(uid) + "\r\nMessage-ID: <b" + std::to_string(uid) + "@x.test>\r\n\r\n";
      messages.push_back(m);
    }
    // The headers go through the real save and not through SQL, so the rows the prefetch reads are
    // the ones a folder pass would have left.
    auto saved = block(headers::save_fetched_headers(pool, account, "inbox", messages, {}));
    EXPECT_EQ(saved.saved, messages.size());
    std::vector<body::Candidate> out;
    // A message gets its id when its header is saved, so the id has to be read back from the
    // membership row of its UID.
    for (std::uint32_t uid = first; uid <= last; ++uid) {
      out.push_back({test::scalar(pool, "SELECT message_id FROM message_bridge WHERE folder_id = 'inbox' AND uid = " +
                                            std::to_string(uid)),
                     uid});
    }
    return out;
  }
  // The candidates and sizes are copied in, so a test can hand the same ones to batch after batch.
  // The sizes are keyed by UID and steer the first command: 500000 bytes leads to a structure
  // probe, 100 bytes to a fetch of the whole message.
  body::BatchResult batch(ScriptedImapServer& server, std::vector<body::Candidate> candidates,
                          std::map<std::uint32_t, std::uint64_t> sizes) {
    auto session = session_on(server);
    return block(body::fetch_bodies_for(5u, session, pool, account, "inbox", std::move(candidates), std::move(sizes),
                                        std::nullopt));
  }
  // A server for a batch that must ask nothing: a command it is sent is recorded (and answered with a close, so the
  // batch does not wait for it).
  static std::vector<std::string> nothing_asked() {
    return {"S: * OK ready", "C: (no command is expected)", "CLOSE"};
  }
  // The count is taken from what the server received and not from the batch's own result, so a
  // request that failed or was refused is counted too.
  static std::size_t fetches(const ScriptedImapServer& server) {
    std::size_t n = 0;
    for (const auto& line : server.received()) n += line.find("FETCH") != std::string::npos ? 1 : 0;
    return n;
  }
};

// An answer the reader cannot frame (a literal beyond any message's size): it loses its place in the stream.
const std::string kDesyncedStructure = "S: * 1 FETCH (UID 11 BODYSTRUCTURE {999999999}";

// The three batches get the same candidate and size, and each has a fresh session. What makes them
// behave differently is the memory of earlier failures, which has to outlive the session: probe
// first, then the whole message, then nothing. Without it a broken message would cost a session in
// each pass.
TEST_F(BodyPrefetchScriptedTest, ADesyncedProbeIsFetchedWholeNextAndASecondDesyncIsGivenUp) {
  auto candidates = stored(11, 11);
  const std::map<std::uint32_t, std::uint64_t> large = {{11, 500'000}};  // large enough for the lean probe

  // The announced literal is never sent. The reader has to refuse it from its length alone, since
  // waiting for 999999999 bytes would leave the batch stuck on a server that stays silent.
  ScriptedImapServer first({"S: * OK ready", "C: UID FETCH 11 (UID BODYSTRUCTURE)", kDesyncedStructure, "HANG"});
  auto one = batch(first, candidates, large);
  EXPECT_TRUE(one.session_poisoned);
  EXPECT_EQ(one.fetched, 0u);
  EXPECT_EQ(first.mismatch(), "");

  // The next attempt skips the probe and asks for the whole message, which desyncs too.
  ScriptedImapServer second({"S: * OK ready", "C: UID FETCH 11 BODY.PEEK[]",
                             "S: * 1 FETCH (UID 11 BODY[] {999999999}", "HANG"});
  auto two = batch(second, candidates, large);
  EXPECT_TRUE(two.session_poisoned);
  EXPECT_EQ(second.mismatch(), "");
  EXPECT_EQ(fetches(second), 1u);

  // Given up: later batches never ask for it again.
  ScriptedImapServer third(nothing_asked());
  auto three = batch(third, candidates, large);
  // Nothing was asked, so nothing could go wrong with this session. The message still counts as
  // not fetched in the store: giving up is remembered elsewhere and does not pretend that a body
  // exists.
  EXPECT_FALSE(three.session_poisoned);
  EXPECT_EQ(fetches(third), 0u);
  EXPECT_EQ(test::scalar(pool, "SELECT body_fetched FROM messages WHERE id = '" + candidates[0].message_id + "'"),
            "0");
}

// This is the guard's limit seen from the wire. Five failures leave the batch running, so the
// sixth and seventh messages are asked for and stored. With six in a row the batch ends after the
// sixth command.
TEST_F(BodyPrefetchScriptedTest, TheSixthFailureInARowEndsTheBatch) {
  struct Case {
    const char* name;
    std::uint32_t first_uid;
    std::size_t failing;          // the first this many answer NO, the rest deliver
    std::size_t expected_asked;   // FETCH commands the batch sends
    std::size_t expected_stored;
  };
  // Both cases run against one store, so they use separate UIDs. Otherwise the second would start
  // with messages the first had already fetched or seen fail.
  const std::vector<Case> cases = {
      {"five failures then a success: the batch goes on", 21, 5, 7, 2},
      {"six in a row: the seventh is never asked for", 31, 7, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidates = stored(c.first_uid, c.first_uid + 6);
    std::map<std::uint32_t, std::uint64_t> small;
    // At 100 bytes a message is fetched whole without a probe. Each candidate then costs one
    // FETCH, and the number of commands equals the number of messages tried.
    for (const auto& candidate : candidates) small[static_cast<std::uint32_t>(candidate.uid)] = 100;
    std::vector<std::string> script = {"S: * OK ready"};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto uid = std::to_string(candidates[i].uid);
      script.push_back("C: UID FETCH " + uid + " BODY.PEEK[]");
      if (i < c.failing) {
        // A tagged NO is a complete answer: the command failed but the stream is still in step.
        // That is why these failures count in the guard and yet leave the session usable.
        script.push_back("S: $ NO [UNAVAILABLE] try later");
      } else {
        const std::string message = "Subject: b" + uid + "\r\n\r\nbody " + uid + "\r\n";
        // The number in braces must be the exact byte length of the message. If it were off by
        // one, the reader would take the closing bracket for body text or the reverse, and the
        // test would see a desync instead of a delivery.
        script.push_back("S: * 1 FETCH (UID " + uid + " BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                         message + ")");
        script.push_back("S: $ OK fetched");
      }
    }
    script.push_back("HANG");
    ScriptedImapServer server(script);
    auto result = batch(server, candidates, small);
    EXPECT_FALSE(result.session_poisoned);
    EXPECT_EQ(fetches(server), c.expected_asked);
    EXPECT_EQ(result.fetched, c.expected_stored);
  }
}

// A message past the 64 MiB body cap is given up at its first failure: the rest of its batch is still fetched on
// the same session, and later batches never ask for it again. It is found too large either from the size the
// server reported (a message that cannot be fetched lean is refused before its bytes are asked for: once its
// literal is announced the stream is lost) or from the lean pieces adding up past the cap.
TEST_F(BodyPrefetchScriptedTest, AMessagePastTheCapIsGivenUpAndTheRestOfItsBatchIsFetched) {
  // Each text part is 33554432 bytes, so the two together are 67108864, exactly the 64 MiB cap.
  // The header and the MIME pieces of the parts come on top. The PDF is marked as an attachment
  // and is the one part whose bytes can be left out.
  const std::string text_part = R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 33554432 500000 NIL NIL NIL))";
  const std::string html_part = R"(("TEXT" "HTML" ("CHARSET" "utf-8") NIL NIL "7BIT" 33554432 500000 NIL NIL NIL))";
  const std::string pdf_part = R"(("APPLICATION" "PDF" NIL NIL NIL "BASE64" 1000000 NIL ("attachment" NIL) NIL))";
  const std::string header = "Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n";
  const std::string mime = "Content-Type: text/plain\r\n\r\n";
  // The parts answer up to its two text pieces, which the server generates as it sends them.
  const auto pieces_head = [&](std::string_view uid) {
    std::string head =
        "* 1 FETCH (UID " + std::string(uid) + " BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header;
    // The MIME headers of all three parts are in the answer, the PDF's too, although its content
    // is not asked for.
    for (int part = 1; part <= 3; ++part) {
      head += " BODY[" + std::to_string(part) + ".MIME] {" + std::to_string(mime.size()) + "}\r\n" + mime;
    }
    return head;
  };
  struct Case {
    const char* name;
    std::uint32_t first_uid;      // the large message; the next UID is a small one after it in the batch
    std::uint64_t reported_size;  // RFC822.SIZE as the server reports it
    std::string structure;
    std::vector<std::string> after_probe;  // the exchange for the large message once its structure is known
  };
  // Both reported sizes exceed 67108864. The archive has no part that could be left out, so it is
  // refused after the probe and its exchange is empty. The second message has an attachment to
  // leave out and is still tried in pieces. Its LITERALS line gives the number and size of the
  // generated texts, then what to send before and after them, so the script need not hold 64 MiB.
  const std::vector<Case> cases = {
      {"reported size past the cap, nothing to leave out: never asked for whole",
       41,
       70'000'000,
       R"(("APPLICATION" "ZIP" NIL NIL NIL "BASE64" 70000000 NIL NIL NIL))",
       {}},
      {"lean pieces adding up past the cap",
       51,
       68'000'000,
       "(" + text_part + html_part + pdf_part + R"( "MIXED" ("BOUNDARY" "B1") NIL NIL))",
       {"C: UID FETCH 51 (UID BODY.PEEK[HEADER] BODY.PEEK[1.MIME] BODY.PEEK[2.MIME] BODY.PEEK[3.MIME] BODY.PEEK[1] "
        "BODY.PEEK[2])",
        "LITERALS: 2|33554432|" + pieces_head("51") + "|)",
        "S: $ OK fetched"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidates = stored(c.first_uid, c.first_uid + 1);
    const auto large = std::to_string(c.first_uid);
    const auto small = std::to_string(c.first_uid + 1);
    const std::map<std::uint32_t, std::uint64_t> sizes = {{c.first_uid, c.reported_size}, {c.first_uid + 1, 100}};
    std::vector<std::string> script = {"S: * OK ready", "C: UID FETCH " + large + " (UID BODYSTRUCTURE)",
                                       "S: * 1 FETCH (UID " + large + " BODYSTRUCTURE " + c.structure + ")",
                                       "S: $ OK fetched"};
    // For the first case nothing is inserted, so the script expects the small message's FETCH
    // straight after the probe. A request for the large one would not match.
    script.insert(script.end(), c.after_probe.begin(), c.after_probe.end());
    const std::string message = "Subject: b" + small + "\r\n\r\nbody " + small + "\r\n";
    // The small message follows on the same connection. It can be delivered only if the large one
    // left the stream in step, so this exchange shows that the session survived.
    script.insert(script.end(), {"C: UID FETCH " + small + " BODY.PEEK[]",
                                 "S: * 2 FETCH (UID " + small + " BODY[] {" + std::to_string(message.size()) +
                                     "}\r\n" + message + ")",
                                 "S: $ OK fetched", "HANG"});
    ScriptedImapServer server(script);
    auto result = batch(server, candidates, sizes);
    EXPECT_EQ(server.mismatch(), "");
    EXPECT_FALSE(result.session_poisoned);
    EXPECT_EQ(result.fetched, 1u);
    // The memory is keyed by the message's id, not by its UID. The first failure is enough here,
    // while a desync gets a second attempt, because a message past the cap will not shrink.
    EXPECT_TRUE(body::is_remembered_permanent_failure(candidates[0].message_id));
    const auto body_fetched = [&](const body::Candidate& candidate) {
      return test::scalar(pool, "SELECT body_fetched FROM messages WHERE id = '" + candidate.message_id + "'");
    };
    EXPECT_EQ(body_fetched(candidates[0]), "0");
    EXPECT_EQ(body_fetched(candidates[1]), "1");

    // The next pass leaves it out before asking anything.
    ScriptedImapServer next(nothing_asked());
    // Both candidates are handed over again, and neither is asked for: the large one is remembered
    // as a permanent failure, and the small one already has its body in the store.
    auto again = batch(next, candidates, sizes);
    EXPECT_FALSE(again.session_poisoned);
    EXPECT_EQ(again.fetched, 0u);
    EXPECT_EQ(fetches(next), 0u);
  }
}

// The reader's download of one message by its UID checks the UID's membership before it asks and again after the
// bytes arrived: a UID that names another message (reused) or none is never fetched, and bytes for a membership
// that moved while they were on their way are dropped.
TEST_F(ImapSyncScriptedTest, ReaderDownloadChecksTheUidBeforeAndAfterTheTransfer) {
  std::vector<mail::imap_client::ImapMessage> messages;
  for (std::uint32_t uid = 7; uid <= 8; ++uid) {
    mail::imap_client::ImapMessage m;
    m.uid = uid;
    m.header = "Subject: r" + std::to_string(uid) + "\r\nMessage-ID: <r" + std::to_string(uid) + "@x.test>\r\n\r\n";
    messages.push_back(m);
  }
  // The headers are saved once for all cases, which gives the two messages their ids. The cases
  // then change the memberships alone, never the messages.
  ASSERT_EQ(block(headers::save_fetched_headers(pool, account, "inbox", messages, {})).saved, 2u);
  const auto id7 = test::scalar(pool, "SELECT message_id FROM message_bridge WHERE folder_id = 'inbox' AND uid = 7");
  const auto id8 = test::scalar(pool, "SELECT message_id FROM message_bridge WHERE folder_id = 'inbox' AND uid = 8");
  const std::string body = "Subject: r7\r\n\r\nthe text\r\n";

  // The first two changes after none are made before the download starts and the last while it is
  // under way. The two flags of a case follow from that: a change before the start prevents the
  // FETCH, and one during it lets the FETCH go out but drops its bytes.
  enum class Change { none, before_reused, before_gone, during_moved };
  struct Case {
    const char* name;
    Change change;
    bool asks;
    bool delivers;
  };
  const std::vector<Case> cases = {
      {"an unchanged membership delivers", Change::none, true, true},
      {"the UID now names another message", Change::before_reused, false, false},
      {"the UID has no membership", Change::before_gone, false, false},
      {"the membership moved during the transfer", Change::during_moved, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves the memberships changed, so they are put back first: UID 7 for the first
    // message and UID 8 for the second.
    test::exec(pool, "DELETE FROM message_bridge WHERE folder_id = 'inbox'");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id7 + "', 'inbox', 7), ('" +
                         id8 + "', 'inbox', 8)");
    if (c.change == Change::before_reused) {
      test::exec(pool, "DELETE FROM message_bridge WHERE folder_id = 'inbox'");
      // UID 7 exists again but belongs to the other message. Checking that the UID is present
      // would not be enough; the download must compare the message id it was given, or it would
      // show one message's text under another.
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id8 + "', 'inbox', 7)");
    }
    if (c.change == Change::before_gone) test::exec(pool, "DELETE FROM message_bridge WHERE uid = 7");
    ScriptedImapServer::Connections connections;
    connections.rest = {"S: * OK ready", "SERVE"};
    // These answers are chosen by command and not by position, so one table serves the cases that
    // fetch and the cases that stop earlier. The pause before the FETCH answer holds the transfer
    // open long enough for the membership to be changed.
    connections.rules = {
        {"CAPABILITY", {"S: * CAPABILITY IMAP4rev1", "S: $ OK done"}},
        {"SELECT INBOX", {"S: * 2 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: $ OK [READ-WRITE] selected"}},
        {"NOOP", {"S: $ OK noop"}},
        {"UID FETCH 7 BODY.PEEK[]",
         {"PAUSE 400", "S: * 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")",
          "S: $ OK fetched"}},
    };
    ScriptedImapServer server(connections);
    {
      // The connector reads the queue on a runtime thread, so the test takes the same mutex.
      // Assigning instead of appending also throws away a port that an earlier case did not use.
      std::lock_guard lock(mutex);
      ports.assign({server.port()});
    }
    // The download blocks its caller until it is done, so it runs on a thread of its own. The
    // test's thread stays free to change the membership in the middle of it.
    auto pending = std::async(std::launch::async, [&] {
      return block(fetch_body_with_attachments(pool, account, "inbox", 7, id7));
    });
    if (c.change == Change::during_moved) {
      // The change has to wait until the FETCH has reached the server, which proves that the first
      // check has passed. Made any earlier, it could be caught by that check and the second one
      // would not be tested.
      ASSERT_TRUE(server.wait_for([](const std::vector<std::string>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const std::string& e) { return e.find("UID FETCH 7") != std::string::npos; });
      }));
      // The message now has UID 70, so the bytes on their way were asked for under a UID that is
      // no longer its own. The check after the transfer has to notice this.
      test::exec(pool, "UPDATE message_bridge SET uid = 70 WHERE uid = 7 AND folder_id = 'inbox'");
    }
    auto fetched = pending.get();
    bool asked = false;
    for (const auto& e : server.events()) asked = asked || e.find("UID FETCH 7") != std::string::npos;
    EXPECT_EQ(asked, c.asks);
    EXPECT_EQ(fetched.has_value(), c.delivers) << (fetched ? "" : fetched.error().text());
    if (fetched) {
      EXPECT_NE(fetched->text.value_or("").find("the text"), std::string::npos);
    } else {
      // The cases that deliver nothing share one error text, whether the UID was stale at the
      // start or became so during the transfer.
      EXPECT_NE(fetched.error().text().find("error.sync.stale_uid"), std::string::npos) << fetched.error().text();
    }
  }
}

TEST_F(ImapSyncScriptedTest, EmptySearchWhileExistsReportsMailRemovesNothing) {
  mail::imap_client::ImapMessage message;
  message.uid = 3;
  message.header = kHeader;
  auto saved = block(headers::save_fetched_headers(pool, account, "inbox", {message}, {}));
  ASSERT_EQ(saved.saved, 1u);

  // The script holds the search twice, once for each call below, with the same empty answer. The
  // search starts at 3, the lowest UID stored. What differs between the calls is the number of
  // messages the mailbox is said to hold.
  ScriptedImapServer server({"S: * OK ready", "C: UID SEARCH UID 3:*", "S: * SEARCH", "S: $ OK searched",
                             "C: UID SEARCH UID 3:*", "S: * SEARCH", "S: $ OK searched", "HANG"});
  auto session = session_on(server);
  // With 12 messages reported, an empty search contradicts the server's own count. Believing it
  // would remove the whole local folder, so the pass draws no conclusion: it succeeds with no
  // result, and the stored membership stays.
  auto kept = block(reconcile::reconcile_folder_window(pool, account, session, inbox(), 12, std::nullopt));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_FALSE(kept->has_value());
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'inbox'"), "1");
  // With EXISTS 0 the empty answer is believed.
  auto emptied = block(reconcile::reconcile_folder_window(pool, account, session, inbox(), 0, std::nullopt));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().text();
  ASSERT_TRUE(emptied->has_value());
  EXPECT_EQ((*emptied)->removed, 1);
  // The message had this one membership, so removing it takes the message row along and leaves no
  // mail without a folder.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(ImapSyncScriptedTest, SelectWithoutUidValidityStopsTheFolder) {
  // With nothing stored either, both sides lack a UIDVALIDITY. Two unknown values must not count
  // as equal, or cursors and UIDs would be used with no sign that they still belong to this
  // mailbox.
  test::exec(pool, "UPDATE folders SET uid_validity = NULL WHERE id = 'inbox'");
  ScriptedImapServer server({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $ OK done",
                             "C: SELECT INBOX", "S: * 4 EXISTS", "S: $ OK [READ-WRITE] selected", "HANG"});
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_FALSE(pass.has_value());
  // The missing value gives the same error as a changed one, and the column stays NULL below: no
  // substitute is stored that a later SELECT would be compared with.
  EXPECT_EQ(pass.error(), provider::SyncError::protocol("error.sync.uidvalidity_changed: INBOX"));
  EXPECT_EQ(test::scalar(pool, "SELECT COALESCE(uid_validity, 'null') FROM folders WHERE id = 'inbox'"), "null");
}

// A server refuses SELECT for such a folder, so trying would turn each pass into an error. The
// stored attributes decide before anything is sent, not even CAPABILITY, and the pass succeeds
// with nothing saved.
TEST_F(ImapSyncScriptedTest, UnselectableFolderIsNeverSelected) {
  test::exec(pool, "UPDATE folders SET flags = '[\"NoSelect\",\"HasChildren\"]' WHERE id = 'inbox'");
  ScriptedImapServer server({"S: * OK ready", "HANG"});
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->saved, 0u);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(ImapSyncScriptedTest, ListWithoutInboxRemovesNoFolder) {
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES ('old', '" +
                       account + "', 'Old', 'Old', 'now', 'now')");
  // INBOX exists in every IMAP account, so a LIST without it is incomplete. Taking it at its word
  // would delete Old and INBOX with their mail. The folders it does name are still used, which is
  // how Work gets stored.
  ScriptedImapServer server({"S: * OK ready", "C: LIST \"\" *", "S: * LIST (\\HasNoChildren) \"/\" Work",
                             "S: * LIST (\\HasNoChildren) \"/\" Orphan/Child", "S: $ OK listed", "HANG"});
  // The folder list is fetched on a session the provider opens itself, so the server is queued for
  // the connector instead of being opened by the test.
  ports.push_back(server.port());
  ImapSyncProvider provider(pool, rt::CancellationToken{});
  auto folders = block(provider.sync_folders(account));
  ASSERT_TRUE(folders.has_value()) << folders.error().text() << " / " << server.mismatch();
  ASSERT_EQ(folders->size(), 1u);  // Orphan/Child has no listed parent
  EXPECT_EQ((*folders)[0].full_path, "Work");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM folders WHERE id IN ('old', 'inbox')"), "2");
}

// Three stored INBOX messages, cursor and watermark set as a previous pass left them.
class ImapSyncSteadyStateTest : public ImapSyncScriptedTest {
 protected:
  // The base has to run first because it creates the pool, the account and the INBOX row that the
  // headers are saved into.
  void SetUp() override {
    ImapSyncScriptedTest::SetUp();
    std::vector<mail::imap_client::ImapMessage> messages;
    for (std::uint32_t uid = 1; uid <= 3; ++uid) {
      mail::imap_client::ImapMessage m;
      m.uid = uid;
      m.header = "Subject: m" + std::to_string(uid) + "\r\nMessage-ID: <m" + std::to_string(uid) + "@x.test>\r\n\r\n";
      messages.push_back(m);
    }
    auto saved = block(headers::save_fetched_headers(pool, account, "inbox", messages, {}));
    ASSERT_EQ(saved.saved, 3u);
    // Cursor 3 and watermark 100 are the values the scripts below are measured against: UIDNEXT 4
    // means no new mail, and HIGHESTMODSEQ 100 means no changed flags.
    test::exec(pool, "UPDATE folders SET sync_last_uid = 3, highest_modseq = 100 WHERE id = 'inbox'");
  }
  std::size_t fetches(const ScriptedImapServer& server) {
    std::size_t n = 0;
    for (const auto& line : server.received()) n += line.find("FETCH") != std::string::npos ? 1 : 0;
    return n;
  }
};

// UIDNEXT 4 is cursor + 1, so no headers are fetched, and HIGHESTMODSEQ equals the stored 100, so
// no flags are. Neither number shows which messages are gone, so the UID SEARCH still runs, and
// its answer matches the three stored UIDs.
TEST_F(ImapSyncSteadyStateTest, UnchangedFolderCostsNoFetch) {
  ScriptedImapServer server({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 CONDSTORE", "S: $ OK done",
                             "C: SELECT INBOX (CONDSTORE)", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 5] ok",
                             "S: * OK [UIDNEXT 4] ok", "S: * OK [HIGHESTMODSEQ 100] ok", "S: $ OK [READ-WRITE] selected",
                             "C: UID SEARCH UID 1:*", "S: * SEARCH 1 2 3", "S: $ OK searched", "HANG"});
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_TRUE(pass.has_value()) << pass.error().text() << " / " << server.mismatch();
  EXPECT_EQ(pass->saved, 0u);
  EXPECT_EQ(fetches(server), 0u);
  EXPECT_EQ(server.mismatch(), "");
}

// Without a MODSEQ there is no telling whether flags changed, so they are read for the whole
// window in each pass. An empty flag list is an answer too: it means unread and unflagged, not
// unknown.
TEST_F(ImapSyncSteadyStateTest, WithoutCondstoreFlagsOfTheWindowAreRead) {
  ScriptedImapServer server({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $ OK done",
                             "C: SELECT INBOX", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: * OK [UIDNEXT 4] ok",
                             "S: $ OK [READ-WRITE] selected", "C: UID FETCH 1:* (UID FLAGS)",
                             "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "S: * 2 FETCH (UID 2 FLAGS ())",
                             "S: * 3 FETCH (UID 3 FLAGS (\\Flagged))", "S: $ OK fetched", "C: UID SEARCH UID 1:*",
                             "S: * SEARCH 1 2 3", "S: $ OK searched", "HANG"});
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_TRUE(pass.has_value()) << pass.error().text() << " / " << server.mismatch();
  // In SQLite || joins text, so each message gives two digits, read and then flagged. 10,00,01
  // means that UID 1 is read, UID 2 is neither and UID 3 is flagged.
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(is_read || is_flagged, ',') FROM (SELECT is_read, is_flagged "
                               "FROM message_bridge WHERE folder_id = 'inbox' ORDER BY uid)"),
            "10,00,01");
  // UIDs 2 and 3 lack \Seen and count as unread, the flagged one included. The folder's count has
  // to follow the flags in the same pass.
  EXPECT_EQ(test::scalar(pool, "SELECT unread FROM folders WHERE id = 'inbox'"), "2");
}

// Whoever asks for a pass (a single-folder sync, a round's worker, a progressive sync) and from whichever thread,
// it runs on the session's strand: none of its commands or reads has to hop over to the socket's strand.
TEST_F(ImapSyncSteadyStateTest, APassRunsOnItsSessionsStrand) {
  ScriptedImapServer server({"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1", "S: $ OK done",
                             "C: SELECT INBOX", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: * OK [UIDNEXT 4] ok",
                             "S: $ OK [READ-WRITE] selected", "C: UID FETCH 1:* (UID FLAGS)",
                             "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "S: $ OK fetched", "C: UID SEARCH UID 1:*",
                             "S: * SEARCH 1 2 3", "S: $ OK searched", "HANG"});
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  // Opening the session may have counted hops of its own, so the pass is measured as the
  // difference from here.
  const auto before = session.strand_hops();
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_TRUE(pass.has_value()) << pass.error().text() << " / " << server.mismatch();
  EXPECT_EQ(server.mismatch(), "");
  EXPECT_EQ(session.strand_hops() - before, 0u);
}

// A backlog of two chunks whose second cannot be fetched (the server hangs up): the first chunk, saved while the
// second was asked for, stays in the store with its cursor, and the pass reports the failure.
TEST_F(ImapSyncSteadyStateTest, FailedFetchOfTheNextChunkLeavesTheChunkBeforeSavedWithItsCursor) {
  // UIDs 4 to 1003 are a thousand new messages, more than the 500 that fit in one fetch, so the
  // pass lists them first. It then asks in chunks of 500: 4 to 503 and 504 to 1003.
  std::string search = "S: * SEARCH", first_set, second_set;
  for (std::uint32_t uid = 4; uid <= 1003; ++uid) {
    search += " " + std::to_string(uid);
    auto& set = uid <= 503 ? first_set : second_set;
    set += (set.empty() ? "" : ",") + std::to_string(uid);
  }
  std::vector<std::string> script{"S: * OK ready", "C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 CONDSTORE",
                                  "S: $ OK done", "C: SELECT INBOX (CONDSTORE)", "S: * 1003 EXISTS",
                                  "S: * OK [UIDVALIDITY 5] ok", "S: * OK [UIDNEXT 1004] ok",
                                  "S: * OK [HIGHESTMODSEQ 100] ok", "S: $ OK [READ-WRITE] selected",
                                  "C: UID SEARCH UID 4:*", search, "S: $ OK searched",
                                  "C: UID FETCH " + first_set + " " + std::string(kListItems)};
  // The first chunk is answered in full. Sequence numbers equal the UIDs because the mailbox holds
  // 1 to 1003 without gaps.
  for (std::uint32_t uid = 4; uid <= 503; ++uid) {
    const std::string header = "Subject: m" + std::to_string(uid) + "\r\nFrom: a@example.test\r\n\r\n";
    script.push_back("S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                     " FLAGS () RFC822.SIZE 99 BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header +
                     " BODY[TEXT]<0> {2}\r\nhi)");
  }
  // The connection closes after the second chunk's command has arrived. The first chunk is
  // complete by then, so its saving must not depend on how the second request ends.
  script.insert(script.end(), {"S: $ OK fetched", "C: UID FETCH " + second_set + " " + std::string(kListItems),
                               "CLOSE"});
  ScriptedImapServer server(script);
  auto session = session_on(server);
  ImapSyncProvider provider(pool);
  auto pass = block(folder_sync::sync_single_folder_with_session(account, std::nullopt, session, provider, inbox()));
  ASSERT_FALSE(pass.has_value());
  EXPECT_NE(pass.error().text().find("closed by server"), std::string::npos) << pass.error().text();
  EXPECT_EQ(server.mismatch(), "");
  // The three messages from before and the 500 of the first chunk make 503, and the highest UID is
  // 503 as well. Anything stored from the second chunk would raise both.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) || '/' || MAX(uid) FROM message_bridge WHERE folder_id = 'inbox'"),
            "503/503");
  // The cursor stops at the last saved UID, so the next pass starts at 504. If it had stayed at 3,
  // the saved chunk would be fetched again; if it had gone to 1003, the second chunk would be
  // skipped for good.
  EXPECT_EQ(test::scalar(pool, "SELECT sync_last_uid FROM folders WHERE id = 'inbox'"), "503");
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
