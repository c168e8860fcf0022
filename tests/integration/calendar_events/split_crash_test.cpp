// Fifty series split by a child copy of this test binary through the command registry, on the peers' Radicale,
// the child killed (SIGKILL) at a random moment of the splits and their pushes: each series is then its old self or
// both halves, never the old one cut short alone; and once the next pass has sent what was left, the server holds
// one resource for each series and half, the old one ended where the store ends it.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "event_commands_fixture.h"
#include "support/test_child.h"

namespace brimlet::commands {
namespace {

constexpr const char* kSplitCrashStore = "BRIMLET_SPLIT_CRASH_STORE";
constexpr const char* kSplitCrashAccount = "BRIMLET_SPLIT_CRASH_ACCOUNT";  // the account the parent signed in
constexpr int kSplitSeries = 50;

Json split_request(const std::string& master, int i) {
  return {{"event_id", master},          {"split_at", "2027-03-29T07:00:00Z"}, {"summary", "Half " + std::to_string(i)},
          {"dtstart", "2027-03-29T07:00:00Z"}, {"dtend", "2027-03-29T07:30:00Z"},   {"all_day", false}};
}

// The child: registered only in the copy the parent starts. It splits every series in turn, then waits for the
// pushes the splits started, until it is killed.
class SplitCrashChild : public ::testing::Test {
 public:
  void TestBody() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    account::credential::testing::reset_key_for_tests(std::string(kDavCommandsMachine));
    auto pool = test::migrated_pool(std::getenv(kSplitCrashStore));
    auto transport = std::make_shared<caldav::client::DavTransport>();
    transport->requests = caldav::client::http_client();
    brimlet::calendar::sync::set_transport_for_tests(transport);
    auto state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    Registry registry;
    register_calendar_events(registry);
    register_calendar_series(registry);
    const auto* entry = registry.find("split_recurring_event_cmd");
    ASSERT_NE(entry, nullptr);
    for (int i = 0; i < kSplitSeries; ++i) {
      const auto master = test::scalar(pool, "SELECT id FROM events WHERE summary = 'Series " + std::to_string(i) + "'");
      CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
      Json args{{"accountId", std::getenv(kSplitCrashAccount)}, {"request", split_request(master, i)}};
      auto split = rt::block_on(rt::process_executor(), entry->async(context, Args("split_recurring_event_cmd", args)));
      ASSERT_TRUE(split) << split.error().value.dump();
    }
    std::this_thread::sleep_for(60s);
  }
};
[[maybe_unused]] const bool split_crash_child_registered = [] {
  if (std::getenv(kSplitCrashStore) == nullptr) return false;
  ::testing::RegisterTest("SplitCrashChild", "Splits", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new SplitCrashChild; });
  return true;
}();

class SplitCrash : public EventCommands {
 protected:
  // Files of the account's "work" collection on the server that hold a VEVENT of `uid`.
  int resources_of(const std::string& uid) {
    const auto folder = std::filesystem::path(std::getenv("BRIMLET_PEERS_DIR")) / "dav" / "collections" /
                        "collection-root" / user / "work";
    int n = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      if (!file.is_regular_file() || file.path().filename().string().starts_with(".")) continue;
      std::ifstream in(file.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      n += text.find("UID:" + uid + "\r\n") != std::string::npos ? 1 : 0;
    }
    return n;
  }
};

TEST_F(SplitCrash, EveryKillLeavesTheOldSeriesOrBothHalvesAndOneResourceEach) {
  std::vector<std::string> masters;
  for (int i = 0; i < kSplitSeries; ++i) {
    Json series = {{"calendar_id", cal},        {"summary", "Series " + std::to_string(i)},
                   {"dtstart", "2027-03-26T09:00:00"}, {"dtend", "2027-03-26T09:30:00"},
                   {"all_day", false},           {"event_timezone", "Europe/Berlin"},
                   {"rrule", "FREQ=DAILY;COUNT=10"}, {"attendees", Json::array()}};
    masters.push_back(create(std::move(series)));
  }
  for (const auto& m : masters) ASSERT_TRUE(pushed(m));

  // Killed once a random number of splits are stored, a random few milliseconds later: within a split's
  // transaction, between splits, or while their pushes run.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int stored_before_kill = std::uniform_int_distribution<int>(0, kSplitSeries - 1)(random);
  const auto extra = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
  SCOPED_TRACE("seed " + std::to_string(seed) + ": killed " + std::to_string(extra.count()) + " ms after split " +
               std::to_string(stored_before_kill));
  const pid_t pid = testing_support::spawn_test_child(
      "SplitCrashChild.Splits", {std::string(kSplitCrashStore) + "=" + dir.path().string(),
                                 std::string(kSplitCrashAccount) + "=" + account_id});
  ASSERT_NE(pid, 0);
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(eventually(
      [&] {
        ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || std::stoi(q("SELECT COUNT(*) FROM events WHERE summary LIKE 'Half %'")) >= stored_before_kill;
      },
      120s, 1ms));
  EXPECT_FALSE(ended) << "the child ended before the kill";
  std::this_thread::sleep_for(extra);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);

  int split = 0;
  for (int i = 0; i < kSplitSeries; ++i) {
    const auto rule = q("SELECT rrule FROM events WHERE id = '" + masters[i] + "'");
    const auto halves = q("SELECT COUNT(*) || ' ' || COALESCE(MAX(rrule), '-') FROM events WHERE summary = 'Half " +
                          std::to_string(i) + "'");
    if (rule == "FREQ=DAILY;COUNT=10") {
      EXPECT_EQ(halves, "0 -") << "series " << i;
    } else {
      EXPECT_EQ(rule, "FREQ=DAILY;UNTIL=20270329T065959Z") << "series " << i;
      EXPECT_EQ(halves, "1 FREQ=DAILY;COUNT=7") << "series " << i;
      ++split;
    }
  }
  std::printf("killed with %d of %d series split\n", split, kSplitSeries);

  // A push the kill cut off counts as in flight for a minute; the test moves its mark back instead of waiting.
  test::exec(pool, "UPDATE events SET last_push_at = '2020-01-01T00:00:00Z' WHERE dirty = 1");
  auto passed = run(brimlet::calendar::sync::sync_all(pool, account_id, rt::CancellationToken{}));
  ASSERT_TRUE(passed) << passed.error();
  // The pass holds its pulls back only a few seconds for the re-push, which then goes on in the background: on a
  // loaded machine a hundred writes outlast that.
  EXPECT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE dirty = 1") == "0"; }, 120s, 50ms))
      << q("SELECT COUNT(*) FROM events WHERE dirty = 1") << " rows left unsent";
  for (int i = 0; i < kSplitSeries; ++i) {
    const auto uid = q("SELECT uid FROM events WHERE id = '" + masters[i] + "'");
    EXPECT_EQ(resources_of(uid), 1) << "series " << i;
    const bool was_split = q("SELECT rrule FROM events WHERE id = '" + masters[i] + "'") != "FREQ=DAILY;COUNT=10";
    EXPECT_EQ(server_text(masters[i]).find("UNTIL=20270329T065959Z") != std::string::npos, was_split) << "series " << i;
    const auto half_uid = q("SELECT COALESCE(MAX(uid), '') FROM events WHERE summary = 'Half " + std::to_string(i) + "'");
    if (!half_uid.empty()) { EXPECT_EQ(resources_of(half_uid), 1) << "half " << i; }
  }
}

}  // namespace
}  // namespace brimlet::commands
