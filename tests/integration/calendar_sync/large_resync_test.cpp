// A new user's road over the socket to a Radicale of the test's own whose default calendar holds 10,000 events and
// whose address book holds 10,000 cards: `login` against the fake backend, the sign-in's round pulls both, and the
// sync the user then asks for answers within seconds. The server's own log shows what that sync cost: the homes'
// listings and each collection's version check, nothing that makes the server read its members.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/own_radicale.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kResyncMachine = "calendar-large-resync-machine";
constexpr const char* kResyncPassword = "mailpw";
constexpr int kItems = 10'000;
// The first read of that many resources the server has not seen takes it most of a minute, twice over here, and the
// sanitizer build writes the rows several times slower than the optimised one.
constexpr auto kFirstPulls = 900s;

std::string large_card(int i) {
  const std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-" + n + "\r\nFN:Person " + n + "\r\nN:" + n + ";Person;;;\r\n"
         "EMAIL;TYPE=INTERNET:person" + n + "@example.org\r\nEND:VCARD\r\n";
}

std::string percent_decoded(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

class LargeResync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    email = "large-resync-" + std::to_string(::getpid()) + "@corp.test";
    dav = std::make_unique<OwnRadicale>(BRIMLET_CALDAV_CRASH_DAV_PORT + 12);
    // Started once for its certificate, then stopped while its collections are filled.
    ASSERT_TRUE(dav->start());
    ASSERT_TRUE(dav->stop()) << "the server still takes connections";
    std::map<std::string, std::string> events, cards;
    for (int i = 0; i < kItems; ++i) {
      events["pulled-" + std::to_string(i) + ".ics"] = pulled_event(i);
      cards["card-" + std::to_string(i) + ".vcf"] = large_card(i);
    }
    dav->write_calendar(email, "Default", events);
    dav->write_address_book(email, "contacts", cards);
    ASSERT_TRUE(dav->start());
    dav->add_user(email, kResyncPassword);

    auto o = password_sign_in_sandbox(fake, peers, "brimlet-large-resync", kResyncMachine);
    o.patience = kFirstPulls;
    // The program trusts the fake backend's certificate and the server's, from one bundle.
    o.env["SSL_CERT_FILE"] = own_server_roots(bundle_dir.path(), fake, *dav);
    // The first tokens follow the sign-in's round a second after it, not two minutes.
    o.env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = "1000";
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
  }

  void sign_in() {
    const Json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav->env().at("DAV_PORT"))}};
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", server},
                  {"AppCardDAVConfiguration", server}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kResyncPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
  }
  std::string q(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  // The server's requests since `from` (an index into its log), the user's segment decoded.
  std::vector<std::string> requests_since(std::size_t from) const {
    const auto all = dav->logged_requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(percent_decoded(all[i]));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log_text() const { return read_file(sandbox->log_file()); }

  MailPeers peers;
  FakeZeph fake;
  brimlet::test::TempDir bundle_dir;
  std::unique_ptr<OwnRadicale> dav;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string email;
  std::string account_id;
};

TEST_F(LargeResync, TheSyncAfterTheFirstPullsAnswersWithinSecondsAndAsksOnlyTheVersions) {
  sign_in();
  // The sign-in's round reads the default calendar and the address book whole.
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events") == std::to_string(kItems); }, kFirstPulls))
      << q("SELECT COUNT(*) FROM events") << "\n" << log_text().substr(0, 4000);
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM raw_contacts") == std::to_string(kItems); }, kFirstPulls))
      << q("SELECT COUNT(*) FROM raw_contacts");
  // The first tokens are asked for beside the round once it is over, and the server builds its change history for
  // them: a sync the user asks for meanwhile still answers within seconds.
  const std::size_t pulled = dav->logged_requests().size();
  const auto tokens_stored = [&] {
    return q("SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL AND is_sync = 1 AND dav_sync_token_ctag = ctag") ==
               "1" &&
           q("SELECT COUNT(*) FROM address_books WHERE ctag IS NOT NULL AND dav_sync_token_ctag = ctag") == "1";
  };
  const auto token_asked = [&] {
    const auto since = requests_since(pulled);
    return std::any_of(since.begin(), since.end(), [](const std::string& r) { return r.rfind("REPORT", 0) == 0; });
  };
  ASSERT_TRUE(eventually([&] { return token_asked() || tokens_stored(); }, kFirstPulls));
  const bool while_taken = !tokens_stored();
  const auto meanwhile_started = std::chrono::steady_clock::now();
  auto meanwhile = call(*sandbox, "sync_calendars", {{"accountId", account_id}});
  const auto meanwhile_took = std::chrono::steady_clock::now() - meanwhile_started;
  ASSERT_EQ(meanwhile.code, 0) << meanwhile.value.dump();
  EXPECT_LT(meanwhile_took, 5s);
  std::printf("sync_calendars while the first tokens were %s: %lld ms\n", while_taken ? "taken" : "already stored",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(meanwhile_took).count()));

  // Both collections stored with their versions and, asked for beside the round, their first tokens: the round is
  // done with them.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL AND is_sync = 1 AND dav_sync_token_ctag = ctag") ==
               "1" &&
           q("SELECT COUNT(*) FROM address_books WHERE ctag IS NOT NULL AND dav_sync_token_ctag = ctag") == "1";
  }, kFirstPulls));
  // No round of the schedule comes in between.
  ASSERT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", account_id}, {"intervalSecs", 86400}}).code, 0);

  const std::size_t logged = dav->logged_requests().size();
  const auto started = std::chrono::steady_clock::now();
  auto calendars = call(*sandbox, "sync_calendars", {{"accountId", account_id}});
  const auto calendars_took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(calendars.code, 0) << calendars.value.dump();
  auto contacts = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  const auto both_took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(contacts.code, 0) << contacts.value.dump();
  EXPECT_LT(calendars_took, 5s);
  EXPECT_LT(both_took - calendars_took, 5s);
  EXPECT_EQ(calendars.value.value("calendars_synced", -1), 1) << calendars.value.dump();
  EXPECT_EQ(calendars.value.value("events_synced", -1), 0) << calendars.value.dump();
  EXPECT_EQ(contacts.value.value("contacts_synced", -1), 0) << contacts.value.dump();

  // One listing of the home (the calendars' and the books' share it) and one version check per collection.
  const std::string home = "/" + email + "/";
  EXPECT_EQ(requests_since(logged), (std::vector<std::string>{"PROPFIND 0 " + home + "Default/",
                                                              "PROPFIND 0 " + home + "contacts/",
                                                              "PROPFIND 1 " + home, "PROPFIND 1 " + home}));
  std::printf("sync_calendars %lld ms, sync_contacts_cmd %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(calendars_took).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(both_took - calendars_took).count()));
}

}  // namespace
}  // namespace brimlet::testing
