// Signatures as the settings screen and the compose window meet them, over the IPC socket of a running instance
// signed in against the fake backend: the synchronisation with the server's GraphQL list and the organisation's
// signature, the writes that go to the server first, the default choices, the file import and the faults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

// Runs the signature commands of a started instance and compares what they answer with the rows in
// its database, the events it announces and the list and request journal of the fake backend. The
// fixture brings up the instance and an event listener before the test body; tests that need an
// account then call sign_in, which stores the account id that list() and command() send along.
// Most scenarios first arrange the server's list or script an answer for one GraphQL operation,
// then issue a command, then read the result from several sides. Events reach the test through a
// process of their own, so they are waited for rather than expected at once.
constexpr const char* kSignatureMachine = "signature-ipc-machine";
constexpr const char* kSignaturePassword = "mailpw";
// Already base64: signature_picture_eml puts it into the MIME part as it stands, and the first
// test expects the same characters back in a data: URL, so it has to stay one unbroken string.
constexpr const char* kSignaturePicture = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Takes three bytes at a time into a 24-bit number and writes it as four characters of six bits;
// one or two bytes left over are padded with "=". "Kim" gives "S2lt", "Ki" gives "S2k=", "K" gives
// "Sw==", and an empty text gives an empty string.
std::string signature_base64_of(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because size() is unsigned and the
  // subtraction would wrap around for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts to unsigned char matter for non-ASCII text: where char is signed, a byte such as
    // 0xE9 would be widened as a negative number and spoil the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(v >> s) & 63];
  }
  // One byte is left: its eight bits fill one character and two bits of the next. When the length
  // divides by three, i equals size() here and neither branch runs.
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += std::string{table[(v >> 18) & 63], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += std::string{table[(v >> 18) & 63], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

// gtest builds a new object for each test, so backend, sandbox, account and event log are not
// shared and a test may stop the backend or expire a token without touching the others.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    // Skipping returns from SetUp and keeps the test body from running, so the empty result is not
    // dereferenced on the next line.
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    // The test process takes the same machine value for its credential key as the sandbox gets
    // below; the two have to be changed together.
    account::credential::testing::reset_key_for_tests(std::string(kSignatureMachine));
    SandboxOptions o{.prefix = "brimlet-signature", .machine = kSignatureMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    // This assigns the whole environment, so it comes before the single entries that follow; in
    // the other order they would be lost.
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_DIALOG_POLICY"] = "first";
    // Just the path is settled here, since the environment has to be complete before the instance
    // starts. The import test writes the file anew before each pick to choose what the dialog
    // answers.
    panel_list = files.path() / "panel-paths.txt";
    o.env["BRIMLET_PANEL_PATHS"] = panel_list.string();
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    // The listener has to be subscribed before the body issues a command, or early events would be
    // missed and the counts would be off. A fatal failure in SetUp also keeps the body from
    // running.
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  // Signs in `email` as the main account, its organisation's signature given; waits for the sign-in's own
  // synchronisation of the signatures (the follow-up) to have run.
  void sign_in(const std::string& org_signature) {
    Json entry = {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", peers.imaps_port},
                  {"UserSignature", org_signature}};
    // Set before the login, because the organisation's signature is taken over in the
    // synchronisation that follows the sign-in.
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kSignaturePassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    // Stored before the wait below, as list() sends this id with each poll.
    account_id = answer.value["account_id"];

    // The synchronisation stores the server's rows one by one and the organisation's row (there even when the
    // organisation sets no signature) last, so a listing may come between them: it is done once that row is there.
    ASSERT_TRUE(eventually([&] {
      const auto rows = list();
      // An answer that is not an array counts as "not yet" and is asked for again, so an early
      // error does not end the wait.
      if (!rows.is_array()) return false;
      return std::any_of(rows.begin(), rows.end(), [](const Json& row) { return row.value("source", "") == "appconfig"; });
    }, 15s)) << "the sign-in did not synchronise signatures: " << list().dump();
  }

  // Replaces the server's whole list for this mailbox. The instance's rows do not change until a
  // synchronisation runs, so a signature left out here is one deleted on the server.
  void server_list(const Json& signatures) {
    fake.control("POST", "/__fake/signatures", {{"subject", email}, {"signatures", signatures}});
  }
  // Asks the backend directly, past the instance, so a test can tell what the server holds from
  // what the instance reports. A newly created signature stands last.
  Json server_state() const {
    return fake.control("GET", "/__fake/signatures?subject=" + email, Json::object())["signatures"];
  }

  Json list() { return call(*sandbox, "list_signatures_cmd", {{"accountId", account_id}}).value; }
  // args is a copy, so adding the account does not touch the caller's object. Commands without
  // arguments of their own get Json::object().
  Called command(const std::string& name, Json args) {
    args["accountId"] = account_id;
    return call(*sandbox, name, args);
  }
  // Counts the requests for one operation since the journal was last cleared, so clear_journal()
  // before the step under test decides what is counted.
  std::size_t graphql(const std::string& operation) const {
    std::size_t n = 0;
    for (const auto& r : fake.journal_for("/graphql")) n += r.operation == operation;
    return n;
  }
  // Sums the five operations that deal with signatures. A token renewal is not among them, so zero
  // means no signature was asked for or written, not that the backend was left alone.
  std::size_t signature_requests() const {
    std::size_t n = 0;
    for (const char* op : {"allUserSignatures", "createSignature", "updateSignature", "deleteSignature",
                           "defaultSignature"}) {
      n += graphql(op);
    }
    return n;
  }
  // Opens a connection of its own beside the running instance for each query. Results are compared
  // as text, so a set flag reads "1".
  std::string scalar_of(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  // Changes the database behind the instance's back: no command runs, so nothing is sent to the
  // server and a test can set up states directly.
  void exec_sql(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(sql));
  }
  // Reads the whole event log again on each call, so the result grows during a test. Callers note
  // the size before a step and compare it afterwards.
  std::vector<Json> heard(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& line : event_lines(*events)) {
      if (line.value("event", "") == name) out.push_back(line.value("payload", Json()));
    }
    return out;
  }
  // The names of the events heard from the `skip`-th line on.
  std::vector<std::string> names_after(std::size_t skip) const {
    std::vector<std::string> out;
    const auto lines = event_lines(*events);
    // A line without an event name is kept as an empty string, so positions in the result still
    // match the lines of the log, less skip.
    for (std::size_t i = skip; i < lines.size(); ++i) out.push_back(lines[i].value("event", ""));
    return out;
  }

  MailPeers peers;
  FakeZeph fake;
  // Members are destroyed in reverse order: the listener and the instance go first, then the
  // sandbox they run in, then the fake backend whose addresses they were given.
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  test::TempDir files;
  std::filesystem::path panel_list;
  // Stays empty until the token expiry test copies the token into it from a journaled request.
  std::string access;
  // Fixed from the start, so server_list can be called before sign_in; both name the same mailbox
  // to the backend.
  std::string email = "sig-main@corp.test";
  std::string account_id;
};

// Builds a two-part message: the HTML and the picture it refers to. The cid: address in the HTML
// must equal the cid argument, or the reference finds no part, and neither may contain the
// boundary line "--b1".
std::string signature_picture_eml(const std::string& html_with_cid, const std::string& cid) {
  return "Content-Type: multipart/related; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html_with_cid + "\r\n--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" +
         cid + ">\r\n\r\n" + kSignaturePicture + "\r\n--b1--\r\n";
}

std::string signature_base64_eml(const std::string& html) {
  return "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + signature_base64_of(html) +
         "\r\n";
}

TEST_F(Signatures, SynchronisationFollowsTheServerAndTheOrganisationAndSeedsOnce) {
  // The two rows arrive in different wrappings, a multipart message with an inline picture and a
  // base64 body, so both ways of getting back to the HTML are exercised.
  server_list(Json::array({{{"id", "a"}, {"title", "A"}, {"content", signature_picture_eml("<p>A <img src=\"cid:p1\"></p>", "p1")}},
                           {{"id", "b"}, {"title", "B"}, {"default", true},
                            {"content", signature_base64_eml("<p onclick=\"x()\">B</p><script>bad()</script>")}}}));
  sign_in("<table><tr><td><font color=red onmouseover=x>Org</font></td></tr></table><script>s()</script>");

  auto rows = list();
  // Three rows: the organisation's and the server's two. The organisation's comes first, then the
  // one marked default, then the rest, which is why b stands before a although the server lists a
  // first.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["signature_id"], "default");
  EXPECT_EQ(rows[0]["source"], "appconfig");
  EXPECT_EQ(rows[0]["is_editable"], false);
  EXPECT_EQ(rows[0]["title"], "기본 서명");
  // The expected text shows that the HTML is parsed and written out again: tbody is added and the
  // color value gains quotes, while the handler and the script are gone.
  EXPECT_EQ(rows[0]["html_content"],
            "<table><tbody><tr><td><font color=\"red\">Org</font></td></tr></tbody></table>");
  EXPECT_EQ(rows[1]["signature_id"], "b");
  EXPECT_EQ(rows[1]["is_default"], true);
  EXPECT_EQ(rows[1]["html_content"], "<p>B</p>");  // the server's HTML is sanitized too
  EXPECT_EQ(rows[2]["signature_id"], "a");
  EXPECT_EQ(rows[2]["html_content"], std::string("<p>A <img src=\"data:image/png;base64,") + kSignaturePicture + "\"></p>");
  // The value is kept as JSON text, hence the quotes around b. It comes from the server's default
  // mark, and dirty 0 means the row is not marked as a change made here.
  EXPECT_EQ(scalar_of("SELECT value || '/' || dirty FROM settings WHERE scope = 'account' AND key = 'signatureForNew'"),
            "\"b\"/0");
  // The seed is announced before the signatures.
  auto seeded = heard("db:settings_changed");
  bool found = false;
  for (const auto& p : seeded) found |= p == Json{{"key", "signatureForNew"}, {"op", "upsert"}, {"scope", "account"}};
  EXPECT_TRUE(found);
  auto order = names_after(0);
  const auto seed_at = std::find(order.begin(), order.end(), "db:signatures_changed");
  ASSERT_NE(seed_at, order.end());

  // A rerun seeds nothing; a signature dropped on the server goes, a row of this device's stays.
  exec_sql("INSERT INTO signatures (id, account_id, signature_id, title, html_content, is_default, is_editable, "
           "source, updated_at) VALUES ('row-local', '" + account_id + "', 'local-1234', 'L', '<p>l</p>', 0, 1, "
           "'local', '2026-01-01T00:00:00+00:00')");
  server_list(Json::array({{{"id", "b"}, {"title", "B2"}, {"default", true}, {"content", "<b>b2</b>"}}}));
  const auto settings_events = heard("db:settings_changed").size();
  const auto signature_events = heard("db:signatures_changed").size();
  auto again = command("sync_signatures_cmd", Json::object());
  ASSERT_EQ(again.code, 0) << again.value.dump();
  EXPECT_EQ(again.value, nullptr);
  rows = list();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["signature_id"]);
  // a is gone because the new server list lacks it, while local-1234, which the server has never
  // had either, stays because its source is local.
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "b", "local-1234"}));
  // The event may arrive after the command's answer, so it is waited for. The settings count is
  // compared afterwards, when a repeated seed, announced ahead of it, would have been counted too.
  EXPECT_TRUE(eventually([&] { return heard("db:signatures_changed").size() > signature_events; }, 5s));
  EXPECT_EQ(heard("db:settings_changed").size(), settings_events);

  // Without a backend token the server's rows stay as they are and nothing is asked.
  exec_sql("DELETE FROM oauth_tokens WHERE service = 'rework'");
  fake.clear_journal();
  // An emptied list makes a run that did reach the server visible: b would be dropped and two rows
  // left instead of three.
  server_list(Json::array());
  auto skipped = command("sync_signatures_cmd", Json::object());
  EXPECT_EQ(skipped.code, 0) << skipped.value.dump();
  EXPECT_EQ(list().size(), 3u);
  EXPECT_EQ(signature_requests(), 0u);
}

TEST_F(Signatures, WritesGoToTheServerFirstAndStayLocalWhenItRefuses) {
  sign_in("");
  fake.clear_journal();
  auto created = command("create_signature_cmd", {{"title", std::string(60, 't')},
                                                  {"html", "<p>Kim <img src=\"data:image/png;base64,AAAA\"></p>"}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string gid = created.value["signature_id"];
  EXPECT_EQ(created.value["source"], "server");
  // The 60 characters are cut to 50 in the answer, and the request checked below carries the same
  // cut title, so both copies agree.
  EXPECT_EQ(created.value["title"], std::string(50, 't'));
  EXPECT_EQ(created.value["html_content"], "<p>Kim <img src=\"data:image/png;base64,AAAA\"></p>");
  ASSERT_EQ(server_state().size(), 1u);
  EXPECT_EQ(server_state()[0]["id"], gid);
  // The create is the last request in the journal, so back() finds it; a command that asked for
  // something more afterwards would need a search by operation.
  const auto sent = fake.journal_for("/graphql").back().variables;
  EXPECT_EQ(sent["signatureData"]["title"], std::string(50, 't'));
  const std::string content = sent["signatureData"]["content"];
  EXPECT_TRUE(content.starts_with("Content-Type: multipart/related; boundary=")) << content;
  // The picture travels as a part of its own with a generated Content-ID, while the command's
  // answer above still shows it as a data: URL.
  EXPECT_NE(content.find("Content-ID: <sig-"), std::string::npos);

  // Refused in every way the server can: kept on this device, and such ids never reach the server.
  const std::vector<FakeAnswer> refusals{
      {.status = 500, .json = Json{{"errors", Json::array({{{"message", "boom"}}})}}},
      {.status = 200, .json = Json{{"data", {{"createSignature", {{"ok", false}}}}}}},
      {.status = 200, .json = Json{{"data", {{"createSignature", {{"ok", true}, {"signature", Json::object()}}}}}}},
  };
  // The third refusal claims success but returns no signature id, so there is nothing to address
  // the server's copy by and the row becomes a local one like the others.
  for (const auto& refusal : refusals) {
    fake.script_operation("createSignature", {refusal});
    auto local = command("create_signature_cmd", {{"title", "L"}, {"html", "<p>l</p>"}});
    ASSERT_EQ(local.code, 0) << local.value.dump();
    const std::string id = local.value["signature_id"];
    EXPECT_TRUE(id.starts_with("local-")) << id;
    EXPECT_EQ(local.value["source"], "local");
    fake.clear_journal();
    EXPECT_EQ(command("update_signature_cmd", {{"signatureId", id}, {"title", "L2"}, {"html", "<p>2</p>"}}).code, 0);
    EXPECT_EQ(command("set_default_signature_cmd", {{"signatureId", id}, {"isDefault", true}}).code, 0);
    // This also removes the row, so each refusal starts from the same state and gid stays the one
    // signature the rest of the test works on.
    EXPECT_EQ(command("delete_signature_cmd", {{"signatureId", id}}).code, 0);
    EXPECT_EQ(signature_requests(), 0u);
  }

  // Over the limit: refused before any request.
  fake.clear_journal();
  auto big = command("create_signature_cmd", {{"title", "big"}, {"html", std::string(512'001, 'x')}});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.value["message"], "error.signature.too_large") << big.value.dump();
  // The limit is 500 × 1024 = 512,000 bytes. One byte more is about 500.001 KB, which rounds to
  // the same text, so limit and size read alike here.
  EXPECT_EQ(big.value["params"], (Json{{"limit", "500.0 KB"}, {"size", "500.0 KB"}}));
  EXPECT_EQ(signature_requests(), 0u);

  // The organisation's row is neither edited nor deleted.
  exec_sql("INSERT OR REPLACE INTO signatures (id, account_id, signature_id, title, html_content, is_default, "
           "is_editable, source, updated_at) VALUES ('row-org', '" + account_id + "', 'default', '기본 서명', '', 0, 0, "
           "'appconfig', '2026-01-01T00:00:00+00:00')");
  EXPECT_EQ(command("update_signature_cmd", {{"signatureId", "default"}, {"title", "x"}, {"html", "y"}}).value["message"],
            "error.signature.appconfig_not_editable");
  EXPECT_EQ(command("delete_signature_cmd", {{"signatureId", "default"}}).value["message"],
            "error.signature.appconfig_not_deletable");

  // An update the server refuses leaves the row as it was; one it takes is written.
  fake.script_operation("updateSignature", {{.status = 200, .json = Json{{"data", {{"updateSignature", {{"ok", false}}}}}}}});
  auto refused = command("update_signature_cmd", {{"signatureId", gid}, {"title", "new"}, {"html", "<p>new</p>"}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.value["message"], "error.platform.graphql.op_failed") << refused.value.dump();
  EXPECT_EQ(scalar_of("SELECT title FROM signatures WHERE signature_id = '" + gid + "'"), std::string(50, 't'));
  auto updated = command("update_signature_cmd", {{"signatureId", gid}, {"title", "new"}, {"html", "<p>new</p>"}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  EXPECT_EQ(server_state()[0]["title"], "new");

  // The default mark: on the server first; a refusal changes nothing and announces nothing.
  const auto before_mark = heard("db:signatures_changed").size();
  EXPECT_EQ(command("set_default_signature_cmd", {{"signatureId", gid}, {"isDefault", true}}).code, 0);
  EXPECT_EQ(server_state()[0]["default"], true);
  EXPECT_EQ(scalar_of("SELECT is_default FROM signatures WHERE signature_id = '" + gid + "'"), "1");
  // The mark's own announcement may reach the test after its answer: heard first, it is not counted as the refusal's.
  ASSERT_TRUE(eventually([&] { return heard("db:signatures_changed").size() > before_mark; }, 5s));
  const auto before = heard("db:signatures_changed").size();
  fake.script_operation("defaultSignature", {{.status = 200, .json = Json{{"data", {{"defaultSignature", {{"result", false}}}}}}}});
  auto no_mark = command("set_default_signature_cmd", {{"signatureId", gid}, {"isDefault", false}});
  EXPECT_EQ(no_mark.code, 1) << no_mark.value.dump();
  EXPECT_EQ(scalar_of("SELECT is_default FROM signatures WHERE signature_id = '" + gid + "'"), "1");
  // That nothing is announced cannot be waited for, so a late event is given a moment to arrive
  // before the count is compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard("db:signatures_changed").size(), before);

  // A delete resets the choices that named it (two settings events) and the server's copy goes first. The choices'
  // own events are counted: the settings document's pushes and pulls announce changes of their own.
  const auto choice_events = [&] {
    std::size_t n = 0;
    for (const auto& payload : heard("db:settings_changed")) {
      // Looked up step by step because value() throws when the payload is not an object or the key
      // is not a string; such payloads give an empty key and are not counted.
      const auto named = payload.is_object() ? payload.find("key") : payload.end();
      const std::string key = named != payload.end() && named->is_string() ? named->get<std::string>() : "";
      n += key == "signatureForNew" || key == "signatureForReplyForward";
    }
    return n;
  };
  const auto settings_start = choice_events();
  for (const char* key : {"signatureForNew", "signatureForReplyForward"}) {
    ASSERT_EQ(call(*sandbox, "set_setting", {{"scope", "account"}, {"key", key}, {"value", gid}}).code, 0);
  }
  // Both events of the two set_setting calls must be in before the delete, or a late one would be
  // taken for a reset. From a start of n the count is n + 2 here and n + 4 after the delete.
  ASSERT_TRUE(eventually([&] { return choice_events() == settings_start + 2; }, 5s));
  const auto settings_before = settings_start + 2;
  auto deleted = command("delete_signature_cmd", {{"signatureId", gid}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  EXPECT_TRUE(server_state().empty());
  // The two choices fall back differently: new mail goes to the organisation's signature, replies
  // and forwards to none.
  EXPECT_EQ(scalar_of("SELECT value FROM settings WHERE scope = 'account' AND key = 'signatureForNew'"), "\"default\"");
  EXPECT_EQ(scalar_of("SELECT value FROM settings WHERE scope = 'account' AND key = 'signatureForReplyForward'"),
            "\"none\"");
  EXPECT_TRUE(eventually([&] { return choice_events() == settings_before + 2; }, 5s));
}

// The server may keep what it was sent re-encoded; a synchronisation reads back the HTML that was written.
TEST_F(Signatures, ContentTheServerReencodedReadsBackAsWritten) {
  sign_in("");
  // Chosen to strain the encodings: a non-ASCII character, a bare "=" that quoted-printable must
  // escape, a run of 200 characters longer than its lines may be, and a picture that makes the
  // message multipart.
  const std::string html = "<p>Kim 김 = <img src=\"data:image/png;base64,AAAA\"> " + std::string(200, 'x') + "</p>";
  for (const char* encoding : {"base64", "quoted-printable", "as_sent"}) {
    fake.control("POST", "/__fake/signatures", {{"subject", email}, {"encoding", encoding}});
    auto created = command("create_signature_cmd", {{"title", encoding}, {"html", html}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    const std::string gid = created.value["signature_id"];
    const Json state = server_state();
    ASSERT_FALSE(state.empty());
    // The signatures of earlier rounds are still on the server, so the one just created is the
    // last.
    const std::string stored = state.back()["content"];
    if (std::string(encoding) != "as_sent") {
      EXPECT_NE(stored.find(std::string("Content-Transfer-Encoding: ") + encoding), std::string::npos) << stored;
    }
    // Overwrites the local copy first; without this the comparison would pass even if the
    // synchronisation had not written the row.
    exec_sql("UPDATE signatures SET html_content = 'stale' WHERE signature_id = '" + gid + "'");
    ASSERT_EQ(command("sync_signatures_cmd", Json::object()).code, 0);
    EXPECT_EQ(scalar_of("SELECT html_content FROM signatures WHERE signature_id = '" + gid + "'"), html) << encoding;
  }
}

TEST_F(Signatures, ReadsFillTheSenderEscaped) {
  sign_in("");
  exec_sql("UPDATE accounts SET display_name = 'Kim <b>&</b> ${email}' WHERE id = '" + account_id + "'");
  auto created = command("create_signature_cmd", {{"title", "T"},
                                                  {"html", "<p>${display_name}|${email}|${company}${mobile}</p>"}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  auto got = command("get_signature_cmd", {{"signatureId", created.value["signature_id"]}});
  ASSERT_EQ(got.code, 0);
  // The name's markup is escaped, and the ${email} inside the name is filled as well, so the
  // address is put in after the name. Company and mobile have no value here and leave nothing
  // behind.
  EXPECT_EQ(got.value["html_content"], "<p>Kim &lt;b&gt;&amp;&lt;/b&gt; " + email + "|" + email + "|</p>");
  // The lookup goes by signature_id; the row's own id finds nothing, which gives null.
  EXPECT_EQ(command("get_signature_cmd", {{"signatureId", created.value["id"]}}).value, nullptr);
  // The record's members in their order.
  auto text = call_text(*sandbox, "get_signature_cmd", {{"accountId", account_id}, {"signatureId", created.value["signature_id"]}});
  EXPECT_EQ(member_names(text.text), (std::vector<std::string>{"id", "account_id", "signature_id", "title",
                                                               "html_content", "is_default", "is_editable", "source",
                                                               "updated_at"}));
  // Arguments of the wrong kind are refused before anything is asked.
  fake.clear_journal();
  EXPECT_NE(call(*sandbox, "set_default_signature_cmd", {{"accountId", account_id}, {"signatureId", "x"}, {"isDefault", "yes"}}).code, 0);
  EXPECT_NE(call(*sandbox, "create_signature_cmd", {{"accountId", account_id}, {"title", 5}, {"html", "x"}}).code, 0);
  EXPECT_EQ(signature_requests(), 0u);
}

TEST_F(Signatures, HostileHtmlIsStoredHarmless) {
  sign_in("");
  const std::vector<std::string> attacks{
      R"~(<img src="x"/onerror=alert(1)>)~", R"~(<img src=x/onerror=alert(1)>)~", R"~(<svg/onload=alert(1)>)~",
      R"~(<a href="&#106;avascript:alert(1)">x</a>)~", R"~(<a href="java&#x09;script:alert(1)">x</a>)~",
      R"~(<base href="https://evil.example/">)~", R"~(<form action="https://evil.example/"><input></form>)~",
      R"~(<math><mi xlink:href="javascript:x">m</mi></math>)~", R"~(<a href="data:text/html,<script>x</script>">d</a>)~",
      R"~(<img src="data:image/svg+xml;base64,PHN2Zz4=">)~", R"~(<scr<script>ipt>alert(1)</script>)~",
      R"~(<div><p><b>nested <i>unclosed)~", R"~(<noscript><p title="</noscript><img src=x onerror=alert(1)>">)~"};
  // Each input must be accepted and stored: the HTML is cleaned, not refused. The search below is
  // for plain substrings, so a listed word fails the test even where it is left as mere text.
  for (const auto& attack : attacks) {
    auto stored = command("create_signature_cmd", {{"title", "x"}, {"html", attack}});
    ASSERT_EQ(stored.code, 0) << stored.value.dump();
    const std::string html = stored.value["html_content"];
    for (const char* bad : {"onerror", "onload", "javascript", "<script", "<svg", "<math", "<base", "<form",
                            "data:text", "svg+xml", "action="}) {
      EXPECT_EQ(html.find(bad), std::string::npos) << attack << " => " << html;
    }
  }
  // Already in the form the sanitizer writes, with tbody present and attributes quoted, so any
  // difference means that permitted markup was altered.
  const std::string kept = "<table border=\"1\"><tbody><tr><td style=\"color: red\"><font face=\"Arial\">K</font> "
                           "<a href=\"https://k.example/\">k</a> <img src=\"data:image/gif;base64,R0lG\"></td></tr>"
                           "</tbody></table>";
  auto stored = command("create_signature_cmd", {{"title", "kept"}, {"html", kept}});
  EXPECT_EQ(stored.value["html_content"], kept);
}

TEST_F(Signatures, AnHtmlFileIsImportedSanitizedWithinItsLimits) {
  const auto dir = files.path();
  // Writes the file, then makes it the one path in the panel's list. Both streams are temporaries
  // that close at the end of their statement, so the data is on disk before the next pick.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    std::ofstream(panel_list) << (dir / name).string() << "\n";
  };
  std::string page = "<html><head><style>p{}</style></head><body><p>Kim</p><script>x()</script></body></html>";
  // Pads the page to 1000 bytes. The markup takes 87, so 913 spaces follow </html>; an HTML parser
  // puts them at the end of the body, and they are expected back after the paragraph.
  page += std::string(1000 - page.size(), ' ');
  write("sig.HTML", page);
  auto answer = call(*sandbox, "pick_signature_html_cmd", Json::object());
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  EXPECT_EQ(answer.value, "<p>Kim</p>" + std::string(1000 - std::string("<html><head><style>p{}</style></head><body><p>Kim</p><script>x()</script></body></html>").size(), ' '));

  // This file is also larger than the limit, yet the extension is what gets reported, so the name
  // is judged before the size. The upper-case .HTML above was accepted, so case does not count.
  write("sig.htm", std::string(600'000, 'x'));
  EXPECT_EQ(call(*sandbox, "pick_signature_html_cmd", Json::object()).value["message"], "error.signature.import.invalid_ext");
  write("big.html", std::string(512'001, 'x'));
  auto big = call(*sandbox, "pick_signature_html_cmd", Json::object());
  EXPECT_EQ(big.value["message"], "error.signature.import.too_large");
  EXPECT_EQ(big.value["params"], (Json{{"limit", "500.0 KB"}, {"size", "500.0 KB"}}));
  // A lone 0xE9 byte is not valid UTF-8, and such a file is refused as unreadable instead of being
  // imported with altered characters.
  write("latin.html", "<p>caf\xE9</p>");
  EXPECT_EQ(call(*sandbox, "pick_signature_html_cmd", Json::object()).value["message"], "error.signature.import.read_failed");

  // A FIFO is refused at once, not read without end.
  const auto fifo = dir / "pipe.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(panel_list) << fifo.string() << "\n";
  // Nothing opens the FIFO for writing, so a plain blocking open would wait without end; the time
  // check also catches an answer that is right but late.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*sandbox, "pick_signature_html_cmd", Json::object()).value["message"], "error.signature.import.read_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An empty list stands for a dialog closed without a choice: the answer is null, not an error.
  std::ofstream(panel_list, std::ios::trunc) << "";
  EXPECT_EQ(call(*sandbox, "pick_signature_html_cmd", Json::object()).value, nullptr);
}

TEST_F(Signatures, FaultsCostOneRenewalAndWriteNothingPartial) {
  server_list(Json::array({{{"id", "a"}, {"title", "A"}, {"content", "<p>a</p>"}}}));
  sign_in("");
  ASSERT_EQ(list().size(), 2u);

  // An expired token: one renewal, one repeat.
  // The token a synchronisation carries.
  ASSERT_EQ(command("sync_signatures_cmd", Json::object()).code, 0);
  // Goes through the journal in order and keeps the last match, so access ends up as the token of
  // the latest request, the one that has to be expired.
  for (const auto& r : fake.journal_for("/graphql")) {
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization" && value.starts_with("JWT ")) access = value.substr(4);
    }
  }
  ASSERT_FALSE(access.empty());
  fake.clear_journal();
  fake.expire_access(access);
  server_list(Json::array({{{"id", "a"}, {"title", "A"}, {"content", "<p>a</p>"}},
                           {{"id", "c"}, {"title", "C"}, {"content", "<p>c</p>"}}}));
  auto renewed = command("sync_signatures_cmd", Json::object());
  ASSERT_EQ(renewed.code, 0) << renewed.value.dump();
  EXPECT_EQ(graphql("RefreshReworkToken"), 1u);
  // The first listing is turned away for the expired token and the second repeats it after the
  // renewal. More would mean retries without a bound.
  EXPECT_EQ(graphql("allUserSignatures"), 2u);
  EXPECT_EQ(list().size(), 3u);

  // Cut off, or not JSON: an error, and nothing written.
  server_list(Json::array());
  for (const auto& broken : std::vector<FakeAnswer>{{.truncate_after = 10}, {.status = 200, .body = "<html>down</html>"}}) {
    fake.script_operation("allUserSignatures", {broken});
    auto failed = command("sync_signatures_cmd", Json::object());
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.value["code"], "NETWORK") << failed.value.dump();
    EXPECT_EQ(list().size(), 3u);
  }
  // The next run converges.
  EXPECT_EQ(command("sync_signatures_cmd", Json::object()).code, 0);
  // Each broken answer was used up by its own run, so this one gets the real, empty list and just
  // the organisation's row remains.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Signatures, ABackendGoneMidSynchronisationKeepsTheRowsAndTheNextRunConverges) {
  server_list(Json::array({{{"id", "a"}, {"title", "A"}, {"content", "<p>a</p>"}},
                           {{"id", "b"}, {"title", "B"}, {"content", "<p>b</p>"}}}));
  sign_in("");
  ASSERT_EQ(list().size(), 3u);
  // The inner query sorts before group_concat joins the rows, so the text can be compared as a
  // whole.
  const char* kServerRows = "SELECT group_concat(signature_id || ':' || title, ',') FROM (SELECT * FROM signatures "
                            "WHERE source = 'server' ORDER BY signature_id)";
  const auto rows_before = scalar_of(kServerRows);
  ASSERT_EQ(rows_before, "a:A,b:B");

  // The listing is under way when the backend's process ends; then it stays away for a second run.
  fake.script_operation("allUserSignatures", {{.delay = 4000ms}});
  std::thread outage([this] {
    std::this_thread::sleep_for(1500ms);
    fake.stop_backend();
  });
  auto cut = command("sync_signatures_cmd", Json::object());
  // Joined right after the command and before any check: destroying a thread that is still
  // joinable ends the whole test process.
  outage.join();
  EXPECT_EQ(cut.code, 1) << cut.value.dump();
  EXPECT_EQ(cut.value["code"], "NETWORK") << cut.value.dump();
  auto refused = command("sync_signatures_cmd", Json::object());
  EXPECT_EQ(refused.code, 1) << refused.value.dump();
  EXPECT_EQ(refused.value["code"], "NETWORK") << refused.value.dump();
  EXPECT_EQ(scalar_of(kServerRows), rows_before);

  // Back, with one signature changed and one gone: the next run follows it.
  fake.start_backend();
  // The list is set in full after the restart, so the outcome does not depend on what the backend
  // kept from before the outage.
  server_list(Json::array({{{"id", "b"}, {"title", "B2"}, {"content", "<p>b2</p>"}}}));
  auto converged = command("sync_signatures_cmd", Json::object());
  ASSERT_EQ(converged.code, 0) << converged.value.dump();
  EXPECT_EQ(scalar_of(kServerRows), "b:B2");
  EXPECT_EQ(list().size(), 2u);
}

}  // namespace
}  // namespace brimlet::testing
