// What a session reads within against a server that floods it: untagged data between two completions bounded by
// count and by bytes, each response within the bytes left, a header fetch within what its UIDs need and a listing
// within the folder cap. Each excess ends the session as a protocol error, early, with memory bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/session.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/process_memory.h"

namespace brimlet::mail::imap_client {
namespace {

using testing::ScriptedImapServer;
using namespace std::chrono_literals;

// AddressSanitizer keeps freed blocks in its quarantine (256 MB by default) before reusing them: the resident size
// counts them on top of what the session holds.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr std::uint64_t kQuarantine = 256ull << 20;
#else
constexpr std::uint64_t kQuarantine = 0;
#endif

class AnswerBounds : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};
  rt::ManualClock clock;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  asio::awaitable<std::optional<ImapSession>> open_plain(std::uint16_t port) {
    auto stream = co_await connection::connect_tcp("imap", "127.0.0.1", port, clock.now() + 30s,
                                                   std::make_shared<connection::StageCell>(), clock);
    if (!stream) co_return std::nullopt;
    co_return ImapSession(std::move(*stream), clock);
  }

  ImapSession session_on(ScriptedImapServer& server) {
    auto session = run(open_plain(server.port()));
    EXPECT_TRUE(session.has_value());
    return std::move(*session);
  }
};

enum class Call { noop, body, headers };

struct Flood {
  std::string name;
  std::vector<std::string> script;  // after the greeting
  std::optional<AnswerBudget> budget;
  Call call;
  std::string why;  // in the failure text
};

// Every flood fails its command with the untagged-data text, which poisons the session; the server's stream is
// left unread behind it.
TEST_F(AnswerBounds, AFloodEndsTheCommandAsAProtocolErrorThatPoisonsTheSession) {
  const AnswerBudget small{1000, 1u << 20};
  const std::vector<Flood> floods = {
      {"endless untagged lines", {"C: NOOP", "FLOOD: * OK [ALERT] still thinking"}, small, Call::noop,
       "more than 1000 responses"},
      {"endless untagged lines, default budget", {"C: NOOP", "FLOOD: * OK [ALERT] still thinking"}, std::nullopt,
       Call::noop, "more than 400000 responses"},
      {"many small answers past the bytes",
       {"C: UID FETCH 7 BODY.PEEK[]", "REPEAT: 100000|* %i% FETCH (FLAGS (\\Seen))", "S: $ OK done"},
       AnswerBudget{1'000'000, 1u << 20}, Call::body, "an answer of more than 1048576 bytes"},
      {"literals past the bytes in one answer",
       {"C: UID FETCH 7 BODY.PEEK[]", "LITERALS: 30|600000|* 1 FETCH (UID 7|)", "S: $ OK done"}, small, Call::body,
       "an answer of more than 1048576 bytes"},
      // One UID asked for: a header of 60 MB is far past what the batch needs, whatever the session allows.
      {"a header fetch past its batch", {"C: UID FETCH 7 (UID BODY.PEEK[HEADER])", "LITERALS: 1|60000000|* 1 FETCH (UID 7|)",
                                         "S: $ OK done"},
       std::nullopt, Call::headers, "an answer of more than"},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    std::vector<std::string> script = {"S: * OK hi"};
    script.insert(script.end(), flood.script.begin(), flood.script.end());
    ScriptedImapServer server(script);
    auto session = session_on(server);
    if (flood.budget) session.set_answer_budget(*flood.budget);
    const auto before = brimlet::testing::resident_bytes();
    std::string error;
    if (flood.call == Call::noop) {
      auto result = run(noop(session));
      ASSERT_FALSE(result.has_value());
      error = result.error();
    } else if (flood.call == Call::body) {
      auto result = run(fetch_body(session, 7));
      ASSERT_FALSE(result.has_value());
      error = result.error();
    } else {
      auto result = run(run_header_fetch(session, "7", "(UID BODY.PEEK[HEADER])"));
      ASSERT_FALSE(result.has_value());
      error = result.error();
      EXPECT_EQ(session.answer_budget().max_bytes, kDefaultAnswerBudget.max_bytes) << "the narrowing is undone";
    }
    EXPECT_NE(error.find(kTooMuchUntagged), std::string::npos) << error;
    EXPECT_NE(error.find(flood.why), std::string::npos) << error;
    EXPECT_TRUE(poisons_session(error));
    EXPECT_TRUE(over_answer_bounds(error));
    EXPECT_TRUE(session.poisoned());
    const auto after = brimlet::testing::resident_bytes();
    EXPECT_LT(after > before ? after - before : 0, (std::uint64_t{200} << 20) + kQuarantine) << "resident growth";
  }
}

TEST_F(AnswerBounds, TheBudgetCountsFromTheLastCompletion) {
  // Three commands of 600 untagged lines each under a budget of 1000: each answer stays within it.
  std::vector<std::string> script = {"S: * OK hi"};
  for (int i = 0; i < 3; ++i) {
    script.push_back("C: NOOP");
    script.push_back("REPEAT: 600|* OK [ALERT] line %i%");
    script.push_back("S: $ OK done");
  }
  script.push_back("HANG");
  ScriptedImapServer server(script);
  auto session = session_on(server);
  session.set_answer_budget({1000, 1u << 20});
  ASSERT_TRUE(run(session.next_response()).has_value());  // the greeting
  for (int i = 0; i < 3; ++i) {
    auto reply = run(session.run(CommandLine("NOOP")));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->untagged.size(), 600u);
  }
  EXPECT_FALSE(session.poisoned());
}

// Each answer within its budget may still leave its untagged rest to the unsolicited queue; answer after answer,
// the queue would grow without end if nobody took from it.
TEST_F(AnswerBounds, TheUnsolicitedQueueIsBoundedAcrossCommands) {
  std::vector<std::string> script = {"S: * OK hi"};
  for (int i = 0; i < 2; ++i) {
    script.push_back("C: NOOP");
    script.push_back("REPEAT: 30000|* %i% EXISTS");
    script.push_back("S: $ OK done");
  }
  script.push_back("C: NOOP");
  script.push_back("S: $ OK done");
  script.push_back("HANG");
  ScriptedImapServer server(script);
  auto session = session_on(server);
  ASSERT_TRUE(run(noop(session)).has_value());
  EXPECT_FALSE(session.poisoned()) << "30,000 waiting is within the cap";
  (void)run(noop(session));
  EXPECT_TRUE(session.poisoned()) << "60,000 waiting is past it";
  auto third = run(noop(session));
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(session.take_unsolicited().size() <= kMaxUnsolicited);
}

TEST(HeaderAnswerBudget, FollowsTheUidsOfTheSet) {
  struct Case {
    std::string set;
    std::optional<std::uint64_t> count;
  };
  const std::vector<Case> cases = {
      {"7", 1}, {"1,5:9", 6}, {"9:5", 5}, {"1:*", std::nullopt}, {"*", std::nullopt}, {"", std::nullopt},
      {"1,,2", std::nullopt}, {"a", std::nullopt}, {"4294967295", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_set_count(c.set), c.count) << c.set;
  EXPECT_EQ(header_answer_budget("7").max_responses, 65u);
  EXPECT_EQ(header_answer_budget("7").max_bytes, 2 * (kHeaderAllowance + kTextPrefixLength));
  EXPECT_EQ(header_answer_budget("1:*").max_bytes, kDefaultAnswerBudget.max_bytes);
  EXPECT_EQ(header_answer_budget("1:500").max_bytes, kDefaultAnswerBudget.max_bytes);  // never above the default
}

TEST(TrustedExists, NeverAboveTheUidsBelowUidNext) {
  struct Case {
    std::uint32_t exists;
    std::optional<std::uint32_t> uid_next;
    std::uint32_t trusted;
  };
  const std::vector<Case> cases = {
      {30, 31, 30}, {4294967295u, 31, 30}, {5, std::nullopt, 5}, {3, 1, 0}, {0, 0, 0}, {10, 100, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_exists(c.exists, c.uid_next), c.trusted) << c.exists;
}

TEST_F(AnswerBounds, AListingPastTheFolderCapIsAClearError) {
  struct Case {
    std::size_t listed;
    bool refused;
  };
  for (const auto& c : {Case{kMaxFolders, false}, Case{kMaxFolders + 1, true}, Case{200'000, true}}) {
    SCOPED_TRACE(c.listed);
    ScriptedImapServer server({"S: * OK hi", "C: LIST \"\" *",
                               "REPEAT: " + std::to_string(c.listed) + "|* LIST () \"/\" box%i%", "S: $ OK listed",
                               "HANG"});
    auto session = session_on(server);
    auto listed = run(list_folders(session));
    if (!c.refused) {
      ASSERT_TRUE(listed.has_value()) << listed.error();
      EXPECT_EQ(listed->size(), c.listed);
      continue;
    }
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), "error.mail.too_many_folders: the server lists more than 10000 mailboxes");
    EXPECT_TRUE(over_answer_bounds(listed.error()));
  }
}

// A listing flooded with other untagged lines is refused for what it holds: lines, not mailboxes.
TEST_F(AnswerBounds, AListingFloodedWithOtherLinesSaysItWasTheLines) {
  ScriptedImapServer server({"S: * OK hi", "C: LIST \"\" *", "S: * LIST () \"/\" INBOX",
                             "REPEAT: 50000|* OK still here %i%", "S: $ OK listed", "HANG"});
  auto session = session_on(server);
  auto listed = run(list_folders(session));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            "error.mail.folder_list_failed: the answer to LIST holds more than 10064 lines, 1 of them mailboxes");
}

}  // namespace
}  // namespace brimlet::mail::imap_client
