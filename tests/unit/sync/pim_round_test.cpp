// The calendar, task and contact round of a Gmail account over recording domains: the domains run in their fixed
// order, each one's change events in the table's order; a failure stays with its domain and the next one runs; a
// cancellation (the domain's own, or the account stopped between domains) emits nothing and records the rest as
// cancelled without starting them.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync_fixture.h"

namespace brimlet::sync::scheduler {
namespace {

using neighbours::DomainCounts;
using neighbours::DomainOp;

// What each domain does when called: succeed, fail with a text, or stop the account and answer a cancellation.
enum class Act { ok, fail, cancel_account, cancelled_text };

// One row of the table: what the three domains do and what the round must leave behind. The lists
// are compared whole, so a wrong order or an extra item fails as well as a missing one.
struct Case {
  const char* name;
  // Filled by position, in the order in which the round runs the domains.
  Act calendar, contacts, tasks;
  std::vector<std::string> calls;
  std::vector<std::string> succeeded;
  // The error text comes first, then the domain's label, as in "google contacts broke" with
  // "google contacts".
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> cancelled;
  std::vector<std::string> events;  // event names in emission order
};

// Replaces entries of the process-wide neighbours table with recording domains; the copy taken in
// SetUp undoes this after each test.
class PimRound : public testing::SyncDbTest {
 protected:
  void SetUp() override {
    saved = neighbours::get();
    // The gmail provider is what leads run_pim_sync to the Google domains.
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('g1', 'g1@gmail.com', 'G', 'gmail', 'c', 'u')");
  }
  void TearDown() override { neighbours::get() = saved; }

  // Builds a domain that notes its label before it acts, so a failing or cancelled domain still
  // appears in calls. The label in calls comes from here, while the ones in the outcome come from
  // run_pim_sync.
  DomainOp domain(std::string label, Act act) {
    return [this, label, act](db::pool::PoolHandle, std::string, neighbours::OptApp,
                              rt::CancellationToken token) -> neighbours::Outcome<DomainCounts> {
      {
        std::lock_guard lock(mutex);
        calls.push_back(label);
      }
      switch (act) {
        case Act::ok: co_return DomainCounts{1, 2, 0, false};
        case Act::fail: co_return std::unexpected(label + " broke");
        case Act::cancel_account:
          // The token shares its state with the caller's copy, so the round sees the stop before
          // the next domain. This domain has finished its work and still counts as succeeded, with
          // its event sent.
          token.cancel();
          co_return DomainCounts{1, 1, 0, false};
        // The token stays live here, so the round can tell this cancellation from a failure by the
        // text alone.
        case Act::cancelled_text: co_return std::unexpected(std::string("sync.cancelled: account stopped"));
      }
      co_return DomainCounts{};
    };
  }

  neighbours::Neighbours saved;
  std::mutex mutex;
  std::vector<std::string> calls;
};

TEST_F(PimRound, GoogleBranchOrderFailuresAndCancellation) {
  const std::vector<Case> cases = {
      {"all succeed",
       Act::ok, Act::ok, Act::ok,
       {"google calendar", "google contacts", "google tasks"},
       {"google calendar", "google contacts", "google tasks"},
       {},
       {},
       {"db:calendar_changed", "db:contacts_changed", "db:todo_changed", "db:calendar_changed"}},
      {"a failure stays with its domain",
       Act::ok, Act::fail, Act::ok,
       {"google calendar", "google contacts", "google tasks"},
       {"google calendar", "google tasks"},
       {{"google contacts broke", "google contacts"}},
       {},
       {"db:calendar_changed", "db:contacts_changed", "db:todo_changed", "db:calendar_changed"}},
      {"the account stops during the first domain",
       Act::cancel_account, Act::ok, Act::ok,
       {"google calendar"},
       {"google calendar"},
       {},
       {"google contacts", "google tasks"},
       {"db:calendar_changed"}},
      {"a domain answers a cancellation",
       Act::ok, Act::ok, Act::cancelled_text,
       {"google calendar", "google contacts", "google tasks"},
       {"google calendar", "google contacts"},
       {},
       {"google tasks"},
       {"db:calendar_changed", "db:contacts_changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all rows, so the calls of the previous row must go; the app and
    // the event list are new for each row.
    calls.clear();
    auto& n = neighbours::get();
    n.google_calendar = domain("google calendar", c.calendar);
    n.google_contacts = domain("google contacts", c.contacts);
    n.google_tasks = domain("google tasks", c.tasks);
    auto app = platform::AppHandle::create();
    std::vector<std::string> events;
    // No row expects db:settings_changed. It is listened to so that sending it would fail the
    // comparison.
    for (const char* name : {"db:calendar_changed", "db:contacts_changed", "db:todo_changed", "db:settings_changed"}) {
      std::string event = name;
      // The name is captured by value because the local string ends with this pass of the loop,
      // long before the listener is called.
      app.listen(event, [&, event](const nlohmann::json& payload) {
        EXPECT_EQ(payload.value("account_id", ""), "g1") << event;
        std::lock_guard lock(mutex);
        events.push_back(event);
      });
    }
    // A new token for each row: the third row cancels its own, which would otherwise stop the
    // fourth before it began.
    rt::CancellationToken token;
    auto outcome = run(run_pim_sync(pool, "g1", app, token));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(outcome.succeeded, c.succeeded);
    EXPECT_EQ(outcome.failed, c.failed);
    EXPECT_EQ(outcome.cancelled, c.cancelled);
    std::lock_guard lock(mutex);
    // Compared without polling, so the events must have been delivered by the time the round
    // returns.
    EXPECT_EQ(events, c.events);
  }
}

// Differs from a stop between domains: there the remaining domains are listed as cancelled, here
// that list stays empty too.
TEST_F(PimRound, AnAccountStoppedBeforeTheRoundRunsNothingAndRecordsNothing) {
  auto& n = neighbours::get();
  n.google_calendar = domain("google calendar", Act::ok);
  n.google_contacts = domain("google contacts", Act::ok);
  n.google_tasks = domain("google tasks", Act::ok);
  rt::CancellationToken token;
  token.cancel();
  auto outcome = run(run_pim_sync(pool, "g1", std::nullopt, token));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(outcome.succeeded.empty());
  EXPECT_TRUE(outcome.cancelled.empty());
}

}  // namespace
}  // namespace brimlet::sync::scheduler
