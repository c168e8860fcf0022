// The contact store of a running instance signed in against the fake backend, whose app configuration names the
// peers' Radicale as the CardDAV server: the server's address books listed after `login`, a sub account's own
// provisioning fetched after `add_account` and its calendars and contacts synchronised, an export written where the
// contacts screen's save panel answered, and an import killed with SIGKILL while its contacts were being stored
// and sent, after which every stored contact is whole and no contact sits on the server twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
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
#include "support/peers_dav_user.h"
#include "unit/db/db_test_support.h"

#include "dav_cut_relay.h"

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
    // A user of each test's own on both servers, so that a rerun finds empty books; on Radicale with the mail
    // password.
    user = std::make_unique<PeersDavUser>(peers, dav, "contacts-signin", kContactsPassword);
    email = user->email();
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
  // The server's copy of the card `uid`.vcf in a book, "" when it cannot be read.
  std::string server_card_in(const std::string& slug, const std::string& uid) const {
    const std::string out = (dir.path() / (uid + ".get")).string();
    if (curl(book_url(slug) + uid + ".vcf", out) != "200") return "";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    return user->curl(args, body_file);
  }
  // The same as another user of the server (the password is the test's one for every user it makes).
  std::string curl_as(const std::string& login, const std::string& args, const std::string& body_file = "/dev/null") const {
    return PeersDavUser::curl_as(dav, login, kContactsPassword, args, body_file);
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

  // `dav_port`: the CardDAV port the backend's configuration names, the peers' Radicale unless a relay stands in.
  // `more`: further members of the configuration's entry.
  void sign_in(int dav_port = 0, const Json& more = Json::object()) {
    if (dav_port == 0) dav_port = std::stoi(dav.at("DAV_PORT"));
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}}}};
    entry.update(more);
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kContactsPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
  }
  // The program started again after a kill as if a while later: a push its killed run marked under way, or had
  // just tried, is sent again by the first sync instead of being left to a sender that is gone.
  void restart_as_after_a_while() {
    sandbox->set_env("BRIMLET_PUSH_IN_FLIGHT_SECONDS", "0");
    sandbox->set_env("BRIMLET_PUSH_RETRY_WAIT_SECONDS", "0");
    instance = start(*sandbox, "restarted");
  }
  Json books() { return call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value; }
  // A contact made in the "Work" book as the editor makes it, once the book is listed: its id, or "" with the
  // failure reported.
  std::string create_in_work(const std::string& name, const std::string& address) {
    if (!eventually([&] { return !book_id_named("Work").empty(); }, 20s)) {
      ADD_FAILURE() << "no Work book\n" << log_text();
      return "";
    }
    const Json request = {{"address_book_id", book_id_named("Work")},
                          {"display_name", name},
                          {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", address}}})}};
    auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
    if (created.code != 0 || !created.value.is_string()) {
      ADD_FAILURE() << created.value.dump();
      return "";
    }
    return created.value.get<std::string>();
  }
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
  std::unique_ptr<PeersDavUser> user;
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

// The contacts screen's save panel: cancelled, it grants nothing and the export writes nothing; the path it
// answers receives the export, and stays a place to write, not a file to read.
TEST_F(ContactsSignIn, AnExportGoesWhereTheContactsSavePanelAnswered) {
  sign_in();
  const std::string contact = create_in_work("Exported One", "one@x.test");
  ASSERT_FALSE(contact.empty());
  const std::filesystem::path target = dir.path() / "contacts.vcf";
  const Json save = {{"options", {{"defaultPath", target.string()}}}};
  const Json exporting = {{"accountIds", {account_id}}, {"contactIds", {contact}}, {"filePath", target.string()}};

  std::ofstream(panel_list, std::ios::binary | std::ios::trunc) << "";
  auto cancelled = call(*sandbox, "plugin:dialog|save", save);
  ASSERT_EQ(cancelled.code, 0) << cancelled.value.dump();
  EXPECT_TRUE(cancelled.value.is_null());
  auto refused = call(*sandbox, "export_contacts_to_vcf_cmd", exporting);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.value.value("message", ""), "error.file.write_failed") << refused.value.dump();
  EXPECT_FALSE(std::filesystem::exists(target));

  std::ofstream(panel_list, std::ios::binary | std::ios::trunc) << target.string() << "\n";
  auto chosen = call(*sandbox, "plugin:dialog|save", save);
  ASSERT_EQ(chosen.code, 0) << chosen.value.dump();
  EXPECT_EQ(chosen.value, target.string());
  auto exported = call_text(*sandbox, "export_contacts_to_vcf_cmd", exporting);
  ASSERT_EQ(exported.code, 0) << exported.text;
  EXPECT_EQ(exported.text.substr(0, exported.text.find_last_not_of(" \n") + 1), R"({"exported":1,"skipped":0})");
  std::ifstream in(target, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_TRUE(written.str().starts_with("BEGIN:VCARD\r\n")) << written.str();
  EXPECT_NE(written.str().find("\r\nFN:Exported One\r\n"), std::string::npos) << written.str();
  EXPECT_NE(written.str().find("one@x.test"), std::string::npos) << written.str();
  auto read = call(*sandbox, "parse_vcf_file_cmd", {{"filePath", target.string()}});
  EXPECT_EQ(read.code, 1) << "a place chosen to write is not a file offered to be read";

  // The pick was for that export: a second one to the same path takes a new pick.
  std::ofstream(target, std::ios::binary | std::ios::trunc) << "edited";
  auto again = call(*sandbox, "export_contacts_to_vcf_cmd", exporting);
  EXPECT_EQ(again.code, 1) << again.value.dump();
  EXPECT_EQ(again.value.value("code", ""), "VALIDATION") << again.value.dump();
  std::ifstream kept(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "edited");

  // A link planted at a picked path after the pick is refused, and what it names stays as it was.
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directories(outside / "folder");
  std::ofstream(outside / "bashrc", std::ios::binary) << "keep";
  for (const bool to_folder : {false, true}) {
    SCOPED_TRACE(to_folder ? "link to a folder" : "link to a file");
    const std::filesystem::path picked = dir.path() / (to_folder ? "to-folder.vcf" : "to-file.vcf");
    std::ofstream(panel_list, std::ios::binary | std::ios::trunc) << picked.string() << "\n";
    auto pick = call(*sandbox, "plugin:dialog|save", Json{{"options", {{"defaultPath", picked.string()}}}});
    ASSERT_EQ(pick.value, picked.string()) << pick.value.dump();
    if (to_folder) std::filesystem::create_directory_symlink(outside / "folder", picked);
    else std::filesystem::create_symlink(outside / "bashrc", picked);
    Json through = exporting;
    through["filePath"] = picked.string();
    auto refused_link = call(*sandbox, "export_contacts_to_vcf_cmd", through);
    EXPECT_EQ(refused_link.code, 1) << refused_link.value.dump();
    EXPECT_EQ(refused_link.value.value("code", ""), "VALIDATION") << refused_link.value.dump();
    EXPECT_TRUE(std::filesystem::is_symlink(picked));
  }
  std::ifstream bashrc(outside / "bashrc", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bashrc), {}), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(outside / "folder"));
}

// A sub account whose own provisioning (fetched from the backend after `add_account`) names the DAV server: its
// calendar and its address book, with what they hold, come with the next syncs, without a restart. Its IMAP host
// has no DAV server, so nothing arrives unless the provisioning was fetched.
TEST_F(ContactsSignIn, ASubAccountsProvisioningBringsItsCalendarsAndContactsWithoutARestart) {
  sign_in(0, {{"AllowMultipleAccounts", true}});
  const std::string sub = "sub-" + email;
  std::ofstream(peers.dir + "/dav/users", std::ios::app) << sub << ":" << kContactsPassword << "\n";
  const std::string home = dav.at("DAV_URL") + "/" + sub + "/";
  const std::string calendar_body =
      "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>"
      "Sub Days</d:displayname></d:prop></d:set></c:mkcalendar>";
  ASSERT_EQ(curl_as(sub, "-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + calendar_body + "' " +
                             home + "days/"),
            "201");
  const std::string book_body = "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set>"
                                "<d:prop><d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
                                "<d:displayname>Sub People</d:displayname></d:prop></d:set></d:mkcol>";
  ASSERT_EQ(curl_as(sub, "-X MKCOL -H 'Content-Type: application/xml' --data-binary '" + book_body + "' " + home +
                             "people/"),
            "201");
  // Today, inside the window a calendar pull reads.
  char today[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y%m%dT090000Z", std::gmtime(&now));
  const std::filesystem::path event = dir.path() / "e.ics", card = dir.path() / "c.vcf";
  std::ofstream(event, std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:sub-event-1\r\n"
         "DTSTAMP:20250101T000000Z\r\nDTSTART:" << today << "\r\nDURATION:PT1H\r\nSUMMARY:Sub meeting\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
  std::ofstream(card, std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:sub-card-1\r\nFN:Sub Friend\r\nN:Friend;Sub;;;\r\n"
         "EMAIL:friend@sub.test\r\nEND:VCARD\r\n";
  ASSERT_EQ(curl_as(sub, "-T '" + event.string() + "' -H 'Content-Type: text/calendar' " + home + "days/e1.ics"), "201");
  ASSERT_EQ(curl_as(sub, "-T '" + card.string() + "' -H 'Content-Type: text/vcard' " + home + "people/c1.vcf"), "201");
  const int dav_port = std::stoi(dav.at("DAV_PORT"));
  fake.set_appconfig(sub, Json::array({{{"appconfig_id", 8},
                                        {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}}},
                                        {"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", dav_port}}}}}));

  const Json request = {{"email", sub},         {"display_name", "Sub"},        {"imap_host", "127.0.0.1"},
                        {"imap_port", peers.imaps_port}, {"imap_security", "tls"}, {"imap_username", sub},
                        {"imap_password", kContactsPassword}, {"smtp_host", "127.0.0.1"},
                        {"smtp_port", peers.smtps_port}, {"smtp_security", "tls"}, {"smtp_username", sub},
                        {"smtp_password", kContactsPassword}};
  auto added = call(*sandbox, "add_account", {{"request", request}});
  ASSERT_EQ(added.code, 0) << added.value.dump();
  const std::string sub_id = added.value["id"];
  // The provisioning is fetched behind the answer.
  ASSERT_TRUE(eventually([&] { return scalar_of("SELECT COUNT(*) FROM app_configs WHERE lower(email) = lower('" + sub +
                                                "')") == "1"; }, 30s))
      << fake.journal_for("/v1/provisioning/appconfig").size() << "\n" << log_text();
  // The discovery behind the answer finds the collections; a new account's are switched on by its user.
  const std::string calendar_of = "SELECT id FROM calendars WHERE account_id = '" + sub_id + "' AND url LIKE '%/days/'";
  const std::string book_of = "SELECT id FROM address_books WHERE account_id = '" + sub_id + "' AND url LIKE '%/people/'";
  ASSERT_TRUE(eventually([&] { return scalar_of(calendar_of) != "<none>" && scalar_of(book_of) != "<none>"; }, 60s))
      << log_text();
  EXPECT_EQ(scalar_of("SELECT name FROM calendars WHERE id = (" + calendar_of + ")"), "Sub Days");
  EXPECT_EQ(scalar_of("SELECT name FROM address_books WHERE id = (" + book_of + ")"), "Sub People");
  auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", scalar_of(calendar_of)}, {"sync", true}});
  ASSERT_EQ(on.code, 0) << on.value.dump();
  on = call(*sandbox, "set_address_book_sync_cmd", {{"bookId", scalar_of(book_of)}, {"enabled", true}});
  ASSERT_EQ(on.code, 0) << on.value.dump();
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_calendars", {{"accountId", sub_id}});
    return scalar_of("SELECT COUNT(*) FROM events WHERE calendar_id = (" + calendar_of +
                     ") AND summary = 'Sub meeting'") == "1";
  }, 60s, 500ms)) << log_text();
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", sub_id}});
    return scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = (" + book_of +
                     ") AND uid = 'sub-card-1' AND deleted = 0") == "1";
  }, 60s, 500ms)) << log_text();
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
  // The restarted program's sync round may still be sending the rest, so the stamps are counted before the
  // server's resources are listed: a contact is stamped only after its PUT was answered.
  const int stamped = std::stoi(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE etag IS NOT NULL"));
  const auto names = resources_in("work");
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const auto& name : distinct) {
    const std::string uid = name.substr(0, name.size() - 4);
    EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE uid = '" + uid + "'"), "1") << name;
  }
  EXPECT_LE(static_cast<std::size_t>(stamped), distinct.size());
  EXPECT_EQ(scalar_of("SELECT COUNT(DISTINCT uid) FROM raw_contacts"), std::to_string(stored));
}

// A hundred contacts created one after another while the program sends each to the server; it is killed midway
// through the commands. Every contact whose create was answered is still stored after the restart, and once the
// next passes have sent the rest, the server holds exactly one card for each stored contact and nothing else.
TEST_F(ContactsSignIn, AHundredCreatesKilledMidwayEndWithEachCardOnceOnTheServerAndInTheStore) {
  sign_in();
  ASSERT_TRUE(eventually([&] { return !book_id_named("Work").empty(); }, 20s)) << log_text();
  const std::string book_id = book_id_named("Work");
  std::vector<std::string> answered;
  std::mutex answered_lock;
  std::thread creating([&] {
    for (int i = 0; i < 100; ++i) {
      const Json request = {{"address_book_id", book_id},
                            {"display_name", "Created " + std::to_string(i)},
                            {"fields", Json::array({{{"type", "email"}, {"label", "work"},
                                                     {"address", "created" + std::to_string(i) + "@x.test"}}})}};
      auto made = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
      if (made.code != 0) break;
      std::lock_guard lock(answered_lock);
      answered.push_back(made.value.get<std::string>());
    }
  });
  // Midway through the commands, while the first answered creates are still being sent.
  const bool midway = eventually([&] {
    std::lock_guard lock(answered_lock);
    return answered.size() >= 40;
  }, 60s, 1ms);
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  creating.join();
  ASSERT_TRUE(midway) << log_text();
  ASSERT_LT(answered.size(), 100u) << "killed before the last create";

  restart_as_after_a_while();
  ASSERT_TRUE(eventually([&] { return books().is_array() && !books().empty(); }, 20s));
  for (const auto& id : answered) {
    EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0 AND id = '" + id + "'"), "1") << id;
  }
  ASSERT_NE(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE etag IS NULL"), "0") << "killed with creates unsent";
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    return scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1 OR etag IS NULL") == "0";
  }, 60s, 200ms)) << scalar_of("SELECT group_concat(id || ':' || dirty || ':' || IFNULL(push_status, '-'), ' ') "
                               "FROM raw_contacts WHERE dirty = 1 OR etag IS NULL") << log_text();
  const auto names = resources_in("work");
  const std::set<std::string> on_server(names.begin(), names.end());
  EXPECT_EQ(on_server.size(), names.size()) << "a card twice on the server";
  std::set<std::string> stored;
  {
    auto conn = open_app_db(*sandbox, 5000ms);
    auto stmt = conn.prepare("SELECT uid FROM raw_contacts WHERE deleted = 0");
    ASSERT_TRUE(stmt);
    while (true) {
      auto row = stmt->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      ASSERT_TRUE(stored.insert(stmt->column_text(0) + ".vcf").second) << "a uid twice in the store";
    }
  }
  EXPECT_EQ(on_server, stored);
  EXPECT_GE(stored.size(), answered.size());
}

// The CardDAV pass of sync_contacts_cmd against Radicale, curl being the other client: the book pulled, another
// client's edit, deletion and addition arriving, a local edit made while the server was away re-pushed with
// If-Match on the ETag it was made on, and one whose card changed meanwhile answered 412: the server copy wins and
// the windows hear of it.
TEST_F(ContactsSignIn, TheCardDavPassPullsOtherClientsChangesAndRePushesUnsentEdits) {
  auto card = [](const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
           ";;;;\r\nEMAIL:" + uid + "@example.org\r\nEND:VCARD\r\n";
  };
  auto put = [&](const std::string& uid, const std::string& name) {
    const std::string file = (dir.path() / (uid + ".vcf")).string();
    std::ofstream(file, std::ios::binary) << card(uid, name);
    return curl("-X PUT -H 'Content-Type: text/vcard' --data-binary @'" + file + "' " + book_url("work") + uid + ".vcf");
  };
  ASSERT_EQ(put("a1", "Alpha"), "201");
  ASSERT_EQ(put("b1", "Bravo"), "201");
  // Reached through a relay, so that the server can be away while the user edits.
  auto relay = std::make_unique<contacts::testing::DavCutRelay>(
      static_cast<std::uint16_t>(std::stoi(dav.at("DAV_PORT"))), std::chrono::milliseconds(0));
  sign_in(relay->port());
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  auto sync = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  auto first = sync();
  ASSERT_EQ(first.code, 0) << first.value.dump() << log_text();
  EXPECT_EQ(first.value.value("contacts_synced", -1), 2) << first.value.dump();
  EXPECT_EQ(scalar_of("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM raw_contacts ORDER BY 1)"),
            "Alpha,Bravo");

  // The server may answer a replaced or deleted card with any 2xx (Radicale: 201 and 200).
  auto done = [](const std::string& code) { return code.size() == 3 && code[0] == '2'; };
  ASSERT_PRED1(done, put("a1", "Alpha Two"));
  ASSERT_PRED1(done, curl("-X DELETE " + book_url("work") + "b1.vcf"));
  ASSERT_EQ(put("c1", "Charlie"), "201");
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(scalar_of("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM raw_contacts ORDER BY 1)"),
            "Alpha Two,Charlie");
  const std::string before = scalar_of("SELECT group_concat(id || updated_at, ';') FROM raw_contacts");
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(scalar_of("SELECT group_concat(id || updated_at, ';') FROM raw_contacts"), before);

  // Two edits made while the server is away, each on the ETag its row holds: c1's card stays as it is there, a1's
  // is changed by the other client meanwhile.
  relay->set_away(true);
  for (const std::string uid : {"a1", "c1"}) {
    const std::string id = scalar_of("SELECT id FROM raw_contacts WHERE uid = '" + uid + "'");
    auto edited = call(*sandbox, "update_contact_cmd",
                       {{"accountId", account_id}, {"contactId", id}, {"request", {{"display_name", "Local " + uid}}}});
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
  }
  ASSERT_TRUE(eventually([&] {
    return scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1 AND push_status = 'failed_transient'") == "2";
  }, 30s)) << log_text();
  relay->set_away(false);
  ASSERT_PRED1(done, put("a1", "Alpha Three"));
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string out = (dir.path() / "c1.get").string();
  ASSERT_EQ(curl(book_url("work") + "c1.vcf", out), "200");
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_NE(got.str().find("FN:Local c1"), std::string::npos) << got.str();
  EXPECT_EQ(scalar_of("SELECT display_name FROM raw_contacts WHERE uid = 'a1'"), "Alpha Three");
  bool conflict = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events)) {
      if (e.value("event", "") != "db:contact_sync_failed") continue;
      conflict |= e["payload"].value("status", 0) == 412;
    }
    return conflict;
  }, 20s)) << log_text();
}



// How many lines of the card are `property` lines (its name, then ";" or ":").
std::size_t lines_of(const std::string& card, const std::string& property) {
  std::size_t n = 0;
  for (const char* after : {":", ";"}) {
    const std::string wanted = "\n" + property + after;
    for (auto at = card.find(wanted); at != std::string::npos; at = card.find(wanted, at + 1)) ++n;
  }
  return n;
}

// A contact made without a name gets one later: the server holds one N, the name, and no failure is reported.
TEST_F(ContactsSignIn, ACardMadeWithoutANameIsGivenOne) {
  sign_in();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string id = create_in_work("Sora Kim", "sora@x.test");
  ASSERT_FALSE(id.empty());
  const std::string uid = scalar_of("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  ASSERT_TRUE(eventually([&] { return !server_card_in("work", uid).empty(); }, 20s)) << log_text();
  EXPECT_EQ(lines_of(server_card_in("work", uid), "N"), 1u) << server_card_in("work", uid);

  const Json fields = Json::array({{{"type", "name"}, {"first_name", "Sora"}, {"last_name", "Kim"}},
                                   {{"type", "email"}, {"label", "work"}, {"address", "sora@x.test"}}});
  auto named = call(*sandbox, "update_contact_cmd",
                    {{"accountId", account_id}, {"contactId", id}, {"request", {{"fields", fields}}}});
  ASSERT_EQ(named.code, 0) << named.value.dump();
  ASSERT_TRUE(eventually([&] { return server_card_in("work", uid).find("\nN:Kim;Sora;") != std::string::npos; }, 20s))
      << server_card_in("work", uid) << log_text();
  EXPECT_EQ(lines_of(server_card_in("work", uid), "N"), 1u) << server_card_in("work", uid);

  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  auto shown = call(*sandbox, "get_contact_cmd", {{"contactId", id}});
  ASSERT_EQ(shown.code, 0) << shown.value.dump();
  EXPECT_EQ(shown.value["name"].value("first_name", ""), "Sora") << shown.value.dump();
  EXPECT_EQ(shown.value["name"].value("last_name", ""), "Kim") << shown.value.dump();
  EXPECT_EQ(scalar_of("SELECT dirty FROM raw_contacts WHERE id = '" + id + "'"), "0");
  for (const auto& e : event_lines(*events))
    EXPECT_NE(e.value("event", ""), "db:contact_sync_failed") << e.dump();
}

// A contact made with no name at all is named by a display name alone, then by a name: the server holds one FN, the
// name given, and one N, also after a later edit of something else.
TEST_F(ContactsSignIn, ACardMadeWithNoNameHasOneFnOnceNamed) {
  sign_in();
  const std::string id = create_in_work("", "nora@x.test");
  ASSERT_FALSE(id.empty());
  const std::string uid = scalar_of("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  ASSERT_TRUE(eventually([&] { return !server_card_in("work", uid).empty(); }, 20s)) << log_text();

  const auto update = [&](const Json& request) {
    auto answer = call(*sandbox, "update_contact_cmd", {{"accountId", account_id}, {"contactId", id}, {"request", request}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
  };
  const auto server_has = [&](const std::string& line) {
    return eventually([&] { return server_card_in("work", uid).find(line) != std::string::npos; }, 20s);
  };
  update({{"display_name", "Nora Nameless"}});
  ASSERT_TRUE(server_has("\nFN:Nora Nameless\r\n")) << server_card_in("work", uid) << log_text();
  EXPECT_EQ(lines_of(server_card_in("work", uid), "FN"), 1u) << server_card_in("work", uid);

  const Json email = {{"type", "email"}, {"label", "work"}, {"address", "nora@x.test"}};
  update({{"fields", Json::array({{{"type", "name"}, {"first_name", "Nora"}, {"last_name", "Nameless"}}, email})}});
  ASSERT_TRUE(server_has("\nN:Nameless;Nora;")) << server_card_in("work", uid) << log_text();
  update({{"fields", Json::array({{{"type", "name"}, {"first_name", "Nora"}, {"last_name", "Nameless"}}, email,
                                  {{"type", "phone"}, {"label", "mobile"}, {"number", "+82 10 1234 5678"}}})}});
  ASSERT_TRUE(server_has("+82 10 1234 5678")) << server_card_in("work", uid) << log_text();
  const std::string card = server_card_in("work", uid);
  EXPECT_EQ(lines_of(card, "FN"), 1u) << card;
  EXPECT_EQ(lines_of(card, "N"), 1u) << card;
  EXPECT_NE(card.find("\nFN:Nora Nameless\r\n"), std::string::npos) << card;
}

// Cards another client wrote in vCard 4.0 and 3.0 reach the window with their numbers and dates in one form, and an
// edit of another field sends each back with those values as its own version writes them.
TEST_F(ContactsSignIn, NumbersAndDatesOfEitherVersionAreShownAlikeAndWrittenBackInTheirOwnForm) {
  const std::map<std::string, std::string> cards = {
      {"ada-four", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ada-four\r\nFN:Ada Four\r\nN:Four;Ada;;;\r\n"
                   "TEL;VALUE=uri;TYPE=cell:tel:+1-202-555-0104\r\nBDAY:19061209\r\nANNIVERSARY:19300617\r\n"
                   "END:VCARD\r\n"},
      {"ada-three", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada-three\r\nFN:Ada Three\r\nN:Three;Ada;;;\r\n"
                    "TEL;TYPE=CELL:+1-202-555-0104\r\nBDAY:1815-12-10\r\nitem1.X-ABDATE:1930-06-17\r\n"
                    "item1.X-ABLabel:_$!<Anniversary>!$_\r\nEND:VCARD\r\n"},
  };
  for (const auto& [uid, text] : cards) {
    const std::string file = (dir.path() / (uid + ".vcf")).string();
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(curl("-X PUT -H 'Content-Type: text/vcard' --data-binary @'" + file + "' " + book_url("work") + uid +
                   ".vcf"),
              "201");
  }
  sign_in();
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    return scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE uid LIKE 'ada-%'") == "2";
  }, 30s)) << log_text();

  const std::map<std::string, std::string> birthdays = {{"ada-four", "1906-12-09"}, {"ada-three", "1815-12-10"}};
  for (const auto& [uid, text] : cards) {
    SCOPED_TRACE(uid);
    const std::string id = scalar_of("SELECT id FROM raw_contacts WHERE uid = '" + uid + "'");
    auto shown = call(*sandbox, "get_contact_cmd", {{"contactId", id}});
    ASSERT_EQ(shown.code, 0) << shown.value.dump();
    const Json& c = shown.value;
    ASSERT_EQ(c["phones"].size(), 1u) << c.dump();
    EXPECT_EQ(c["phones"][0].value("number", ""), "+1-202-555-0104");
    std::map<std::string, std::string> dates;
    for (const auto& d : c["event_dates"]) dates[d.value("label", "")] = d.value("date", "");
    EXPECT_EQ(dates, (std::map<std::string, std::string>{{"Birthday", birthdays.at(uid)}, {"Anniversary", "1930-06-17"}}))
        << c.dump();

    // The window sends back what it showed, with a note added.
    Json fields = Json::array();
    fields.push_back({{"type", "name"}, {"first_name", c["name"]["first_name"]}, {"last_name", c["name"]["last_name"]}});
    for (const auto& p : c["phones"])
      fields.push_back({{"type", "phone"}, {"label", p["label"]}, {"label_name", p["label_name"]}, {"number", p["number"]}});
    for (const auto& d : c["event_dates"])
      fields.push_back({{"type", "event_date"}, {"label", d["label"]}, {"label_name", d["label_name"]}, {"date", d["date"]}});
    fields.push_back({{"type", "note"}, {"content", "edited here"}});
    auto edited = call(*sandbox, "update_contact_cmd",
                       {{"accountId", account_id}, {"contactId", id}, {"request", {{"fields", fields}}}});
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    std::string card;
    ASSERT_TRUE(eventually([&] { return (card = server_card_in("work", uid)).find("edited here") != std::string::npos; }, 20s))
        << card << log_text();
    for (const char* property : {"TEL", "BDAY", "N", "FN"}) EXPECT_EQ(lines_of(card, property), 1u) << property << card;
  }
  const std::string four = server_card_in("work", "ada-four");
  EXPECT_NE(four.find("VERSION:4.0"), std::string::npos) << four;
  EXPECT_NE(four.find(":tel:+1-202-555-0104"), std::string::npos) << four;
  EXPECT_NE(four.find("\nBDAY:19061209"), std::string::npos) << four;
  EXPECT_NE(four.find("\nANNIVERSARY:19300617"), std::string::npos) << four;
  const std::string three = server_card_in("work", "ada-three");
  EXPECT_NE(three.find("VERSION:3.0"), std::string::npos) << three;
  EXPECT_NE(three.find(":+1-202-555-0104"), std::string::npos) << three;
  EXPECT_EQ(three.find("tel:"), std::string::npos) << three;
  EXPECT_NE(three.find("\nBDAY:1815-12-10"), std::string::npos) << three;
  EXPECT_NE(three.find(".X-ABDATE:1930-06-17"), std::string::npos) << three;
  EXPECT_EQ(lines_of(three, "ANNIVERSARY"), 0u) << three;
}

// The program reaches Radicale through a relay that can hold the server's answers back or cut every connection,
// so an edit's PUT can be caught after the server stored it and before the program heard.
class ContactsSignInRelayed : public ContactsSignIn {
 protected:
  void SetUp() override {
    ContactsSignIn::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay = std::make_unique<contacts::testing::DavCutRelay>(static_cast<std::uint16_t>(std::stoi(dav.at("DAV_PORT"))),
                                                            std::chrono::milliseconds(0));
    sign_in(relay->port());
    contact_id = create_in_work("Sora Kim", "sora@x.test");
    ASSERT_FALSE(contact_id.empty());
    ASSERT_TRUE(eventually([&] { return scalar_of("SELECT etag IS NOT NULL FROM raw_contacts WHERE id = '" + contact_id + "'") == "1"; },
                           20s))
        << log_text();
    uid = scalar_of("SELECT uid FROM raw_contacts WHERE id = '" + contact_id + "'");
    // The sign-in's own passes done, so no pass of theirs waits on a held answer while a test's edit is sent.
    auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
  }
  Json rename(const std::string& name) {
    return call(*sandbox, "update_contact_cmd",
                {{"accountId", account_id}, {"contactId", contact_id}, {"request", {{"display_name", name}}}})
        .value;
  }
  // The card as the server holds it, read past the relay.
  std::string server_card() { return server_card_in("work", uid); }
  std::string row(const std::string& columns) {
    return scalar_of("SELECT " + columns + " FROM raw_contacts WHERE id = '" + contact_id + "'");
  }

  // The payload of the first "db:contact_sync_failed" the windows heard, or null after `limit`.
  Json first_failure(const Process& events, std::chrono::seconds limit) {
    Json failure;
    (void)eventually([&] {
      for (const auto& e : event_lines(events)) {
        if (e.value("event", "") == "db:contact_sync_failed") {
          failure = e["payload"];
          return true;
        }
      }
      return false;
    }, limit);
    return failure;
  }

  std::unique_ptr<contacts::testing::DavCutRelay> relay;
  std::string contact_id, uid;
};

// Killed after the server stored the edit and before its answer was heard: the restarted program still holds
// the edit, marked unsent, and its next pass leaves the card and the row agreeing on it, with one card there.
TEST_F(ContactsSignInRelayed, AnEditKilledBeforeItsPutsAnswerIsKeptAndTheServerEndsWithItOnce) {
  relay->hold_answers(true);
  rename("Sora Edited");
  ASSERT_TRUE(eventually([&] { return server_card().find("FN:Sora Edited") != std::string::npos; }, 20s))
      << server_card() << log_text();
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  relay->hold_answers(false);
  EXPECT_EQ(row("display_name || '|' || dirty"), "Sora Edited|1") << "the edit is there, and not yet known sent";
  restart_as_after_a_while();
  ASSERT_TRUE(eventually([&] { return books().is_array() && !books().empty(); }, 20s));
  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
  ASSERT_TRUE(eventually([&] { return row("dirty") == "0"; }, 20s)) << row("dirty || push_status") << log_text();
  EXPECT_EQ(row("display_name"), "Sora Edited");
  EXPECT_NE(server_card().find("FN:Sora Edited"), std::string::npos) << server_card();
  EXPECT_EQ(resources_in("work"), std::vector<std::string>{uid + ".vcf"});
}

// Killed after the server stored a new contact's card and before its answer was heard: the restarted program still
// holds the contact, and its next pass finds the card already there (If-None-Match refused) and takes it, so the
// book ends with one card for it and one row, agreeing.
TEST_F(ContactsSignInRelayed, ACreateKilledBeforeItsPutsAnswerEndsOnceOnTheServerAndInTheStore) {
  relay->hold_answers(true);
  const Json request = {{"address_book_id", book_id_named("Work")}, {"display_name", "Mina Park"}, {"fields", Json::array()}};
  auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string mina = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return resources_in("work").size() == 2; }, 20s)) << log_text();
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  relay->hold_answers(false);
  const std::string mina_uid = scalar_of("SELECT uid FROM raw_contacts WHERE id = '" + mina + "'");
  ASSERT_FALSE(mina_uid.empty()) << "the create was stored before its push";
  EXPECT_EQ(scalar_of("SELECT dirty || IFNULL(etag, '-') FROM raw_contacts WHERE id = '" + mina + "'"), "1-");
  restart_as_after_a_while();
  ASSERT_TRUE(eventually([&] { return books().is_array() && !books().empty(); }, 20s));
  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    return scalar_of("SELECT dirty || (etag IS NOT NULL) FROM raw_contacts WHERE id = '" + mina + "'") == "01";
  }, 30s)) << scalar_of("SELECT dirty || '|' || IFNULL(etag, '-') || '|' || IFNULL(push_status, '-') FROM raw_contacts "
                        "WHERE id = '" + mina + "'") << log_text();
  auto names = resources_in("work");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{uid + ".vcf", mina_uid + ".vcf"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0"), "2");
  EXPECT_EQ(scalar_of("SELECT display_name FROM raw_contacts WHERE id = '" + mina + "'"), "Mina Park");
}

// The server goes away while an edit's PUT waits for its answer: the push is reported failed with no status,
// marked for a later attempt, and the edit stays in the row.
TEST_F(ContactsSignInRelayed, TheServerStoppedDuringAnEditsPutLeavesTheEditForALaterAttempt) {
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  relay->hold_answers(true);
  rename("Sora Offline");
  // The push marks its row under way just before it sends.
  ASSERT_TRUE(eventually([&] { return row("push_status") == "pending"; }, 20s)) << row("push_status") << log_text();
  relay->stop();
  const Json failure = first_failure(*events, 30s);
  ASSERT_TRUE(failure.is_object()) << log_text();
  EXPECT_EQ(failure.value("op", ""), "update") << failure.dump();
  EXPECT_EQ(failure.value("status", -1), 0) << failure.dump();
  EXPECT_EQ(row("display_name || '|' || dirty || '|' || push_status"), "Sora Offline|1|failed_transient");
}

// The server is away while one contact is edited and another deleted: both pushes fail and wait. Once the server
// is back, the next sync sends them: the edit under If-Match on the ETag it was made on, the deletion; the server
// ends with the edit and without the deleted card.
TEST_F(ContactsSignInRelayed, EditsAndDeletionsMadeWhileTheServerIsAwayAreSentOnceItIsBack) {
  const Json request = {{"address_book_id", book_id_named("Work")},
                        {"display_name", "Mina Park"},
                        {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "mina@x.test"}}})}};
  auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string mina = created.value.get<std::string>();
  auto of_mina = [&](const std::string& columns) {
    return scalar_of("SELECT " + columns + " FROM raw_contacts WHERE id = '" + mina + "'");
  };
  ASSERT_TRUE(eventually([&] { return of_mina("etag IS NOT NULL") == "1"; }, 20s)) << log_text();
  const std::string mina_uid = of_mina("uid");

  relay->set_away(true);
  rename("Sora Away");
  auto deleted = call(*sandbox, "delete_contact_cmd", {{"accountId", account_id}, {"contactId", mina}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] {
    return row("dirty || '|' || push_status") == "1|failed_transient" &&
           of_mina("deleted || '|' || dirty || '|' || push_status") == "1|1|failed_transient";
  }, 30s)) << row("push_status") << " " << of_mina("push_status") << log_text();
  EXPECT_NE(server_card().find("FN:Sora Kim"), std::string::npos) << "the server never heard of the edit";

  relay->set_away(false);
  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
  EXPECT_NE(server_card().find("FN:Sora Away"), std::string::npos) << server_card();
  EXPECT_EQ(curl(book_url("work") + mina_uid + ".vcf"), "404");
  EXPECT_EQ(row("display_name || '|' || push_status || '|' || (etag IS NOT NULL)"), "Sora Away|ok|1");
  EXPECT_EQ(of_mina("COUNT(*)"), "0");
}

// The program's CardDAV server is the fake backend's DAV side, whose answers a test scripts, holding one card the
// server's own data put in the "Work" book.
class ContactsSignInOnScriptedDav : public ContactsSignIn {
 protected:
  void SetUp() override {
    ContactsSignIn::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake.control("POST", "/__fake/dav/cards/seed",
                 {{"books", {{{"name", "work"}, {"displayname", "Work"}, {"cards", {{{"name", "sora.vcf"}, {"data", kSora}}}}}}}});
    const std::string origin = fake.origin();
    sign_in(std::stoi(origin.substr(origin.rfind(':') + 1)));
    ASSERT_TRUE(eventually([&] { return !book_id_named("Work").empty(); }, 20s)) << log_text();
    auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
    ASSERT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'sora'"), "1") << synced.value.dump();
    contact_id = scalar_of("SELECT id FROM raw_contacts WHERE uid = 'sora'");
  }
  std::string server_card() { return server_copy().value("data", ""); }
  // The server's entry of the card ({"data", "etag"}), null once it holds none.
  Json server_copy() {
    const Json book = fake.control("GET", "/__fake/dav/cards/state")["books"]["work"];
    return book.is_object() && book.contains("sora.vcf") ? book["sora.vcf"] : Json{};
  }
  // Another client's edit of the card; `unreadable`: a copy under the card's UID that holds no card, written as the
  // server's own data under a new ETag.
  bool other_client_edits(bool unreadable) {
    if (!unreadable) return fake.control("POST", "/__fake/dav/other", {{"uid", "sora"}, {"marker", "o1"}}).value("found", false);
    const std::string broken = "BEGIN:VCALENDAR\r\nUID:sora\r\nX-FAULT-OTHER:o1\r\nEND:VCALENDAR\r\n";
    fake.control("POST", "/__fake/dav/cards/seed",
                 {{"books", {{{"name", "work"}, {"displayname", "Work"}, {"cards", {{{"name", "sora.vcf"}, {"data", broken}}}}}}}});
    return server_card() == broken;
  }
  void rename(const std::string& name) {
    auto renamed = call(*sandbox, "update_contact_cmd", {{"accountId", account_id}, {"contactId", contact_id},
                                                         {"request", {{"display_name", name}}}});
    ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  }
  void delete_it() {
    auto deleted = call(*sandbox, "delete_contact_cmd", {{"accountId", account_id}, {"contactId", contact_id}});
    ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  }
  // The statuses of the card's failure events of `op` so far.
  std::vector<int> failures_told(Process& events, const std::string& op) {
    std::vector<int> out;
    for (const auto& e : event_lines(events))
      if (e.value("event", "") == "db:contact_sync_failed" && e["payload"].value("op", "") == op &&
          e["payload"].value("contact_id", "") == contact_id)
        out.push_back(e["payload"].value("status", -1));
    return out;
  }
  int requests_to_card(const std::string& method) {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == method && r.path == "/dav/cards/user/work/sora.vcf";
    return n;
  }
  std::string row(const std::string& columns) {
    return scalar_of("SELECT " + columns + " FROM raw_contacts WHERE id = '" + contact_id + "'");
  }

  static constexpr const char* kSora = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:sora\r\nFN:Sora Kim\r\nN:Kim;Sora;;;\r\n"
                                       "EMAIL:sora@x.test\r\nEND:VCARD\r\n";
  std::string contact_id;
};

// The server refuses the write (403): the failure is reported, the edit stays, and the contact's own card is left
// as it was.
TEST_F(ContactsSignInOnScriptedDav, ARefusedPutIsReportedAndLeavesTheCardAndTheEdit) {
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/work/sora.vcf"},
              {FakeAnswer{.status = 403, .body = "no"}});
  auto renamed = call(*sandbox, "update_contact_cmd", {{"accountId", account_id}, {"contactId", contact_id},
                                                       {"request", {{"display_name", "Sora Refused"}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  Json failure;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:contact_sync_failed") {
        failure = e["payload"];
        return true;
      }
    return false;
  }, 30s)) << log_text();
  EXPECT_EQ(failure.value("status", -1), 403) << failure.dump();
  bool refused = false;
  for (const auto& r : fake.journal()) refused |= r.method == "PUT" && r.status == 403;
  EXPECT_TRUE(refused) << "the refusal is the server's answer to the edit's PUT";
  EXPECT_EQ(row("display_name || '|' || dirty || '|' || push_status"), "Sora Refused|1|failed_refused");
  EXPECT_NE(server_card().find("FN:Sora Kim"), std::string::npos) << server_card();
}

// A second edit made while the first one's answer is held: from its save until its own PUT is answered the row
// shows a push on its way (never an edit nobody sends, nor the first push's "ok" over it), and the server ends with
// the second edit, the row clean under the server's ETag.
TEST_F(ContactsSignInOnScriptedDav, AnEditMadeWhileTheLastOnesAnswerIsHeldShowsItsPushOnItsWayUntilItLands) {
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/work/sora.vcf"},
              {FakeAnswer{.delay = 1500ms, .apply = true}});
  rename("Sora One");
  ASSERT_TRUE(eventually([&] { return requests_to_card("PUT") == 1; }, 20s)) << log_text();
  rename("Sora Two");
  std::set<std::string> while_unsent;
  ASSERT_TRUE(eventually([&] {
    const std::string state = row("dirty || '|' || COALESCE(push_status, 'NULL')");
    if (state.starts_with("1|")) while_unsent.insert(state);
    return server_card().find("FN:Sora Two") != std::string::npos && state.starts_with("0|");
  }, 30s, 20ms)) << row("push_status") << "\n" << server_card() << log_text();
  EXPECT_EQ(while_unsent, (std::set<std::string>{"1|pending"}));
  EXPECT_EQ(row("etag"), server_copy().value("etag", "")) << "clean under the server's copy";
  EXPECT_EQ(requests_to_card("PUT"), 2) << "each edit sent once";
}

// The user deletes a card another client has just changed: the DELETE under the version the user saw meets 412,
// the copy read back decides, and the server's copy is never deleted unseen. A readable copy brings the card back
// with it and the user is told; one the program cannot read brings the card back marked out of date on the version
// it had.
class ContactsDeleteAfterAnotherClient : public ContactsSignInOnScriptedDav, public ::testing::WithParamInterface<bool> {};

TEST_P(ContactsDeleteAfterAnotherClient, TheDeletionGivesWayAndTheUserIsTold) {
  const bool unreadable = GetParam();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string base = row("etag");
  ASSERT_TRUE(other_client_edits(unreadable));
  const std::string theirs = server_copy().value("etag", "");
  delete_it();
  ASSERT_TRUE(eventually([&] { return !failures_told(*events, "delete").empty(); }, 30s)) << log_text();
  EXPECT_EQ(failures_told(*events, "delete"), std::vector<int>{412});
  ASSERT_TRUE(eventually([&] { return row("deleted || dirty") == "00"; }, 10s)) << row("deleted || dirty || push_status");
  EXPECT_NE(server_card().find("X-FAULT-OTHER:o1"), std::string::npos) << "the other client's copy stays";
  EXPECT_EQ(requests_to_card("DELETE"), 1) << "not sent again over their copy";
  if (unreadable) {
    EXPECT_EQ(row("etag || '|' || out_of_date"), base + "|1");
  } else {
    EXPECT_EQ(row("etag || '|' || out_of_date"), theirs + "|0");
    EXPECT_NE(row("vcard_data").find("X-FAULT-OTHER:o1"), std::string::npos) << "the card shows the server's copy";
  }
  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(requests_to_card("DELETE"), 1) << "a pass sends nothing either";
  EXPECT_EQ(row("deleted || dirty"), "00");
}

INSTANTIATE_TEST_SUITE_P(Copies, ContactsDeleteAfterAnotherClient, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unreadable" : "Readable"; });

// An edit whose PUT landed but was never answered, then the deletion: the server's copy is that edit, ours, so the
// card is deleted under the ETag it has there.
TEST_F(ContactsSignInOnScriptedDav, ADeletionOverOurOwnUnansweredEditDeletesIt) {
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/work/sora.vcf"},
              {FakeAnswer{.drop = true, .apply = true}, FakeAnswer{.status = 503, .body = "busy", .times = 0}});
  rename("Sora Lost");
  ASSERT_TRUE(eventually([&] { return row("push_status") == "failed_transient"; }, 30s)) << log_text();
  ASSERT_NE(server_card().find("FN:Sora Lost"), std::string::npos) << "the edit landed";
  fake.clear_scripts();
  delete_it();
  ASSERT_TRUE(eventually([&] { return server_copy().is_null() && row("COUNT(*)") == "0"; }, 30s))
      << server_card() << log_text();
  int blind = 0;
  for (const auto& r : fake.journal())
    blind += r.method == "DELETE" && !r.header("If-Match").has_value();
  EXPECT_EQ(blind, 0) << "never deleted without a version";
}

// The read after the DELETE's 412 fails: nothing is decided, the deletion waits and the card stays on the server;
// a pass with the server readable again decides (here another client's copy, so the card comes back).
TEST_F(ContactsSignInOnScriptedDav, AFailedReadAfterTheDeletionsRefusalKeepsItWaiting) {
  ASSERT_TRUE(other_client_edits(false));
  fake.script(FakeMatch{.method = "GET", .path = "/dav/cards/user/work/sora.vcf"},
              {FakeAnswer{.status = 503, .body = "busy", .times = 0}});
  delete_it();
  ASSERT_TRUE(eventually([&] { return row("push_status") == "failed_transient"; }, 30s)) << log_text();
  EXPECT_EQ(row("deleted || dirty"), "11") << "still a deletion to send";
  EXPECT_FALSE(server_copy().is_null()) << "never deleted over a copy it could not read";
  fake.clear_scripts();
  auto synced = call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_TRUE(eventually([&] { return row("deleted || dirty") == "00"; }, 20s)) << row("push_status") << log_text();
  EXPECT_NE(row("vcard_data").find("X-FAULT-OTHER:o1"), std::string::npos);
  EXPECT_FALSE(server_copy().is_null());
}

INSTANTIATE_TEST_SUITE_P(Moments, ContactsSignInKilled, ::testing::Values(KillWhen::storing, KillWhen::sending),
                         [](const auto& info) { return info.param == KillWhen::storing ? "WhileStoring" : "WhileSending"; });

}  // namespace
}  // namespace brimlet::testing
