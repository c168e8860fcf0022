// Another client's undo of the user's edit, or restore of what the user deleted, on Radicale: its ETags are hashes
// of the texts and a collection's version a hash of its members', so the undo brings the server back to the very
// version the program stored before its own write. That write makes the stored version stale: within two passes the
// item is listed with the other client's text, clean under the server's ETag, and an unchanged pass after it lists
// nothing in full (counted in the server's log). For an event, a to-do and a card, with a change token stored and
// without one (the first token is then never asked for). Over the program's socket, signed in through the fake
// backend to the peers' Radicale; curl is the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "account/credential.h"
#include "integration/calendar_sync/undone_items.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/dav_user_sign_in.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
#include "support/radicale_log.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using undone::ItemKind;
using undone::Undo;

constexpr const char* kUndoMachine = "radicale-undo-machine";
constexpr const char* kUndoPassword = "mailpw";  // what the peers' Dovecot takes for any user

struct Case {
  ItemKind kind;
  Undo undo;
  bool tokens;
};

std::string name_of(const Case& c) {
  return undone::kind_name(c.kind) + (c.undo == Undo::edit_put_back ? "EditPutBack" : "DeleteRestored") +
         (c.tokens ? "_WithToken" : "_WithoutToken");
}
void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

class RadicaleUndo : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    auto dav = read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) GTEST_SKIP() << "no DAV peer";
    const int dav_port = std::stoi(dav.at("DAV_PORT"));
    user = std::make_unique<PeersDavUser>(peers, std::move(dav), "radicale-undo", kUndoPassword);
    ASSERT_TRUE(user->make_calendar("work", "Work"));
    ASSERT_TRUE(user->make_book("book", "Book"));
    ASSERT_EQ(put("-H 'If-None-Match: *'"), "201");

    account::credential::testing::reset_key_for_tests(std::string(kUndoMachine));
    SandboxOptions o{.prefix = "brimlet-radicale-undo", .machine = kUndoMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    // With a token, the first one is asked for a second after the passes; without, never while the test runs.
    o.env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = GetParam().tokens ? "1000" : "3600000";
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");

    auto signed_in = sign_in_dav_user(*sandbox, fake, peers, *user, dav_port, kUndoPassword);
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    if (kind() == ItemKind::card) {
      ASSERT_TRUE(eventually([&] {
        (void)pass();
        return !collection_id().empty();
      }, 30s)) << log_text();
    } else {
      ASSERT_TRUE(eventually([&] { return !collection_id().empty(); }, 30s))
          << call(*sandbox, "list_calendars", {{"accountId", account}}).value.dump();
      auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", collection_id()}, {"sync", true}});
      ASSERT_EQ(on.code, 0) << on.value.dump();
    }
    ASSERT_TRUE(eventually([&] {
      (void)pass();
      return !row("id").empty();
    }, 30s)) << log_text();
    if (GetParam().tokens) {
      ASSERT_TRUE(eventually([&] {
        return q(std::string("SELECT COUNT(*) FROM ") + collection_table() + " WHERE id = '" + collection_id() +
                 "' AND dav_sync_token IS NOT NULL") == "1";
      }, 20s)) << "no change token was stored";
    }
  }

  ItemKind kind() const { return GetParam().kind; }
  std::string slug() const { return kind() == ItemKind::card ? "book" : "work"; }
  std::string path() const { return slug() + (kind() == ItemKind::card ? "/sora.vcf" : "/item.ics"); }
  const char* collection_table() const { return kind() == ItemKind::card ? "address_books" : "calendars"; }
  Called pass() const { return undone::pass_of(*sandbox, account, kind()); }

  // The other client's PUT of the item's original text, with the precondition given: the status answered.
  std::string put(const std::string& precondition) const {
    const std::string file = (dir.path() / "original").string();
    std::ofstream(file, std::ios::binary) << undone::original_text(kind());
    const std::string type = kind() == ItemKind::card ? "text/vcard" : "text/calendar";
    return user->curl("-X PUT -H 'Content-Type: " + type + "' " + precondition + " --data-binary @'" + file + "' '" +
                      user->url(path()) + "'");
  }
  // The server's copy of the item, read past the program: {"etag", "data"}, or null while it holds none.
  Json held() const {
    const std::string body = (dir.path() / "held").string(), headers = (dir.path() / "held-headers").string();
    if (user->curl("-D '" + headers + "' '" + user->url(path()) + "'", body) != "200") return nullptr;
    std::ifstream head(headers, std::ios::binary);
    std::string etag;
    for (std::string line; std::getline(head, line);)
      if (line.size() > 5 && (line.rfind("ETag:", 0) == 0 || line.rfind("etag:", 0) == 0)) {
        etag = line.substr(5);
        etag.erase(0, etag.find_first_not_of(' '));
        etag.erase(etag.find_last_not_of("\r ") + 1);
      }
    std::ifstream in(body, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return {{"etag", etag}, {"data", text.str()}};
  }
  // The collection's version (its getetag) as the server names it now.
  std::string server_version() const {
    const std::string body = (dir.path() / "version").string();
    (void)user->curl("-X PROPFIND -H 'Depth: 0' -H 'Content-Type: application/xml' --data-binary '<d:propfind "
                     "xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>' '" + user->url(slug() + "/") + "'",
                     body);
    std::ifstream in(body, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    static const std::regex getetag(R"(getetag>([^<]*)<)");
    std::smatch m;
    const std::string answer = text.str();
    if (!std::regex_search(answer, m, getetag)) return "";
    return std::regex_replace(m[1].str(), std::regex("&quot;"), "\"");
  }
  // The program's calendar or book of the item's collection, "" while it lists none.
  std::string collection_id() const {
    const bool card = kind() == ItemKind::card;
    const Json listed = call(*sandbox, card ? "list_address_books_cmd" : "list_calendars", {{"accountId", account}}).value;
    if (listed.is_array())
      for (const auto& c : listed)
        if (c.is_object() && c.value("url", "").find("/" + slug() + "/") != std::string::npos) return c.value("id", "");
    return "";
  }
  std::string q(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  // One value of the item's row, "" while it has none.
  std::string row(const std::string& what) const {
    const std::string value = q("SELECT " + what + " FROM " + undone::table_of(kind()) + " WHERE uid = '" +
                                undone::uid_of(kind()) + "' AND deleted = 0");
    return value == "<none>" ? "" : value;
  }
  // What the user's list shows of the item: "title etag state", or "" when it is not listed.
  std::string listed() const {
    const std::string id = row("id");
    if (id.empty()) return "";
    return undone::shown_as(kind(), undone::listed_item(*sandbox, account, kind(), id), row("COALESCE(etag, '-')"));
  }
  // The program's requests so far that listed the item's collection: a query or change listing (any REPORT but the
  // multiget of members it reads by themselves; none are out of date here), or a PROPFIND of its members.
  int listings() const {
    const std::string collection = "/" + user->email() + "/" + slug() + "/";
    int n = 0;
    for (const auto& r : radicale_requests(peers.dir + "/dav/radicale.log"))
      n += r.agent.rfind("Brimlet", 0) == 0 && r.path == collection &&
           (r.method == "REPORT" || (r.method == "PROPFIND" && r.depth == "1"));
    return n;
  }
  std::string log_text() const {
    std::ifstream in(sandbox->log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  MailPeers peers;
  std::unique_ptr<PeersDavUser> user;
  FakeZeph fake;
  brimlet::test::TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string account;
};

TEST_P(RadicaleUndo, AnotherClientsUndoOfTheUsersWriteIsListedWithinTwoPasses) {
  const std::string stored_version =
      q(std::string("SELECT ctag FROM ") + collection_table() + " WHERE id = '" + collection_id() + "'");
  ASSERT_FALSE(stored_version.empty());
  const std::string first_etag = held().value("etag", "");
  ASSERT_FALSE(first_etag.empty());

  if (GetParam().undo == Undo::edit_put_back) {
    const auto edited = undone::edit_title(*sandbox, account, kind(), row("id"), "Ours");
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] {
      const Json copy = held();
      return row("dirty") == "0" && copy.value("data", "").find("Ours") != std::string::npos &&
             row("COALESCE(etag, '')") == copy.value("etag", "");
    }, 20s)) << row("dirty || ' ' || COALESCE(push_status, '-')") << " " << held().dump();
    const std::string undone_status = put("-H 'If-Match: " + held().value("etag", "") + "'");
    ASSERT_TRUE(undone_status == "201" || undone_status == "204") << undone_status;
  } else {
    const auto removed = undone::remove_item(*sandbox, account, kind(), row("id"));
    ASSERT_EQ(removed.code, 0) << removed.value.dump();
    ASSERT_TRUE(eventually([&] { return held().is_null() && row("id").empty(); }, 20s)) << held().dump();
    ASSERT_EQ(put("-H 'If-None-Match: *'"), "201");
  }
  // The text as it was brings back its ETag, and the collection's version with it.
  ASSERT_EQ(held().value("etag", ""), first_etag);
  ASSERT_EQ(server_version(), stored_version);

  const std::string expected = "Standup " + first_etag + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) ASSERT_EQ(pass().code, 0) << log_text();
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("COUNT(*)"), "1");

  // Nothing changed since: the next pass lists nothing.
  (void)pass();
  const int before = listings();
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listings(), before) << "an unchanged collection was listed";
  EXPECT_EQ(listed(), expected);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo, ItemKind::card})
    for (const Undo undo : {Undo::edit_put_back, Undo::delete_restored})
      for (const bool tokens : {false, true}) out.push_back({kind, undo, tokens});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RadicaleUndo, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); });

}  // namespace
}  // namespace brimlet::testing
