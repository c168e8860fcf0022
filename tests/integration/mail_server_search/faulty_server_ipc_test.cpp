// The server search through the running program against a scripted IMAP server (tests/fakes/imap, over TLS through
// the test relay) whose "Sticky" folder misbehaves while INBOX does not: the session dropped during the header
// FETCH, a SELECT that never answers and a header FETCH that never answers. A folder that cannot be searched is
// one folder error; one whose hits cannot be fetched reports its hits with nothing saved. Either way INBOX's
// missing mail is saved and the search completes with what was saved.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/imap_relay.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Rule = testing::ScriptedImapServer::Rule;
using testing::call;

constexpr int kServerHits = 3;

std::string search_fault_fetch(int uid) {
  const std::string header = "Subject: needle " + std::to_string(uid) + "\r\nFrom: a@example.test\r\nMessage-ID: <sf" +
                             std::to_string(uid) + "@example.test>\r\nDate: Thu, 1 Jan 2026 00:00:00 +0000\r\n\r\n";
  return "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2026 00:00:00 +0000\" RFC822.SIZE 200 BODYSTRUCTURE (\"TEXT\" "
         "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + " BODY[TEXT]<0> {2}\r\nhi)";
}

std::vector<std::string> search_fault_select(int exists) {
  return {"S: * " + std::to_string(exists) + " EXISTS", "S: * OK [UIDVALIDITY 7] ok",
          "S: * OK [UIDNEXT " + std::to_string(exists + 1) + "] ok", "S: $ OK [READ-WRITE] selected"};
}

// An empty server for the start's own sync: both folders listed, nothing in them.
std::vector<Rule> empty_server() {
  return {
      {"LOGIN", {"S: $ OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in"}},
      {"CAPABILITY", {"S: * CAPABILITY IMAP4rev1 UIDPLUS", "S: $ OK done"}},
      {"LIST", {"S: * LIST (\\HasNoChildren) \"/\" INBOX", "S: * LIST (\\HasNoChildren) \"/\" Sticky", "S: $ OK listed"}},
      {"SELECT", search_fault_select(0)},
      {"EXAMINE", search_fault_select(0)},
      {"UID SEARCH", {"S: * SEARCH", "S: $ OK searched"}},
      {"UID FETCH", {"S: $ OK fetched"}},
      {"NOOP", {"S: $ OK"}},
      {"ID", {"S: * ID NIL", "S: $ OK"}},
      {"ENABLE", {"S: $ OK"}},
      {"LOGOUT", {"S: * BYE logging out", "S: $ OK", "CLOSE"}},
  };
}

// Mail arrived on the server after that sync: three messages in each folder, which the search finds.
std::vector<Rule> mail_arrived() {
  std::string hits = "S: * SEARCH";
  std::vector<std::string> fetches;
  for (int uid = 1; uid <= kServerHits; ++uid) {
    hits += " " + std::to_string(uid);
    fetches.push_back(search_fault_fetch(uid));
  }
  fetches.push_back("S: $ OK fetched");
  return {{"SELECT", search_fault_select(kServerHits)},
          {"EXAMINE", search_fault_select(kServerHits)},
          {"UID SEARCH", {hits, "S: $ OK searched"}},
          {"UID FETCH", fetches}};
}

struct SearchFault {
  std::string name;
  Rule rule;          // answers in "Sticky" only
  bool folder_error;  // the folder is an error; else its progress says it found the hits and saved none
};

void PrintTo(const SearchFault& fault, std::ostream* out) { *out << fault.name; }

class ServerSearchFaults : public testing::MailPeersTest<>, public ::testing::WithParamInterface<SearchFault> {
 protected:
  void start() {
    server.emplace(testing::ScriptedImapServer::Connections{
        .rest = {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] ready", "SERVE"}, .rules = empty_server()});
    relay.emplace(peers.dir + "/tls", server->port());
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-searchfaults", "search-faults-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
    sandbox.emplace(std::move(options));
    // The faulty server's account is added beside the main account the user signs in first.
    fault_account = testing::sign_in_and_add_account(*sandbox, fake, peers, "searchfaults-main@example.test",
                                                     "searchfaults", "pw", relay->port());
    ASSERT_FALSE(fault_account.empty());
    instance = testing::start(*sandbox, "instance");
    ASSERT_TRUE(testing::eventually([&] {
      const auto status = call(*sandbox, "get_sync_status", {{"accountId", fault_account}}).value;
      return status.value("status", "") == "idle" && status.contains("last_synced") && !status["last_synced"].is_null();
    }, 60s)) << "the start's own round did not end";
    // The mail push's start syncs the inbox once more, beside that round; this server has no IDLE, so the push
    // ends after it. Mail that arrived before it ended would be stored by that sync and found as nothing new.
    ASSERT_TRUE(testing::eventually([&] {
      const std::string log = testing::read_file(sandbox->log_file());
      return log.find("[IDLE] 루프 완전 종료: " + fault_account) != std::string::npos;
    }, 60s)) << "the mail push's start did not end";
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events));
  }
  std::string q(const std::string& sql) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return testing::scalar(conn, sql);
  }
  std::string folder(const std::string& path) {
    return q("SELECT id FROM folders WHERE account_id = '" + fault_account + "' AND full_path = '" + path + "'");
  }
  std::string stored_in(const std::string& path) {
    return q("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
             fault_account + "' AND f.full_path = '" + path + "'");
  }
  std::vector<Json> heard(const std::string& event, const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value("search_id", "") == id) out.push_back(e["payload"]);
    return out;
  }

  std::optional<testing::ScriptedImapServer> server;
  testing::FakeZeph fake;
  std::string fault_account;  // the faulty server's, added beside the signed-in main account
  std::optional<testing::ImapRelay> relay;
  std::optional<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance;
  std::unique_ptr<testing::Process> events;
};

TEST_P(ServerSearchFaults, TheBadFolderEndsAloneAndTheOthersMailIsSaved) {
  start();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string inbox = folder("INBOX");
  const std::string sticky = folder("Sticky");
  ASSERT_FALSE(sticky.empty());
  auto arrived = mail_arrived();
  arrived.insert(arrived.begin(), GetParam().rule);
  server->prepend_rules(std::move(arrived));

  auto started = call(*sandbox, "start_server_search",
                      {{"query", "needle"}, {"accountId", fault_account}, {"scope", {{"tag", "account"}}}});
  ASSERT_EQ(started.code, 0) << started.value.dump();
  const std::string id = started.value.value("search_id", "");
  // The folder's own limits are 30 s for SELECT and SEARCH and 30 s a header batch.
  ASSERT_TRUE(testing::eventually([&] { return !heard("search:server_complete", id).empty(); }, 90s))
      << instance->err();
  EXPECT_EQ(heard("search:server_complete", id)[0]["total_new"], kServerHits);
  EXPECT_EQ(stored_in("INBOX"), std::to_string(kServerHits));
  EXPECT_EQ(stored_in("Sticky"), "0");
  auto errors = heard("search:server_error", id);
  ASSERT_EQ(errors.size(), GetParam().folder_error ? 1u : 0u);
  if (GetParam().folder_error) {
    EXPECT_EQ(errors[0]["folder_id"], sticky);
  }
  bool inbox_saved = false;
  bool sticky_reported = false;
  for (const auto& p : heard("search:server_progress", id)) {
    inbox_saved |= p["folder_id"] == inbox && p["server_hits"] == kServerHits && p["new_count"] == kServerHits;
    sticky_reported |= p["folder_id"] == sticky && p["new_count"] == 0 &&
                       p["server_hits"] == (GetParam().folder_error ? 0 : kServerHits);
  }
  EXPECT_TRUE(inbox_saved);
  EXPECT_TRUE(sticky_reported);
}

const SearchFault kSearchFaults[] = {
    {"SessionDroppedDuringHeaderFetch",
     Rule{"UID FETCH", {"S: * BYE shutting down", "CLOSE"}, 0, "Sticky"}, false},
    {"SelectHangs", Rule{"SELECT", {"HANG"}, 0, "Sticky"}, true},
    {"HeaderFetchHangs", Rule{"UID FETCH", {"HANG"}, 0, "Sticky"}, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, ServerSearchFaults, ::testing::ValuesIn(kSearchFaults),
                         [](const ::testing::TestParamInfo<SearchFault>& info) { return info.param.name; });

}  // namespace
}  // namespace brimlet
