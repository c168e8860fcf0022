// The server search of a Gmail account through the running program against the fake's Gmail API: mail older
// than the sync's window is found by the query text, its hits read as metadata and saved once; the filters reach
// Gmail as its own operators, which the fake evaluates as Gmail does.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSearchMachine = "gmail-search-machine";
constexpr const char* kSearchEmail = "gus@example.com";
constexpr int kNeedles = 40;
// 2026-06-01T10:00:00Z: the needles are one a day from here, far older than the sync's 90 days.
constexpr std::int64_t kFirstNeedleMs = 1780308000000;
const char* const kNeedleSenders[] = {"ann@example.com", "bob@example.com", "cara@example.com"};

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

class GmailServerSearchIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    auto peers = mail_peers();
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    auto o = password_sign_in_sandbox(fake, *peers, "brimlet-gmailsearch", kSearchMachine);
    o.env.erase("BRIMLET_DIALOG_POLICY");
    o.drop_env.insert(o.drop_env.end(), {"BRIMLET_DIALOG_POLICY", "BRIMLET_WEB_AUTH"});
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    // The date operators are whole UTC days whatever the machine's zone.
    o.env["TZ"] = "Asia/Seoul";
    sandbox = std::make_unique<Sandbox>(o);
    // The user signed in with a password before (the main account the Gmail account is added beside).
    const auto main = on_first_instance(*sandbox, [&](const Process& events) {
      return sign_in_main_account(*sandbox, fake, *peers, events,
                                  "search-main-" + std::to_string(::getpid()) + "@corp.test");
    });
    ASSERT_FALSE(main.empty());
    seed_fake();
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
    add_gmail_account();
  }

  // The account syncs on no timer (interval 0) and its first synchronisation is never started, so every read of
  // the fake's Gmail is the search's own.
  // Needle i arrives on day i from ann, bob or cara in turn, unread when i is even; hay is recent and plain.
  void seed_fake() {
    Json messages = Json::array();
    for (int i = 0; i < kNeedles; ++i) {
      const std::string id = fmt::format("n{:02}", i);
      const std::string from = kNeedleSenders[i % 3];
      const std::string subject = fmt::format("the needle {}", i);
      const std::string raw = "From: " + from + "\r\nTo: " + kSearchEmail + "\r\nSubject: " + subject +
                              "\r\nMessage-ID: <" + id + "@example.com>\r\n\r\nbody " + id + "\r\n";
      Json labels = i % 2 == 0 ? Json{"INBOX", "UNREAD"} : Json{"INBOX"};
      messages.push_back({{"id", id}, {"labelIds", labels}, {"subject", subject}, {"from", from}, {"raw", raw},
                          {"internalDate", kFirstNeedleMs + std::int64_t{i} * 86400000}});
    }
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 0; i < 5; ++i)
      messages.push_back({{"id", fmt::format("h{:02}", i)}, {"subject", fmt::format("needles and hay {}", i)},
                          {"internalDate", now_ms - 3600000}});
    fake.set_gmail_mailbox({{"email", kSearchEmail}, {"messages", messages}, {"history_id", 700}});
  }

  // The user adds the Gmail account through the Google sign-in, whose discovery stores its labels as folders, and
  // turns its timer off.
  void add_gmail_account() {
    fake.set_appconfig(kSearchEmail, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                                   {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    auto signed_in = call(*sandbox, "start_oauth_login",
                          {{"request", {{"email", kSearchEmail}, {"provider", "gmail"}, {"sub_add", true}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    ASSERT_FALSE(account.empty()) << signed_in.value.dump();
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM folders WHERE account_id = '" + account + "' AND full_path = 'INBOX'") == "1";
    }, 60s));
    auto timer_off = call(*sandbox, "set_sync_interval", {{"accountId", account}, {"intervalSecs", 0}});
    ASSERT_EQ(timer_off.code, 0) << timer_off.value.dump();
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::vector<Json> heard(const std::string& event, const std::string& search_id) {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == search_id) out.push_back(e["payload"]);
    return out;
  }
  // The search's completion, waited for.
  Json search(const Json& args) {
    auto started = call(*sandbox, "start_server_search", args);
    EXPECT_EQ(started.code, 0) << started.value.dump();
    last_id = started.value.value("search_id", "");
    EXPECT_TRUE(eventually([&] {
      return !heard("search:server_complete", last_id).empty() || !heard("search:server_error", last_id).empty();
    }, 60s)) << instance->err();
    EXPECT_TRUE(heard("search:server_error", last_id).empty()) << heard("search:server_error", last_id).at(0).dump();
    auto done = heard("search:server_complete", last_id);
    return done.empty() ? Json() : done.front();
  }
  // The q of each message list call the search made (the sync's own listings hold no needle).
  std::vector<std::string> search_lists() {
    std::vector<std::string> out;
    for (const auto& r : fake.journal()) {
      if (r.method != "GET" || r.path != "/google/gmail/v1/users/me/messages") continue;
      const std::string query = percent_decoded(r.query);
      const auto at = query.find("q=");
      const std::string text = at == std::string::npos ? "" : query.substr(at + 2, query.find('&', at) - at - 2);
      if (text.find("needle") != std::string::npos) out.push_back(text);
    }
    return out;
  }
  std::size_t needle_metadata_reads() {
    std::size_t n = 0;
    for (const auto& r : fake.journal())
      n += r.method == "GET" && r.path.starts_with("/google/gmail/v1/users/me/messages/n") &&
           r.query.find("format=metadata") != std::string::npos;
    return n;
  }
  std::string gmail_reads() {
    std::string out;
    for (const auto& r : fake.journal())
      if (r.path.starts_with("/google/gmail/v1/users/me/messages/")) out += r.path.substr(32) + "?" + r.query + "\n";
    return out;
  }
  std::string stored_needles() {
    return q("SELECT COUNT(*) FROM messages WHERE account_id = '" + account + "' AND subject LIKE 'the needle %'");
  }

  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string last_id;
  std::string account;  // the Gmail account's id
};

TEST_F(GmailServerSearchIpc, OldMailIsFoundByTheQueryAndSavedOnce) {
  const Json whole_account = {{"tag", "account"}};
  auto done = search({{"query", "needle"}, {"accountId", account}, {"scope", whole_account}});
  EXPECT_EQ(done["total_new"], kNeedles) << done.dump();
  EXPECT_EQ(done["account_id"], account);
  auto progress = heard("search:server_progress", last_id);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["server_hits"], kNeedles);
  EXPECT_EQ(progress[0]["new_count"], kNeedles);
  // Whole words: "needles" of the recent hay is no hit.
  EXPECT_EQ(search_lists(), std::vector<std::string>{"\"needle\""});
  EXPECT_EQ(needle_metadata_reads(), static_cast<std::size_t>(kNeedles)) << gmail_reads();
  EXPECT_EQ(stored_needles(), std::to_string(kNeedles));

  // Unread, from ann or bob, between 11 and 20 June: the dates widened by a day, the chips one OR group. Of the
  // needles of days 9 to 19 the even ones are unread (10 12 14 16 18) and cara's (14) drops out.
  const Json filters = {{"read_status", "unread"},
                        {"from", {"ann@example.com", "bob@example.com"}},
                        {"date_after", "2026-06-11T00:00:00Z"},
                        {"date_before", "2026-06-20T00:00:00Z"}};
  auto narrowed =
      search({{"query", "needle"}, {"accountId", account}, {"scope", whole_account}, {"filters", filters}});
  EXPECT_EQ(narrowed["total_new"], 0);
  auto narrowed_progress = heard("search:server_progress", last_id);
  ASSERT_EQ(narrowed_progress.size(), 1u);
  EXPECT_EQ(narrowed_progress[0]["server_hits"], 4);
  auto lists = search_lists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1], R"("needle" {from:"ann@example.com" from:"bob@example.com"} after:2026/06/10 before:2026/06/21 is:unread)");
  EXPECT_EQ(needle_metadata_reads(), static_cast<std::size_t>(kNeedles)) << gmail_reads();
  EXPECT_EQ(stored_needles(), std::to_string(kNeedles));
}

}  // namespace
}  // namespace brimlet::testing
