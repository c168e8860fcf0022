#pragma once
// The running program against a Radicale of the test's own (see support/own_radicale.h): an IMAP account whose app
// configuration names the server, its password stored as the program stores it, the server's "Default" calendar
// filled before the program starts. The including target defines BRIMLET_SOURCE_DIR and
// BRIMLET_CALDAV_CRASH_DAV_PORT.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "account/credential.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/own_radicale.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kProgramUser = "alice@example.test";
constexpr const char* kProgramPassword = "alicepw";  // what start-dav.sh gives the user
constexpr const char* kProgramMachine = "caldav-program-crash";
// The sanitizer build on two cores pulls several times slower than the optimised one.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr auto kPullLimit = 600s;
#else
constexpr auto kPullLimit = 120s;
#endif

std::string pulled_event(int i) {
  char start[32];
  std::snprintf(start, sizeof start, "202501%02dT%02d0000Z", 1 + i % 28, 8 + i % 10);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Test//EN\r\nBEGIN:VEVENT\r\nUID:pulled-" +
         std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT30M\r\nSUMMARY:Meeting " +
         std::to_string(i) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

template <typename T>
T run_in_program_test(asio::awaitable<T> task) {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::block_on(rt::process_executor(), std::move(task));
}

// A call's longest wait: the sync after a restart reads the whole 10,000-event calendar again, which took over two
// minutes in the sanitizer build on a machine busy with other builds.
constexpr auto kCallPatience = std::chrono::seconds(300);

class CaldavProgramCrash : public ::testing::Test {
 protected:
  // The program signed in to the server as an IMAP account whose app configuration names it, the server's
  // "Default" calendar holding `seeded` events, pulled by a first sync unless `first_sync` is off. Each test its own
  // port: CTest runs them side by side.
  // `extra`: further resources of that calendar, by file name. Its assertions end only this function: callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void start_program_against_own_server(int port, int seeded = 1, bool first_sync = true,
                                        const std::map<std::string, std::string>& extra = {}) {
    dav = std::make_unique<testing::OwnRadicale>(port);
    // Started once for its certificate, then stopped while its calendar is filled.
    ASSERT_TRUE(dav->start()) << "the test's Radicale on port " << port << " did not start";
    ASSERT_TRUE(dav->stop()) << "the server still takes connections";
    const std::string ca = dav->env().at("TLS_CA");
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    auto env = program_env;
    env["SSL_CERT_FILE"] = ca;
    sandbox = std::make_unique<testing::Sandbox>(testing::SandboxOptions{.prefix = "brimlet-caldav-program",
                                                                         .machine = std::string(kProgramMachine),
                                                                         .env = env,
                                                                         .patience = kCallPatience});
    {
      auto setup = testing::start(*sandbox, "setup");
      ASSERT_EQ(testing::call(*sandbox, "list_accounts", Json::object()).code, 0);
      setup->stop();
    }
    {
      auto conn = testing::open_app_db(*sandbox, 5000ms);
      ASSERT_TRUE(conn.exec(
          std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                      "updated_at) VALUES ('acc', '") + kProgramUser + "', 'A', 'imap', 'password', 1, "
          "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
          "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
          "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't');"
          "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c', '" +
          kProgramUser + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":" +
          dav->env().at("DAV_PORT") + "}}', 't');"
          "INSERT INTO settings (scope, key, value, updated_at) VALUES ('meta', 'settings_bootstrapped', 'true', 't')"));
    }
    {
      // The password as the program stores it: under the key of the machine the sandbox plays.
      account::credential::testing::reset_key_for_tests(std::string(kProgramMachine));
      auto pool = testing::open_app_pool(*sandbox);
      auto stored = run_in_program_test(account::credential::store_password_db(pool, "acc", "imap", kProgramPassword));
      ASSERT_TRUE(stored);
      pool->close();
      account::credential::testing::clear_cache_for_tests();
    }
    std::map<std::string, std::string> resources;
    for (int i = 0; i < seeded; ++i) resources["pulled-" + std::to_string(i) + ".ics"] = pulled_event(i);
    resources.insert(extra.begin(), extra.end());
    dav->write_calendar(kProgramUser, "Default", resources);
    ASSERT_TRUE(dav->start()) << "the test's Radicale on port " << port << " did not start again";

    instance = testing::start(*sandbox, "instance");
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    if (!first_sync) return;
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    calendar = q("SELECT id FROM calendars WHERE url LIKE '%/Default/'");
    ASSERT_FALSE(calendar.empty());
  }

  testing::Called sync() const { return testing::call(*sandbox, "sync_calendars", {{"accountId", "acc"}}); }
  // The new event's id, as `create_event` answers it (after the save, before the push).
  std::string create(const std::string& summary) const {
    const Json request{{"calendar_id", calendar}, {"summary", summary},        {"dtstart", "2025-03-10T09:00:00"},
                       {"dtend", "2025-03-10T10:00:00"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    auto created = testing::call(*sandbox, "create_event", {{"accountId", "acc"}, {"request", request}});
    EXPECT_EQ(created.code, 0) << created.value.dump();
    return created.value.is_string() ? created.value.get<std::string>() : "";
  }
  std::string q(const std::string& sql) const {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return testing::scalar(conn, sql);
  }
  int on_server(const std::string& summary) const {
    return dav->resources_holding(kProgramUser, "Default", "SUMMARY:" + summary + "\r\n");
  }
  // Rows of that summary, and how many of them still wait for a push.
  std::string stored(const std::string& summary) const {
    return q("SELECT COUNT(*) || ' ' || COALESCE(SUM(dirty), 0) FROM events WHERE summary = '" + summary + "'");
  }
  std::size_t failures_heard(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& line : testing::event_lines(*events)) {
      n += line.value("event", "") == "db:calendar_sync_failed" && line["payload"].value("resource_id", "") == id;
    }
    return n;
  }

  // Further variables for the program (a test's time zone), set before it starts.
  std::map<std::string, std::string> program_env;
  std::unique_ptr<testing::OwnRadicale> dav;
  std::unique_ptr<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
  std::unique_ptr<testing::Process> events;
  std::string calendar;
};

}  // namespace
}  // namespace brimlet
