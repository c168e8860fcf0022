// The running program against an IMAP server that attacks it: untagged data without end, one answer of many large
// literals, a literal that stalls halfway, a listing of 200,000 mailboxes, EXISTS 4294967295, a UIDVALIDITY that
// changes at every SELECT and a BODYSTRUCTURE nested beyond reason. The server is scripted (tests/fakes/imap) and
// reached over TLS through the test relay; two folders are listed, INBOX behaves and "Hostile" does not. Under each
// attack the instance's peak memory stays under 300 MB, greet answers within 100 ms while the attack runs, and the
// progressive sync answers within its limit (shortened here to a few seconds) with the folders' state.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/imap_relay.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"
#include "support/process_memory.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Rule = testing::ScriptedImapServer::Rule;
using testing::call;

// The memory bound is the optimised build's: the unoptimised sanitizer build pads every allocation and keeps freed
// blocks in its quarantine, so there it still runs every attack and checks the answers, without the memory bound.
// It also answers several times slower: its command limit is longer, and its greets are held to a bound that still
// tells an answering program from a blocked one.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr auto kAnswerLimit = 20000ms;
constexpr bool kMemoryBounded = false;
constexpr auto kGreetCeiling = 1000ms;
#else
constexpr auto kAnswerLimit = 6000ms;
constexpr bool kMemoryBounded = true;
constexpr auto kGreetCeiling = 100ms;
#endif
// What an answer at the limit may take on top of it: the phase's bookkeeping and the socket on a loaded machine.
constexpr auto kAnswerSlack = 4000ms;
constexpr std::uint64_t kMemoryCeiling = 300ull << 20;
// A flood ends at the session's bound on responses, lowered for these tests so that the unoptimised build on two
// cores reaches it well within the command's limit (the default bound is the unit tests'); it stays above what a
// listing may hold, which has a bound of its own.
constexpr std::size_t kFloodBound = 20'000;
constexpr int kMessages = 30;
// Where the resident size must come back to once an attack is over, in the optimised build and, as a margin over
// the size before the attack, in the sanitizer build.
constexpr std::uint64_t kSettledCeiling = 120ull << 20;
constexpr std::uint64_t kSanitizedSettledMargin = 96ull << 20;

std::string header_of(int uid) {
  return "Subject: m" + std::to_string(uid) + "\r\nFrom: a@example.test\r\nMessage-ID: <m" + std::to_string(uid) +
         "@example.test>\r\nDate: Thu, 1 Jan 2026 00:00:00 +0000\r\n\r\n";
}

// A whole header answer for one message, with the structure `structure`.
std::string fetch_answer(int uid, const std::string& structure) {
  const auto header = header_of(uid);
  return "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 200 BODYSTRUCTURE " + structure +
         " BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header + " BODY[TEXT]<0> {2}\r\nhi)";
}

const std::string kPlainStructure = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 2 1 NIL NIL NIL NIL)";

std::vector<std::string> select_answer(const std::string& exists, const std::string& uid_validity) {
  return {"S: * " + exists + " EXISTS", "S: * OK [UIDVALIDITY " + uid_validity + "] ok",
          "S: * OK [UIDNEXT " + std::to_string(kMessages + 1) + "] ok", "S: $ OK [READ-WRITE] selected"};
}

// How a well-behaved server answers; a case's own rules go before these and win.
std::vector<Rule> well_behaved() {
  std::string search = "S: * SEARCH";
  std::vector<std::string> fetches;
  for (int uid = 1; uid <= kMessages; ++uid) {
    search += " " + std::to_string(uid);
    fetches.push_back(fetch_answer(uid, kPlainStructure));
  }
  fetches.push_back("S: $ OK fetched");
  return {
      {"LOGIN", {"S: $ OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in"}},
      {"CAPABILITY", {"S: * CAPABILITY IMAP4rev1 UIDPLUS", "S: $ OK done"}},
      {"LIST", {"S: * LIST (\\HasNoChildren) \"/\" INBOX", "S: * LIST (\\HasNoChildren) \"/\" Hostile",
                "S: $ OK listed"}},
      {"SELECT", select_answer(std::to_string(kMessages), "7")},
      {"EXAMINE", select_answer(std::to_string(kMessages), "7")},
      {"UID SEARCH", {search, "S: $ OK searched"}},
      {"UID FETCH", fetches},
      {"NOOP", {"S: $ OK"}},
      {"ID", {"S: * ID NIL", "S: $ OK"}},
      {"ENABLE", {"S: $ OK"}},
      {"LOGOUT", {"S: * BYE logging out", "S: $ OK", "CLOSE"}},
  };
}

Rule in_hostile(std::string command, std::vector<std::string> answer) {
  return Rule{std::move(command), std::move(answer), 0, "Hostile"};
}

// A BODYSTRUCTURE of `depth` multiparts, each holding the next.
// Built in one pass: wrapping the text level by level copies it at every level, which at 20,000 levels cost the
// test executable seconds and a gigabyte at start-up, before any test ran (the table below is built then).
std::string deep_structure(int depth) {
  std::string text(static_cast<std::size_t>(depth), '(');
  text += kPlainStructure;
  for (int i = 0; i < depth; ++i) text += " \"MIXED\")";
  return text;
}

// A value of /proc/<pid>/status in bytes ("VmHWM", the peak resident size).
std::uint64_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

struct Synced {
  testing::Called answer;
  std::chrono::milliseconds took{};
  std::chrono::milliseconds slowest_greet{};
};

class HostileImapServer : public testing::MailPeersTest<> {
 protected:
  // The instance synchronises the account once by itself at start, against a server that still behaves; the
  // attack is armed after that round, so that it meets the command under test and not the start's own round.
  void start_with(std::vector<Rule> hostile, bool from_the_start = false) {
    server.emplace(testing::ScriptedImapServer::Connections{
        .rest = {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "SERVE"}, .rules = well_behaved()});
    relay.emplace(peers.dir + "/tls", server->port());
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-hostile", "hostile-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.env["BRIMLET_SYNC_ANSWER_LIMIT_MS"] = std::to_string(kAnswerLimit.count());
    options.env["BRIMLET_IMAP_ANSWER_RESPONSES"] = std::to_string(flood_bound);
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    sandbox.emplace(std::move(options));
    // The account is added beside the main account the user signs in first, while the server still behaves.
    account = testing::sign_in_and_add_account(*sandbox, fake, peers, "hostile-main@example.test", "hostile", "pw",
                                               relay->port());
    ASSERT_FALSE(account.empty());
    if (from_the_start) server->prepend_rules(std::move(hostile));
    instance = testing::start(*sandbox, "instance");
    if (from_the_start) return;
    ASSERT_TRUE(testing::eventually([&] {
      const auto status = call(*sandbox, "get_sync_status", {{"accountId", account}}).value;
      return status.value("status", "") == "idle" && status.contains("last_synced") && !status["last_synced"].is_null();
    }, 60s)) << "the start's own round did not end";
    server->prepend_rules(std::move(hostile));
  }

  // sync_account_progressive, with greet called over and over while it runs.
  Synced sync() {
    const auto first_asked = std::chrono::steady_clock::now();
    auto started = first_asked;
    auto pending = std::async(std::launch::async, [&] {
      return call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    });
    Synced out;
    for (;;) {
      while (pending.wait_for(20ms) != std::future_status::ready) {
        const auto asked = std::chrono::steady_clock::now();
        const auto greeted = call(*sandbox, "greet", {{"name", "x"}});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_EQ(greeted.code, 0) << greeted.value.dump();
        out.slowest_greet = std::max(out.slowest_greet, took);
      }
      out.answer = pending.get();
      // The round the start left behind may still be finishing (its events, background bodies): wait its end.
      if (!out.answer.value.is_object() || out.answer.value.value("message", "") != "mail sync already in progress" ||
          std::chrono::steady_clock::now() - first_asked > 30s) {
        break;
      }
      std::this_thread::sleep_for(100ms);
      started = std::chrono::steady_clock::now();
      pending = std::async(std::launch::async, [&] {
        return call(*sandbox, "sync_account_progressive", {{"accountId", account}});
      });
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return out;
  }

  // The bounds every attack must leave intact.
  void expect_bounded(const Synced& synced) {
    EXPECT_LT(synced.took, kAnswerLimit + kAnswerSlack) << synced.answer.value.dump();
    EXPECT_LT(synced.slowest_greet, kGreetCeiling);
    const auto peak = status_bytes(instance->pid(), "VmHWM");
    EXPECT_GT(peak, 0u);
    if (kMemoryBounded) {
      EXPECT_LT(peak, kMemoryCeiling) << "peak resident " << (peak >> 20) << " MiB";
    }
  }

  std::string q(const std::string& sql) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return testing::scalar(conn, sql);
  }
  std::string log() const { return testing::read_file(sandbox->log_file()); }

  std::size_t flood_bound = kFloodBound;  // 0: the program's own
  std::optional<testing::ScriptedImapServer> server;
  testing::FakeZeph fake;
  std::string account;  // the hostile server's, added beside the signed-in main account
  std::optional<testing::ImapRelay> relay;
  std::optional<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
};

struct Attack {
  std::string name;
  std::vector<Rule> rules;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class EveryAttack : public HostileImapServer, public ::testing::WithParamInterface<Attack> {};

// Whatever the attack, the answer comes in time, greet stays quick and memory stays bounded; INBOX, which behaves,
// is synchronised all the same whenever the folder list itself was not the attack.
TEST_P(EveryAttack, LeavesTheProgramBoundedAndAnswering) {
  start_with(GetParam().rules);
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  expect_bounded(synced);
}

const Attack kAttacks[] = {
    {"EndlessUntagged", {in_hostile("SELECT", {"S: * 30 EXISTS", "FLOOD: * OK [ALERT] still thinking"})}},
    {"ManyLargeLiteralsInOneAnswer",
     {in_hostile("UID FETCH", {"LITERALS: 30|60000000|* 1 FETCH (UID 1|)", "S: $ OK fetched"})}},
    {"StalledLiteral", {in_hostile("UID FETCH", {"STALL: * 1 FETCH (UID 1 BODY[HEADER] |100000"})}},
    {"HugeList", {Rule{"LIST", {"REPEAT: 200000|* LIST (\\HasNoChildren) \"/\" box%i%", "S: $ OK listed"}}}},
    {"ExistsOfTwoToTheThirtyTwoMinusOne", {in_hostile("SELECT", select_answer("4294967295", "7"))}},
    {"UidValidityAtEverySelect", {in_hostile("SELECT", select_answer(std::to_string(kMessages), "%seq%"))}},
    {"DeepBodyStructure",
     {in_hostile("UID FETCH", {fetch_answer(1, deep_structure(20000)), "S: $ OK fetched"})}},
};

INSTANTIATE_TEST_SUITE_P(Hostile, EveryAttack, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name; });

// The folder that was attacked is a failed folder, and a failed folder makes the answer a failure: INBOX is
// synchronised as ever, the answer says "success": false.
TEST_F(HostileImapServer, EndlessUntaggedDataFailsTheFolderOnceAndTheAnswerSaysSo) {
  start_with({in_hostile("SELECT", {"S: * 30 EXISTS", "FLOOD: * OK [ALERT] still thinking"})});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 0) << synced.answer.value.dump();
  EXPECT_EQ(synced.answer.value.value("success", true), false) << synced.answer.value.dump();
  const auto text = log();
  EXPECT_NE(text.find("too much untagged data"), std::string::npos);
  // One attempt: a retry would only take the whole bound again.
  EXPECT_NE(text.find("폴더 Hostile 서버 응답이 한도를 넘음 — 재시도 없이 중단"), std::string::npos);
  EXPECT_EQ(text.find("폴더 Hostile 동기화 실패 (시도 1/"), std::string::npos);
}

// Thirty literals of 60 MB in one answer: the second announcement already takes the answer past what one response
// may hold, and the session ends before its bytes are awaited.
TEST_F(HostileImapServer, AnAnswerOfManyLiteralsIsCutAtItsFirstExcess) {
  start_with({in_hostile("UID FETCH", {"LITERALS: 30|60000000|* 1 FETCH (UID 1|)", "S: $ OK fetched"})});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 0) << synced.answer.value.dump();
  EXPECT_EQ(synced.answer.value.value("success", true), false);
  EXPECT_NE(log().find("response too large"), std::string::npos);
  expect_bounded(synced);
}

// A literal that stops halfway holds its folder for the fetch's own limit; the command answers at its limit with
// what the folders have come to.
TEST_F(HostileImapServer, AStalledLiteralHoldsTheFolderNotTheCaller) {
  start_with({in_hostile("UID FETCH", {"STALL: * 1 FETCH (UID 1 BODY[HEADER] |100000"})});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 0) << synced.answer.value.dump();
  EXPECT_GE(synced.took, kAnswerLimit - 500ms);
  EXPECT_LT(synced.took, kAnswerLimit + kAnswerSlack);
  EXPECT_EQ(synced.answer.value.value("success", true), false);
  EXPECT_TRUE(synced.answer.value.value("message", "").starts_with(
      "sync still running after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count()) + "s: ")) << synced.answer.value.dump();
  // The folder phase still holds the account: a second caller is turned away rather than run beside it.
  const auto second = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  EXPECT_EQ(second.value.value("message", ""), "mail sync already in progress") << second.value.dump();
}

TEST_F(HostileImapServer, AListingOfTooManyMailboxesIsAClearErrorAndStoresNone) {
  start_with({Rule{"LIST", {"REPEAT: 200000|* LIST (\\HasNoChildren) \"/\" box%i%", "S: $ OK listed"}}});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 1) << synced.answer.value.dump();
  EXPECT_NE(synced.answer.value.dump().find("error.mail.too_many_folders: the server lists more than 10000 mailboxes"),
            std::string::npos)
      << synced.answer.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE account_id = '" + account + "' AND full_path LIKE 'box%'"), "0");
}

// EXISTS 4294967295 beside UIDNEXT 31: the folder's total is what can be true, not what was said.
TEST_F(HostileImapServer, AnImpossibleExistsIsNotStoredAsTheTotal) {
  start_with({in_hostile("SELECT", select_answer("4294967295", "7"))});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 0) << synced.answer.value.dump();
  const auto total = std::stoll(q("SELECT COALESCE(total, -1) FROM folders WHERE account_id = '" + account +
                                  "' AND full_path = 'Hostile'"));
  EXPECT_GE(total, 0);
  EXPECT_LE(total, kMessages);
}

// A new UIDVALIDITY at every SELECT: the first change is adopted (the folder cleared and fetched again), the next
// one soon after stops the folder instead of clearing it once more, and the folder never holds more than the
// server has.
TEST_F(HostileImapServer, AUidValidityThatKeepsChangingStopsTheFolder) {
  start_with({in_hostile("SELECT", select_answer(std::to_string(kMessages), "%seq%"))});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto in_hostile_folder = [&] {
    return std::stoi(q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE "
                       "f.account_id = '" + account + "' AND f.full_path = 'Hostile'"));
  };
  std::vector<Synced> rounds;
  for (int round = 0; round < 3; ++round) {
    rounds.push_back(sync());
    ASSERT_EQ(rounds.back().answer.code, 0) << rounds.back().answer.value.dump();
    EXPECT_LE(in_hostile_folder(), kMessages) << "round " << round;
  }
  EXPECT_EQ(rounds.back().answer.value.value("success", true), false) << rounds.back().answer.value.dump();
  EXPECT_NE(log().find("error.sync.uidvalidity_unstable: Hostile"), std::string::npos);
  expect_bounded(rounds.back());
}

// A folder stopped by its server's bound, in its first pass (the recent-mail probe) or a later one (the flag
// step), is a failed folder: beside one that synchronised, the answer says "success": false and names it; when it is
// the only one, the answer is the error, and names it too.
TEST_F(HostileImapServer, AFolderStoppedByABoundMakesTheAnswerAFailureThatNamesIt) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    bool from_the_start;
    std::string named;  // the folders the answer names, as it names them
    bool all_failed;
  };
  const Rule only_inbox{"LIST", {"S: * LIST (\\HasNoChildren) \"/\" INBOX", "S: $ OK listed"}};
  const Rule literals{"UID FETCH", {"LITERALS: 30|60000000|* 1 FETCH (UID 1|)", "S: $ OK fetched"}, 0, "INBOX"};
  const Rule flood{"UID FETCH", {"FLOOD: * 1 FETCH (FLAGS (\\Seen))"}, 0, "INBOX"};
  const std::vector<Case> cases{
      {"many literals, later pass", {only_inbox, literals}, false, "[\"INBOX\"]", true},
      {"many literals, first pass", {only_inbox, literals}, true, "[\"INBOX\"]", true},
      {"endless untagged, later pass", {only_inbox, flood}, false, "[\"INBOX\"]", true},
      {"endless untagged, first pass", {only_inbox, flood}, true, "[\"INBOX\"]", true},
      {"flag step flooded beside a good INBOX", {in_hostile("UID FETCH", {"FLOOD: * 1 FETCH (FLAGS (\\Seen))"})},
       false, "[\"Hostile\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.rules, c.from_the_start);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto synced = sync();
    const auto& answer = synced.answer.value;
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    if (c.all_failed) {
      EXPECT_EQ(synced.answer.code, 1) << answer.dump();
      EXPECT_NE(answer.value("detail", "").find("(failed folders: " + c.named + ")"), std::string::npos) << answer.dump();
    } else {
      EXPECT_EQ(synced.answer.code, 0) << answer.dump();
      EXPECT_EQ(answer.value("success", true), false) << answer.dump();
      EXPECT_TRUE(answer.value("message", "").ends_with("; failed folders: " + c.named)) << answer.dump();
    }
    instance->stop();
    instance.reset();
    sandbox.reset();
    relay.reset();
    server.reset();
  }
}

// A flood of untagged lines up to the session's own bound (400,000 responses; the sanitizer build, too slow to reach
// it in time, keeps the tests' lower bound) takes a few hundred MiB while it lasts. Once the folder has failed, the
// room goes back to the system: the optimised build's resident size returns under 120 MiB. The sanitizer build's
// allocator keeps freed blocks in its own quarantine and caches, so there the resident size only has to come back
// within a margin of what it was before the attack.
TEST_F(HostileImapServer, TheMemoryAFloodTookGoesBackOnceTheFolderHasFailed) {
  flood_bound = kMemoryBounded ? 0 : kFloodBound;  // 0: the program's own bound
  start_with({in_hostile("SELECT", {"S: * 30 EXISTS", "FLOOD: * OK [ALERT] still thinking"})});
  if (IsSkipped() || HasFatalFailure()) return;
  const auto before = testing::resident_bytes_of(instance->pid());
  const auto synced = sync();
  ASSERT_EQ(synced.answer.code, 0) << synced.answer.value.dump();
  EXPECT_EQ(synced.answer.value.value("success", true), false) << synced.answer.value.dump();
  const auto ceiling = kMemoryBounded ? kSettledCeiling : before + kSanitizedSettledMargin;
  std::uint64_t after = 0;
  const bool settled = testing::eventually([&] {
    after = testing::resident_bytes_of(instance->pid());
    return after > 0 && after < ceiling;
  }, 20s);
  RecordProperty("resident_before_mib", std::to_string(before >> 20));
  RecordProperty("resident_after_mib", std::to_string(after >> 20));
  RecordProperty("resident_peak_mib", std::to_string(status_bytes(instance->pid(), "VmHWM") >> 20));
  EXPECT_TRUE(settled) << "resident " << (after >> 20) << " MiB after the flood (before " << (before >> 20)
                       << " MiB, peak " << (status_bytes(instance->pid(), "VmHWM") >> 20) << " MiB, bound "
                       << (ceiling >> 20) << " MiB)";
  EXPECT_EQ(call(*sandbox, "greet", {{"name", "x"}}).code, 0);
}

}  // namespace
}  // namespace brimlet
