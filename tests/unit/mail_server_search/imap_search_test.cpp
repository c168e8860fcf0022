// The folder search against a scripted server: a server that refuses CHARSET UTF-8 is asked once more without it;
// one that refuses both fails the folder; a blank keyword sends nothing.
#include <gtest/gtest.h>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/server_search/imap.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using mail::imap_client::ImapSession;

// Drives the coroutine API from plain test code: run blocks the test thread until the task has
// finished on the runtime's two threads.
class ServerSearchScripted : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  rt::ManualClock clock;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
  asio::awaitable<std::optional<ImapSession>> open_plain(std::uint16_t port) {
    // The 30 second deadline is counted from the manual clock, which no test here advances.
    auto stream = co_await mail::connection::connect_tcp("imap", "127.0.0.1", port, clock.now() + 30s,
                                                         std::make_shared<mail::connection::StageCell>(), clock);
    // A failed connection comes back as nullopt, so the tests assert on the session before they
    // dereference it.
    if (!stream) co_return std::nullopt;
    co_return ImapSession(std::move(*stream), clock);
  }
};

// IMAP's OR joins exactly two keys, so five fields need four ORs in front. The script holds the
// whole line, so the order of the fields is checked too.
constexpr const char* kServerSearchWithCharset =
    R"(C: UID SEARCH CHARSET UTF-8 OR OR OR OR SUBJECT "needle" FROM "needle" TO "needle" CC "needle" BCC "needle")";
constexpr const char* kServerSearchPlain =
    R"(C: UID SEARCH OR OR OR OR SUBJECT "needle" FROM "needle" TO "needle" CC "needle" BCC "needle")";

TEST_F(ServerSearchScripted, CharsetRefusedIsAskedOnceMoreWithoutIt) {
  testing::ScriptedImapServer server({"S: * OK hi", kServerSearchWithCharset, "S: $ NO [BADCHARSET] not here", kServerSearchPlain,
                                      "S: * SEARCH 9 3 5", "S: $ OK done", "HANG"});
  auto session = run(open_plain(server.port()));
  ASSERT_TRUE(session);
  // The keyword goes in with blanks around it and must arrive trimmed, as the scripted line shows.
  // The server answers 9 3 5 and the result is ascending.
  auto hits = run(mail::server_search::imap::uid_search_keyword(*session, " needle "));
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<std::uint32_t>{3, 5, 9}));
  EXPECT_TRUE(server.mismatch().empty()) << server.mismatch();
}

TEST_F(ServerSearchScripted, BothRefusalsFailTheFolderAndABlankKeywordSendsNothing) {
  // The second refusal is a BAD where the first was a NO; either ends the attempt as a failure,
  // and there is no third try.
  testing::ScriptedImapServer server({"S: * OK hi", kServerSearchWithCharset, "S: $ NO [BADCHARSET] not here", kServerSearchPlain,
                                      "S: $ BAD no searching today", "HANG"});
  auto session = run(open_plain(server.port()));
  ASSERT_TRUE(session);
  auto hits = run(mail::server_search::imap::uid_search_keyword(*session, "needle"));
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().starts_with("UID SEARCH 실패: ")) << hits.error();
  // A blank keyword is a success with no hits, not an error, even on a session whose last search
  // failed.
  auto blank = run(mail::server_search::imap::uid_search_keyword(*session, " \t "));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // Read after the blank search so that it covers the whole conversation, not just the two refused
  // commands.
  EXPECT_TRUE(server.mismatch().empty()) << server.mismatch();
}

}  // namespace
}  // namespace brimlet
