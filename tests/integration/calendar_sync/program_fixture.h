#pragma once
// The running program against a Radicale of the test's own (see support/own_radicale.h), reached as a user reaches
// it: the server's "Default" calendar filled before the user signs in with a password through the fake backend,
// whose provisioning names that server for calendars (mail on the peers' Dovecot). The including target defines
// BRIMLET_SOURCE_DIR and BRIMLET_CALDAV_CRASH_DAV_PORT and runs under the mail_peers fixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/own_radicale.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kProgramUser = "calendar-program@corp.test";
constexpr const char* kProgramPassword = "mailpw";  // what the peers' Dovecot takes for any user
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

// One file of roots for the program: the fake backend's certificate (the mail peers' too) and the server's.
inline std::string own_server_roots(const std::filesystem::path& dir, const testing::FakeZeph& fake,
                                    const testing::OwnRadicale& dav) {
  const std::string bundle = (dir / "roots.pem").string();
  std::ofstream(bundle, std::ios::binary) << testing::read_file(fake.ca_file())
                                          << testing::read_file(dav.env().at("TLS_CA"));
  return bundle;
}

// A call's longest wait: the sync after a restart reads the whole 10,000-event calendar again, which took over two
// minutes in the sanitizer build on a machine busy with other builds.
constexpr auto kCallPatience = std::chrono::seconds(300);

class CaldavProgramCrash : public ::testing::Test {
 protected:
  // The program signed in to the server through the fake backend, the server's "Default" calendar holding `seeded`
  // events, pulled by a first sync unless `first_sync` is off (the sign-in's own round may have begun the pull).
  // Each test its own port: CTest runs them side by side.
  // `extra`: further resources of that calendar, by file name. Its assertions end only this function: callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void start_program_against_own_server(int port, int seeded = 1, bool first_sync = true,
                                        const std::map<std::string, std::string>& extra = {}) {
    auto found = testing::mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = std::make_unique<testing::OwnRadicale>(port);
    // Started once for its certificate, then stopped while its calendar is filled.
    ASSERT_TRUE(dav->start()) << "the test's Radicale on port " << port << " did not start";
    ASSERT_TRUE(dav->stop()) << "the server still takes connections";
    std::map<std::string, std::string> resources;
    for (int i = 0; i < seeded; ++i) resources["pulled-" + std::to_string(i) + ".ics"] = pulled_event(i);
    resources.insert(extra.begin(), extra.end());
    dav->write_calendar(kProgramUser, "Default", resources);
    if (with_address_book) dav->write_address_book(kProgramUser, "Contacts", {});
    ASSERT_TRUE(dav->start()) << "the test's Radicale on port " << port << " did not start again";
    dav->add_user(kProgramUser, kProgramPassword);

    const std::string roots = own_server_roots(roots_dir.path(), fake, *dav);
    setenv("SSL_CERT_FILE", roots.c_str(), 1);
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-caldav-program", kProgramMachine);
    for (const auto& [name, value] : program_env) options.env[name] = value;
    options.env["SSL_CERT_FILE"] = roots;
    options.patience = kCallPatience;
    sandbox = std::make_unique<testing::Sandbox>(options);
    instance = testing::start(*sandbox, "instance");
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();

    const int dav_port = std::stoi(dav->env().at("DAV_PORT"));
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}}}};
    if (with_address_book)
      entry["AppCardDAVConfiguration"] = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}};
    fake.set_appconfig(kProgramUser, Json::array({entry}));
    auto signed_in =
        testing::call(*sandbox, "login", {{"request", {{"email", kProgramUser}, {"password", kProgramPassword}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    ASSERT_FALSE(account.empty()) << signed_in.value.dump();
    if (!first_sync) return;
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    calendar = q("SELECT id FROM calendars WHERE url LIKE '%/Default/'");
    ASSERT_FALSE(calendar.empty());
  }

  testing::Called sync() const { return testing::call(*sandbox, "sync_calendars", {{"accountId", account}}); }
  // The new event's id, as `create_event` answers it (after the save, before the push).
  std::string create(const std::string& summary) const {
    const Json request{{"calendar_id", calendar}, {"summary", summary},        {"dtstart", "2025-03-10T09:00:00"},
                       {"dtend", "2025-03-10T10:00:00"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    auto created = testing::call(*sandbox, "create_event", {{"accountId", account}, {"request", request}});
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

  // Whether the server also keeps an empty "Contacts" book, which the sign-in's configuration names for contacts.
  bool with_address_book = false;
  // Further variables for the program (a test's time zone), set before it starts.
  std::map<std::string, std::string> program_env;
  testing::MailPeers peers;
  testing::FakeZeph fake;
  brimlet::test::TempDir roots_dir;
  std::unique_ptr<testing::OwnRadicale> dav;
  std::unique_ptr<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
  std::unique_ptr<testing::Process> events;
  std::string account;  // what the sign-in answered
  std::string calendar;
};

}  // namespace
}  // namespace brimlet
