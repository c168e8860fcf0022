// The account commands over the IPC socket of a running instance with temporary folders: the empty store, the
// policy refusal without a main account, and a sub account's life once a main account and a provisioning
// configuration that allows several accounts are in the database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::event_lines;
using testing::eventually;
using testing::Process;
using testing::Sandbox;
using testing::scalar;
using testing::start;
using testing::wait_for_subscription;

// The sandbox of a user who signs in through the fake backend; a plain one without the mail peers (the tests that
// sign in skip then).
testing::SandboxOptions account_sandbox(const testing::FakeZeph& fake) {
  // The sandbox is built either way, because a fixture member is initialised from this function.
  // The plain variant has no sign-in backend behind it, which is enough for a test that needs just
  // a running instance and an empty store.
  auto peers = testing::mail_peers();
  if (!peers)
    return {.prefix = "brimlet-account",
            .machine = "account-machine",
            .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
  auto options = testing::password_sign_in_sandbox(fake, *peers, "brimlet-account", "account-machine");
  // The variable is taken out of the values to set and then named among those to drop, so the two
  // lists do not contradict each other and the sandbox runs without a dialog policy, like the
  // plain variant above.
  options.env.erase("BRIMLET_DIALOG_POLICY");
  options.drop_env.push_back("BRIMLET_DIALOG_POLICY");
  return options;
}

// A second connection to the instance's database, waiting out the instance's own writes.
db::Connection open_instance_db(const Sandbox& sandbox) { return testing::open_app_db(sandbox, 5000ms); }

// A complete request that add_account accepts once a main account exists. Tests copy it and change
// or erase one field, so a refusal can be put down to that field. The two passwords differ, so a
// stored secret can be told apart by server, and the mixed-case address lets a test see that the
// spelling is kept.
Json sub_request() {
  return Json{{"email", "Sub@Other.test"}, {"display_name", "Sub"},        {"imap_host", "imap.other.test"},
              {"imap_port", 143},          {"imap_security", "starttls"}, {"imap_username", "sub"},
              {"imap_password", "imap-secret"}, {"smtp_host", "smtp.other.test"}, {"smtp_port", 465},
              {"smtp_security", "tls"},    {"smtp_username", "sub"},      {"smtp_password", "smtp-secret"}};
}

// Holds one sandboxed instance and what the tests need to talk to it. Constructing the fixture
// starts no instance: a test either starts one itself and works on the empty store, or calls
// add_sub_account() first and then relies on main_id, id, added and events being filled in.
class AccountCommands : public ::testing::Test {
 protected:
  // An instance with a main account that allows sub accounts, an events client known to hear every later event,
  // and one sub account added.
  void add_sub_account() {
    auto peers = testing::mail_peers();
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    instance = start(sandbox, "instance");
    ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).value, Json::array());  // set-up has finished
    {
      // The user signs in first, on an events client of its own: the test's own hears only what follows.
      Process sign_in_events(sandbox, {"events"}, "sign-in-events");
      // The subscription has to be confirmed before the sign-in starts, since the sign-in helper
      // is handed this client and an event sent before it listens would not reach it.
      ASSERT_TRUE(wait_for_subscription(sandbox, sign_in_events)) << sign_in_events.err();
      main_id = testing::sign_in_main_account(sandbox, fake, *peers, sign_in_events, "Boss@Corp.test");
      ASSERT_FALSE(main_id.empty());
    }
    // Started after the sign-in client's scope has closed, so its output begins with the events of
    // add_account. Tests that count events rely on this: the added sub account accounts for the
    // first db:accounts_changed they see.
    events = std::make_unique<Process>(sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(sandbox, *events)) << events->err();
    // The whole answer is kept in added, because later tests compare it with what list_accounts
    // and get_account return.
    added = call(sandbox, "add_account", {{"request", sub_request()}});
    ASSERT_EQ(added.code, 0) << added.value.dump();
    id = added.value["id"].get<std::string>();
  }

  // The order of these members matters. The sandbox options are made from fake, so fake must be
  // constructed first; the processes come after the sandbox, so they are destroyed before the
  // sandbox they run in.
  testing::FakeZeph fake;
  Sandbox sandbox{account_sandbox(fake)};
  std::string main_id;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  testing::Called added{};
  std::string id;
};

// Needs no sign-in: the instance runs on an empty store, and the test pins down which questions
// are answered normally there and which are refused.
TEST_F(AccountCommands, WithoutMainAccountTheListIsEmptyAndAddingIsRefused) {
  instance = start(sandbox, "instance");
  auto listed = call(sandbox, "list_accounts", Json::object());
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.value, Json::array());
  auto main = call(sandbox, "get_main_account_email", Json::object());
  EXPECT_EQ(main.code, 0);
  // Having no main account is an ordinary answer, null with exit code 0, and not an error.
  EXPECT_EQ(main.value, Json(nullptr));
  auto denied = call(sandbox, "add_account", {{"request", sub_request()}});
  EXPECT_EQ(denied.code, 1);
  // The request itself is complete, so what is refused here is the policy: without a main account
  // no sub account may be added. Refusals of this kind are an object with code and message, and
  // the client exits with 1.
  EXPECT_EQ(denied.value, Json({{"code", "VALIDATION"}, {"message", "error.account.policy_multi_account_denied"}}));
  // A missing member is a different kind of refusal from the policy one: the answer is a plain
  // string instead of an object. The test looks just for the field's name in it, so the rest of
  // the wording may change.
  auto incomplete = sub_request();
  incomplete.erase("smtp_password");
  auto refused = call(sandbox, "add_account", {{"request", incomplete}});
  EXPECT_EQ(refused.code, 1);
  ASSERT_TRUE(refused.value.is_string());
  EXPECT_NE(refused.value.get<std::string>().find("smtp_password"), std::string::npos);
  auto unknown = call(sandbox, "get_account", {{"accountId", "nope"}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));
}

// One long scenario whose steps build on each other: add, list, rename, make default, delete, then
// sweep. Moving or removing a step changes the event counts and account counts expected further
// down.
TEST_F(AccountCommands, SubAccountIsAddedListedAndItsPasswordsStoredEncrypted) {
  ASSERT_NO_FATAL_FAILURE(add_sub_account());
  EXPECT_EQ(added.value["is_main"], false);
  EXPECT_EQ(added.value["is_default"], false);
  EXPECT_EQ(added.value["imap"]["security"], "starttls");
  EXPECT_EQ(added.value["smtp"]["port"], 465);
  // Events reach the test through another process, so they may show up after the call that caused
  // them has returned. That is why event checks wait while checks on a call's answer do not.
  EXPECT_TRUE(eventually([&] { return events->out().find("db:accounts_changed") != std::string::npos; }))
      << events->err();

  auto listed = call(sandbox, "list_accounts", Json::object());
  ASSERT_EQ(listed.code, 0);
  ASSERT_EQ(listed.value.size(), 2u);
  // The list has a fixed order, the main account first and the sub account after it. The sub
  // account's entry must equal the complete record add_account returned, not just share its id.
  EXPECT_EQ(listed.value[0]["id"], main_id);
  EXPECT_EQ(listed.value[0]["register_identity"], "self");
  EXPECT_EQ(listed.value[1], added.value);
  EXPECT_EQ(call(sandbox, "get_main_account_email", Json::object()).value, "Boss@Corp.test");

  auto conn = open_instance_db(sandbox);
  // Read straight from the database, past the commands, to see what is really stored: the password
  // must not appear in the column as plain text.
  auto sealed = scalar(conn, "SELECT encrypted FROM credentials WHERE account_id = '" + id + "' AND server_type = 'smtp'");
  EXPECT_EQ(sealed.find("smtp-secret"), std::string::npos);
  // Decryption runs in the test's own process, so the key there is first reset for the sandbox's
  // machine; otherwise it need not match the one the instance sealed with. A failed decryption
  // becomes "?" and shows up as an ordinary mismatch.
  account::credential::testing::reset_key_for_tests(*sandbox.machine);
  EXPECT_EQ(account::credential::decrypt(sealed).value_or("?"), "smtp-secret");
  EXPECT_EQ(scalar(conn, "SELECT value FROM settings WHERE scope = 'account:" + id + "' AND key = 'onboardingNewAccount'"),
            "true");

  // Counts over the client's whole output, not since the last call, so the thresholds below add
  // up: the add makes 1, the rename 2, the new default 3 and the deletion 4. They are lower
  // bounds, so an extra event does not fail the test.
  auto count_events = [&] {
    std::size_t n = 0;
    for (auto at = events->out().find("db:accounts_changed"); at != std::string::npos;
         at = events->out().find("db:accounts_changed", at + 1))
      ++n;
    return n;
  };
  // An update may carry a single field; this one sends just the display name.
  auto renamed = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"display_name", "Renamed"}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  EXPECT_EQ(renamed.value["display_name"], "Renamed");
  EXPECT_TRUE(eventually([&] { return count_events() >= 2; }));

  ASSERT_EQ(call(sandbox, "set_default_account", {{"accountId", id}}).value, Json(nullptr));
  EXPECT_EQ(call(sandbox, "get_account", {{"accountId", id}}).value["is_default"], true);
  EXPECT_TRUE(eventually([&] { return count_events() >= 3; }));

  // The sub account is the default at this point, so the refusal depends on the account being the
  // main one and not on its being the default.
  auto main_delete = call(sandbox, "delete_account", {{"accountId", main_id}});
  EXPECT_EQ(main_delete.value, Json({{"code", "VALIDATION"}, {"message", "error.account.main_delete_forbidden"}}));
  // This deletes the account that is currently the default, which is what makes the check on
  // is_default below meaningful.
  ASSERT_EQ(call(sandbox, "delete_account", {{"accountId", id}}).value, Json(nullptr));
  EXPECT_TRUE(eventually([&] {
    return count_events() >= 4 && events->out().find("db:contacts_changed") != std::string::npos;
  }));
  auto after = call(sandbox, "list_accounts", Json::object());
  ASSERT_EQ(after.value.size(), 1u);
  EXPECT_EQ(after.value[0]["is_default"], true);  // the default went back to the main account
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM credentials WHERE account_id = '" + id + "'"), "0");

  // A sub account still carrying both onboarding markers is swept; one with only the pending marker stays.
  auto second = sub_request();
  // The two new accounts need addresses of their own because they exist side by side. This one is
  // left exactly as add_account made it, with both markers.
  second["email"] = "half@other.test";
  auto half = call(sandbox, "add_account", {{"request", second}});
  ASSERT_EQ(half.code, 0);
  auto third = sub_request();
  third["email"] = "reset@other.test";
  auto kept = call(sandbox, "add_account", {{"request", third}});
  ASSERT_EQ(kept.code, 0);
  // Taking away onboardingNewAccount leaves the third account with the pending marker alone, the
  // state that must survive the sweep.
  ASSERT_EQ(call(sandbox, "delete_setting",
                 {{"scope", "account:" + kept.value["id"].get<std::string>()}, {"key", "onboardingNewAccount"}})
                .code,
            0);
  auto swept = call(sandbox, "sweep_incomplete_onboarding_accounts", Json::object());
  // The sweep answers with the ids it removed. Of three accounts (main, half, reset) one goes and
  // two stay, and a second sweep finds nothing more to do.
  EXPECT_EQ(swept.value, Json::array({half.value["id"]}));
  EXPECT_EQ(call(sandbox, "list_accounts", Json::object()).value.size(), 2u);
  EXPECT_EQ(call(sandbox, "sweep_incomplete_onboarding_accounts", Json::object()).value, Json::array());
}

// Values no sync could use are refused in the form's words, naming the field, before anything is stored: the
// accounts stay as they were and the main account's next sync runs as before the refusals.
TEST_F(AccountCommands, UnusableFieldsAreRefusedNamingTheFieldAndNothingIsStored) {
  ASSERT_NO_FATAL_FAILURE(add_sub_account());
  // A sync before any refusal shows that the main account works to begin with, so a failing sync
  // at the end can be blamed on what happened in between.
  const auto first = call(sandbox, "sync_account_progressive", {{"accountId", main_id}});
  ASSERT_EQ(first.code, 0) << first.value.dump();
  // The snapshot holds whole records, updated_at included, so a refused update that still touched
  // a row would show in the comparison after the loop.
  const auto accounts_before = call(sandbox, "list_accounts", Json::object()).value;
  const std::string long_text(100'000, 'h');
  // One refused value. The field name serves twice, as the member put into the request and as the
  // detail expected in the answer; the value is Json so that numbers and strings fit in one table.
  struct Case {
    const char* field;
    Json value;
    const char* key;
  };
  // Several entries sit right at a limit: ports 0 and 65536 are just outside 1 to 65535, and a
  // label of 64 letters is one over the longest DNS allows. The colours with a NUL give their
  // length explicitly (7 characters plus the NUL make 8), since a plain literal would end there.
  // "\xc2\x9b" is split from "31m" because a hex escape would otherwise swallow the digits.
  const Case bad[] = {
      {"email", "", "error.validation.invalid_email"},
      {"email", long_text + "@other.test", "error.validation.invalid_email"},
      {"email", "no-at-sign", "error.validation.invalid_email"},
      {"imap_port", -1, "error.validation.invalid_port"},
      {"imap_port", 0, "error.validation.invalid_port"},
      {"smtp_port", 65536, "error.validation.invalid_port"},
      {"imap_security", "", "error.validation.unsupported_security"},
      {"smtp_security", "none", "error.validation.unsupported_security"},
      {"imap_security", long_text, "error.validation.unsupported_security"},
      {"imap_host", long_text, "error.validation.invalid_host"},
      {"smtp_host", "", "error.validation.invalid_host"},
      // No lookup could use these: blank, spaces (ASCII or not), an address, a path, an empty label, a control.
      {"imap_host", " ", "error.validation.invalid_host"},
      {"smtp_host", "\t", "error.validation.invalid_host"},
      {"imap_host", "imap.other.test ", "error.validation.invalid_host"},
      {"smtp_host", "smtp\u00a0other.test", "error.validation.invalid_host"},
      {"imap_host", "imap.other\u3000test", "error.validation.invalid_host"},
      {"smtp_host", "@", "error.validation.invalid_host"},
      {"imap_host", "sub@imap.other.test", "error.validation.invalid_host"},
      {"smtp_host", "../..", "error.validation.invalid_host"},
      {"imap_host", "imap.other.test/inbox", "error.validation.invalid_host"},
      {"smtp_host", ".", "error.validation.invalid_host"},
      {"imap_host", ".imap.other.test", "error.validation.invalid_host"},
      {"smtp_host", "smtp..other.test", "error.validation.invalid_host"},
      {"imap_host", "imap.other.test..", "error.validation.invalid_host"},
      {"smtp_host", "smtp.other\xc2\x85.test", "error.validation.invalid_host"},
      {"imap_host", "imap\x7f.test", "error.validation.invalid_host"},
      // Not a name nor an address: a port, URL or shell punctuation, a label too long or hyphen-edged, digits that
      // are no address, colons that are no IPv6 address.
      {"imap_host", "mail.example:993", "error.validation.invalid_host"},
      {"smtp_host", "a#b", "error.validation.invalid_host"},
      {"imap_host", "a?b", "error.validation.invalid_host"},
      {"smtp_host", "a\\b", "error.validation.invalid_host"},
      {"imap_host", "*", "error.validation.invalid_host"},
      {"smtp_host", "<script>", "error.validation.invalid_host"},
      {"imap_host", "%2e%2e", "error.validation.invalid_host"},
      {"smtp_host", std::string(64, 'a') + ".test", "error.validation.invalid_host"},
      {"imap_host", "-a.example", "error.validation.invalid_host"},
      {"smtp_host", "a-.example", "error.validation.invalid_host"},
      {"imap_host", "999.1.1.1", "error.validation.invalid_host"},
      {"smtp_host", ":::", "error.validation.invalid_host"},
      // Invisible and direction characters, alone or inside a name: the host shown is not the host looked up.
      {"imap_host", "\u200b", "error.validation.invalid_host"},
      {"smtp_host", "mail\u200b.example", "error.validation.invalid_host"},
      {"imap_host", "mail.\u034fexample", "error.validation.invalid_host"},
      {"smtp_host", "\ufeffmail.example", "error.validation.invalid_host"},
      {"imap_host", "ma\u00adil.example", "error.validation.invalid_host"},
      {"smtp_host", "mail\u180e.example", "error.validation.invalid_host"},
      {"imap_host", "mail.\u202eelpmaxe", "error.validation.invalid_host"},
      {"color", long_text, "error.validation.invalid_color"},
      {"color", std::string("\0", 1), "error.validation.invalid_color"},
      {"color", std::string("#1a73e8\0", 8), "error.validation.invalid_color"},
      {"color", "#1a73e8\n", "error.validation.invalid_color"},
      {"color", "\x7f", "error.validation.invalid_color"},
      {"color", "\xc2\x9b" "31m", "error.validation.invalid_color"},
  };
  for (const auto& c : bad) {
    // The trace is cut to 40 characters because some of the values are 100,000 long.
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump().substr(0, 40));
    const Json expected{{"code", "VALIDATION"}, {"message", c.key}, {"detail", c.field}};
    // The signed-in main account and the manually added sub account must follow the same rules, so
    // both are tried with each value.
    for (const auto& whose : {main_id, id}) {
      auto updated = call(sandbox, "update_account", {{"accountId", whose}, {"request", {{c.field, c.value}}}});
      EXPECT_EQ(updated.value, expected);
    }
    if (std::string_view(c.field) == "color") continue;  // not a field of the creation
    auto request = sub_request();
    // A new address keeps a clash with the existing sub account from being the reason for the
    // refusal. The field under test is written afterwards, so it replaces this address when the
    // field is email.
    request["email"] = "fresh@other.test";
    request[c.field] = c.value;
    auto added_again = call(sandbox, "add_account", {{"request", request}});
    EXPECT_EQ(added_again.value, expected);
  }
  EXPECT_EQ(call(sandbox, "list_accounts", Json::object()).value, accounts_before);
  const auto next = call(sandbox, "sync_account_progressive", {{"accountId", main_id}});
  EXPECT_EQ(next.code, 0) << next.value.dump();
  // 63 letters is the longest label allowed, one fewer than the 64 refused above, so the two cases
  // together fix the limit.
  const std::string longest_label = std::string(63, 'a') + ".test";
  // Names in other scripts or their ASCII form, underscores, the fully qualified dot and address literals are hosts;
  // a colour is the user's own text, whatever it says.
  for (const char* host : {"mail.b\u00fccher.test", "\uba54\uc77c.\ud14c\uc2a4\ud2b8", "imap_1.other.test",
                           "imap.other.test.", "127.0.0.1", "::1", "2001:db8::25", "xn--bcher-kva.test",
                           "mail-1.example", longest_label.c_str()}) {
    SCOPED_TRACE(host);
    // Both servers take the host in one update, and it must come back exactly as sent: a name in
    // another script is not turned into its ASCII form and a trailing dot is not removed.
    auto stored = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"imap_host", host}, {"smtp_host", host}}}});
    ASSERT_EQ(stored.code, 0) << stored.value.dump();
    EXPECT_EQ(stored.value["imap"]["host"], host);
    EXPECT_EQ(stored.value["smtp"]["host"], host);
  }
  for (const char* color : {"#1a73e8", "\uc5f0\ub450\uc0c9 \u2713", "rgb(26, 115, 232)"}) {
    auto stored = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"color", color}}}});
    ASSERT_EQ(stored.code, 0) << stored.value.dump();
    // Free text is accepted and returned unchanged. What the table above refuses is overlong text
    // or text with control characters, not text that is no known colour.
    EXPECT_EQ(stored.value["color"], color);
  }
  // A usable change is still stored, and a real duplicate keeps the database's answer.
  auto moved = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"imap_port", 993}, {"imap_security", "tls"}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  EXPECT_EQ(moved.value["imap"]["port"], 993);
  auto duplicate = call(sandbox, "update_account", {{"accountId", id}, {"request", {{"email", "boss@corp.test"}}}});
  EXPECT_EQ(duplicate.value.value("code", ""), "DATABASE") << duplicate.value.dump();
}

// Takes an ordered_json on purpose: it keeps members in the order they were parsed, whereas plain
// nlohmann::json sorts them by key and would hide a changed order.
std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// What the client prints is what came over the socket: the records keep their field order there, and so does the
// settings event.
TEST_F(AccountCommands, RecordsAndTheSettingsEventKeepTheirMemberOrderOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(add_sub_account());
  // Compared as complete lists, so a field that is added, removed or moved in the record has to be
  // changed here as well.
  const std::vector<std::string> account_fields{
      "id",           "email",        "display_name",         "provider",          "auth_type",
      "is_default",   "is_main",      "avatar_url",           "color",             "calendar_sync_enabled",
      "contact_sync_enabled", "mail_sync_enabled", "todo_sync_enabled", "sync_interval_secs", "has_caldav",
      "has_carddav",  "register_identity", "imap",            "smtp",              "created_at",
      "updated_at"};
  const std::vector<std::string> server_fields{"id",       "account_id", "server_type", "host",      "port",
                                               "security", "username",   "created_at",  "updated_at"};

  // Uses the client's raw output instead of call(), so that the text can be parsed here with its
  // member order intact.
  auto got = testing::run(sandbox, {"call", "get_account", Json{{"accountId", id}}.dump()});
  ASSERT_EQ(got.code, 0) << got.err;
  // With exceptions switched off, text that is not JSON yields a discarded value. That is no
  // object, so the next check fails and prints the output instead of the test ending in a parse
  // exception.
  auto account = nlohmann::ordered_json::parse(got.out, nullptr, false);
  ASSERT_TRUE(account.is_object()) << got.out;
  EXPECT_EQ(member_names(account), account_fields) << got.out;
  EXPECT_EQ(member_names(account["imap"]), server_fields);
  EXPECT_EQ(member_names(account["smtp"]), server_fields);

  auto listed = testing::run(sandbox, {"call", "list_accounts", "{}"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto accounts = nlohmann::ordered_json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(accounts.is_array() && accounts.size() == 2u) << listed.out;
  for (const auto& each : accounts) EXPECT_EQ(member_names(each), account_fields);
  EXPECT_EQ(member_names(accounts[0]["imap"]), server_fields);  // the signed-in main account's server

  ASSERT_EQ(call(sandbox, "delete_setting", {{"scope", "general"}, {"key", "zoomLevel"}}).code, 0);
  ASSERT_EQ(call(sandbox, "clear_all_settings", Json::object()).code, 0);
  const std::vector<std::string> expected_lines{
      R"({"event":"db:settings_changed","payload":{"scope":"general","key":"zoomLevel","op":"upsert"},"window":null})",
      R"({"event":"db:settings_changed","payload":{"scope":"general","key":"zoomLevel","op":"delete"},"window":null})",
      R"({"event":"db:settings_changed","payload":{"scope":"*","key":null,"op":"clear"},"window":null})"};
  // The events are matched as text, since comparing parsed objects would ignore member order. The
  // added newline makes sure the line ends there. Each line is searched for separately, so their
  // order among themselves is not checked.
  for (const auto& line : expected_lines)
    EXPECT_TRUE(eventually([&] { return events->out().find(line + "\n") != std::string::npos; }))
        << line << "\n" << events->out();
}

TEST_F(AccountCommands, ResettingASubAccountEmptiesItsDataButKeepsTheAccountAndItsCredentials) {
  ASSERT_NO_FATAL_FAILURE(add_sub_account());
  const auto scope = "account:" + id;

  auto conn = open_instance_db(sandbox);
  // Plants rows on both sides of what a reset should reach: a message of the sub account and one
  // of the main account, a local and a server signature, and settings that stay or go. The search
  // rows take their rowid from messages_fts_content so the two tables line up. onboardingPending
  // is deleted so that finding it afterwards proves the reset wrote it.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO folders (id, account_id, name, full_path, uid_validity, uid_next, highest_modseq, created_at, updated_at) "
      "VALUES ('f1', '" + id + "', 'INBOX', 'INBOX', 7, 42, 100, 't', 't');"
      "INSERT INTO messages (id, account_id, thread_id, subject, created_at, updated_at) VALUES "
      "('m1', '" + id + "', 't1', 'hello', 't', 't'), ('m-main', '" + main_id + "', 't2', 'keep', 't', 't');"
      "INSERT INTO messages_fts_content (message_id, subject) VALUES ('m1', 'hello'), ('m-main', 'keep');"
      "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) SELECT rowid, subject, "
      "from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content;"
      "INSERT INTO signatures (id, account_id, signature_id, title, html_content, source, updated_at) VALUES "
      "('s-local', '" + id + "', 'l', 'L', '', 'local', 't'), ('s-server', '" + id + "', 's', 'S', '', 'server', 't');"
      "INSERT INTO orgchart_users (id, account) VALUES ('u', 'boss');"
      "INSERT INTO settings (scope, key, value) VALUES ('" + scope + "', 'registerStatus', '\"done\"'), "
      "('" + scope + "', 'mailMetadataBackfillEnabled', 'true');"
      "DELETE FROM settings WHERE scope = '" + scope + "' AND key = 'onboardingPending';"));
  // Kept in encrypted form, so equality afterwards means the stored values were left alone and not
  // sealed again.
  const auto sealed_before = scalar(conn, "SELECT group_concat(encrypted) FROM credentials WHERE account_id = '" + id + "'");

  auto unknown = call(sandbox, "reset_account_data", {{"accountId", "nope"}});
  EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.account.not_found"}}));

  auto reset = call(sandbox, "reset_account_data", {{"accountId", id}});
  ASSERT_EQ(reset.code, 0) << reset.value.dump();
  EXPECT_EQ(reset.value, Json(nullptr));

  // Mail, folders with their sync cursors, search rows and server signatures are gone; the rest stays.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM folders WHERE account_id = '" + id + "'"), "0");
  // Asking for both messages in one query shows two things at once: the answer m-main means that
  // m1 is gone and that the other account's mail was not touched.
  EXPECT_EQ(scalar(conn, "SELECT group_concat(id) FROM messages WHERE id IN ('m1', 'm-main')"), "m-main");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(message_id) FROM messages_fts_content WHERE message_id IN ('m1', "
                         "'m-main')"),
            "m-main");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(id) FROM signatures WHERE account_id = '" + id + "'"), "s-local");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM orgchart_users"), "1");
  // Before the reset this scope held onboardingNewAccount, registerStatus and
  // mailMetadataBackfillEnabled. Afterwards registerStatus is left and onboardingPending has been
  // written again. The inner query sorts by key so the joined text has a fixed order; the quotes
  // around done belong to the stored JSON string.
  EXPECT_EQ(scalar(conn, "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings WHERE scope = '" + scope +
                             "' ORDER BY key)"),
            "onboardingPending=true,registerStatus=\"done\"");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(encrypted) FROM credentials WHERE account_id = '" + id + "'"), sealed_before);
  // One row for IMAP and one for SMTP: the server settings outlive the reset, and the IMAP record
  // is compared whole below.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM server_configs WHERE account_id = '" + id + "'"), "2");
  auto after = call(sandbox, "get_account", {{"accountId", id}});
  EXPECT_EQ(after.value["email"], "Sub@Other.test");
  EXPECT_EQ(after.value["imap"], added.value["imap"]);

  // The emptied scopes are announced, the sub account's organisation data is not.
  auto announced = [&](const std::string& name, const Json& account_id) {
    // A missing account_id reads as a null Json, so asking for nullptr matches events that carry
    // null there as well as events without the member.
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == name && e.value("payload", Json::object()).value("account_id", Json()) == account_id)
        return true;
    return false;
  };
  // This is the one check here that waits. Those after it look at the output once, so they count
  // on their events having been printed by the time this one is seen.
  EXPECT_TRUE(eventually([&] { return announced("db:ou_calendar_changed", id); })) << events->out();
  EXPECT_TRUE(announced("db:mail_changed", id));
  EXPECT_TRUE(announced("db:send_as_changed", id));
  for (const char* everyone : {"db:calendar_changed", "db:contacts_changed", "db:todo_changed", "db:accounts_changed",
                               "db:signatures_changed"})
    EXPECT_TRUE(announced(everyone, nullptr)) << everyone;
  // An absence can be checked only after the wait above; before the reset's events had arrived it
  // would hold trivially.
  EXPECT_FALSE(announced("db:orgchart_changed", nullptr));
  // The payload must match exactly, so an additional member would fail it. The order of its
  // members does not matter here, because parsed objects are compared.
  bool marker_announced = false;
  for (const auto& e : event_lines(*events))
    marker_announced |= e.value("event", "") == "db:settings_changed" &&
                        e.value("payload", Json()) == Json({{"scope", scope}, {"key", "onboardingPending"}, {"op", "upsert"}});
  EXPECT_TRUE(marker_announced);
}

}  // namespace
}  // namespace brimlet
