// The contact store of a running instance signed in against the fake backend, whose app configuration names the
// peers' Radicale as the CardDAV server: the server's address books listed after `login`, and an import killed
// with SIGKILL while its contacts were being stored and sent, after which every stored contact is whole and no
// contact sits on the server twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kContactsMachine = "contacts-signin-ipc-machine";
constexpr const char* kContactsPassword = "mailpw";

class ContactsSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) GTEST_SKIP() << "no DAV peer";
    // A user of each test's own on both servers, so that a rerun finds empty books.
    static int made = 0;
    email = "contacts-signin-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "@corp.test";
    // Radicale reads its user file at every login: this suite's own user, with the mail password.
    std::ofstream(peers.dir + "/dav/users", std::ios::app) << email << ":" << kContactsPassword << "\n";
    ASSERT_TRUE(mkcol("work", "Work")) << "the server's book";
    account::credential::testing::reset_key_for_tests(std::string(kContactsMachine));
    SandboxOptions o{.prefix = "brimlet-contacts-signin", .machine = kContactsMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_DIALOG_POLICY"] = "first";
    panel_list = dir.path() / "panel-paths.txt";
    o.env["BRIMLET_PANEL_PATHS"] = panel_list.string();
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
  }

  // A book made by extended MKCOL, as the server's own client would; an existing one is fine.
  bool mkcol(const std::string& slug, const std::string& name) const {
    const std::string body = "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop>"
                             "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" +
                             name + "</d:displayname></d:prop></d:set></d:mkcol>";
    const std::string code = curl("-X MKCOL -H 'Content-Type: application/xml' --data-binary '" + body + "' " +
                                  book_url(slug));
    return code == "201" || code == "405" || code == "409";
  }
  std::string book_url(const std::string& slug) const { return dav.at("DAV_URL") + "/" + email + "/" + slug + "/"; }
  // The status code, or with `body_file` the answer's body written there.
  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    const std::string command = "curl -s -o '" + body_file + "' -w '%{http_code}' --cacert '" + dav.at("TLS_CA") +
                                "' -u '" + email + ":" + kContactsPassword + "' " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
  }
  // The resource names in a book, from a depth-1 PROPFIND.
  std::vector<std::string> resources_in(const std::string& slug) const {
    const std::string out = (dir.path() / "propfind.xml").string();
    const std::string code = curl("-X PROPFIND -H 'Depth: 1' " + book_url(slug), out);
    EXPECT_EQ(code, "207");
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    std::vector<std::string> names;
    const std::regex href("<[A-Za-z0-9]*:?href>[^<]*/([^/<]+\\.vcf)</[A-Za-z0-9]*:?href>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), href); it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }

  void sign_in() {
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav.at("DAV_PORT"))}}}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kContactsPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
  }
  Json books() { return call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value; }
  std::string book_id_named(const std::string& name) {
    for (const auto& b : books()) {
      if (b.is_object() && b.value("name", "") == name) return b.value("id", "");
    }
    return "";
  }
  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::string log_text() const {
    std::ifstream in(sandbox->log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  MailPeers peers;
  std::map<std::string, std::string> dav;
  FakeZeph fake;
  brimlet::test::TempDir dir;
  std::filesystem::path panel_list;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string email;
  std::string account_id;
};

TEST_F(ContactsSignIn, TheServersBooksAreListedAfterLogin) {
  ASSERT_TRUE(mkcol("family", "Family"));
  sign_in();
  ASSERT_TRUE(eventually([&] { return !book_id_named("Work").empty() && !book_id_named("Family").empty(); }, 20s))
      << books().dump() << "\n" << log_text();
  for (const auto& b : books()) {
    EXPECT_EQ(b.value("account_id", ""), account_id) << b.dump();
  }
}

// The moment the instance is killed: while the import stores its contacts (one transaction each), or once the
// first stored ones are on the server and the rest still wait for their PUT.
enum class KillWhen { storing, sending };

class ContactsSignInKilled : public ContactsSignIn, public ::testing::WithParamInterface<KillWhen> {};

TEST_P(ContactsSignInKilled, AnImportKilledMidwayLeavesWholeContactsAndNoContactTwiceOnTheServer) {
  sign_in();
  ASSERT_TRUE(eventually([&] { return !book_id_named("Work").empty(); }, 20s)) << log_text();
  const std::string book_id = book_id_named("Work");
  const int cards = GetParam() == KillWhen::storing ? 20000 : 400;
  const std::filesystem::path file = dir.path() / "many.vcf";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < cards; ++i) {
      out << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Killed " << i << "\r\nN:" << i << ";Killed;;;\r\nEMAIL:killed" << i
          << "@example.org\r\nTEL;TYPE=CELL:+1 555 " << i << "\r\nEND:VCARD\r\n";
    }
  }
  std::ofstream(panel_list, std::ios::binary) << file.string() << "\n";
  ASSERT_EQ(call(*sandbox, "pick_compose_attachment_files", Json::object()).code, 0);
  std::thread importing([&] {
    (void)call(*sandbox, "import_contacts_from_vcf_cmd",
               {{"accountId", account_id}, {"addressBookId", book_id}, {"filePath", file.string()}});
  });
  const bool midway = GetParam() == KillWhen::storing
                          ? eventually([&] { return std::stoi(scalar_of("SELECT COUNT(*) FROM raw_contacts")) >= 20; },
                                       30s, 5ms)
                          : eventually([&] { return resources_in("work").size() >= 3; }, 30s, 20ms);
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  importing.join();
  ASSERT_TRUE(midway) << log_text();

  instance = start(*sandbox, "restarted");
  ASSERT_TRUE(eventually([&] { return books().is_array() && !books().empty(); }, 20s));
  const int stored = std::stoi(scalar_of("SELECT COUNT(*) FROM raw_contacts"));
  EXPECT_GT(stored, 0);
  if (GetParam() == KillWhen::storing) {
    EXPECT_LT(stored, cards) << "killed before the import had stored everything";
  }
  // Whole: each stored contact has its e-mail, phone and name rows and exactly one search row, keyed.
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts r WHERE (SELECT COUNT(*) FROM raw_contacts_data d "
                      "WHERE d.raw_contact_id = r.id) < 3"), "0");
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts r WHERE (SELECT COUNT(*) FROM contacts_fts f "
                      "WHERE f.raw_contact_id = r.id) != 1"), "0");
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts r LEFT JOIN contacts_fts_keys k ON k.raw_contact_id = r.id "
                      "WHERE k.fts_rowid IS NULL"), "0");
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts_data WHERE raw_contact_id NOT IN (SELECT id FROM raw_contacts)"),
            "0");

  // On the server: no resource twice, each one a stored contact's, and every contact stamped with an ETag there.
  const auto names = resources_in("work");
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const auto& name : distinct) {
    const std::string uid = name.substr(0, name.size() - 4);
    EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE uid = '" + uid + "'"), "1") << name;
  }
  const int stamped = std::stoi(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE etag IS NOT NULL"));
  EXPECT_LE(static_cast<std::size_t>(stamped), distinct.size());
  EXPECT_EQ(scalar_of("SELECT COUNT(DISTINCT uid) FROM raw_contacts"), std::to_string(stored));
}


INSTANTIATE_TEST_SUITE_P(Moments, ContactsSignInKilled, ::testing::Values(KillWhen::storing, KillWhen::sending),
                         [](const auto& info) { return info.param == KillWhen::storing ? "WhileStoring" : "WhileSending"; });

}  // namespace
}  // namespace brimlet::testing
