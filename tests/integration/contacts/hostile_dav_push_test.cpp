// A contact's create, edit and deletion sent over the program's own shared DAV client to a server that misbehaves
// (the fake backend's scripted routes, over HTTPS): a server that answers 503 to every try, and one that takes the
// request and never answers. Each ends as a failure kept on the row and told to the windows, after the retry
// schedule's four tries, and never as success. The shared client's limit for one request is set short through its
// test setting, so a silent server fails in seconds instead of four times two minutes. An edit the server refuses
// with 412 reads the server's copy before the failure is told, whatever that read then answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "commands/contacts/background.h"
#include "commands/contacts/put_new_contact.h"
#include "commands/contacts/update_push.h"
#include "contacts/provider.h"
#include "contacts/sync/pass.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "unit/contacts/contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::FakeAnswer;

// Short enough that the four tries of a silent server take seconds, long enough for a loaded sanitizer build to
// finish a TLS handshake and a scripted answer well within it.
constexpr auto kRequestLimit = 1500ms;
constexpr const char* kCardPath = "/dav/a/book/u.vcf";

enum class Op { create, update, remove };
enum class Fault { unavailable, silent };

struct PushCase {
  Op op;
  Fault fault;
};

std::string op_name(Op op) {
  switch (op) {
    case Op::create: return "create";
    case Op::update: return "update";
    case Op::remove: return "delete";
  }
  return "";
}

// An account whose CardDAV server is the fake backend, with the contact "c" (on the server or not yet).
class ScriptedDavContact : public test::ContactsStoreTest {
 protected:
  void set_up(bool on_server) {
    // Read when the shared client is first built, which is in this test: CTest runs each case in a process of its
    // own.
    ::setenv("BRIMLET_DAV_REQUEST_LIMIT_MS", std::to_string(kRequestLimit.count()).c_str(), 1);
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    ContactsStoreTest::SetUp();
    account::credential::testing::reset_key_for_tests(std::string("hostile-dav-push-machine"));
    caldav::client::testing::forget_dav_base_urls();
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    const std::string config = nlohmann::json{{"AppCardDAVConfiguration",
                                               {{"ServerAddress", "127.0.0.1"}, {"ServerPort", port()}}}}
                                   .dump();
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                     "('c1', 'a@example.org', 1, 1, '" + config + "', 't')");
    ASSERT_TRUE(test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{"c", "book", "acc", "u", std::string("Sora"),
                                                      on_server ? std::optional<std::string>("\"e0\"") : std::nullopt,
                                                      fake.origin() + kCardPath, std::string("CARD"), {}, true})));
    token = q("SELECT updated_at FROM raw_contacts WHERE id = 'c'");
    app.listen("db:contact_sync_failed", [this](const nlohmann::json& p) {
      std::lock_guard lock(heard_lock);
      failures.push_back(p);
    });
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  int port() const { return std::stoi(fake.origin().substr(fake.origin().rfind(':') + 1)); }

  brimlet::testing::FakeZeph fake;
  platform::AppHandle app = platform::AppHandle::create();
  std::mutex heard_lock;
  std::vector<nlohmann::json> failures;
  std::string token;
};

class HostileDavPush : public ScriptedDavContact, public ::testing::WithParamInterface<PushCase> {
 protected:
  void SetUp() override {
    set_up(GetParam().op != Op::create);
    // A delete is pushed for a card the command has already marked deleted; one no longer marked is not sent.
    if (GetParam().op == Op::remove) {
      ASSERT_TRUE(test::run(brimlet::contacts::provider::delete_contact(pool, "c")));
    }
  }

  // Runs the op's push over the shared client (no connection handed in) and answers how long it took.
  std::chrono::milliseconds push() {
    const auto started = std::chrono::steady_clock::now();
    // The op's task is built first and awaited by itself, never inside a switch.
    asio::awaitable<void> task = [&]() {
      if (GetParam().op == Op::create) {
        caldav::client::DavCredentials creds{fake.origin(), "a@example.org", caldav::client::BasicAuth{"pw"}};
        return put_new_contact(app, pool, creds, "[test]", NewContactPush{"c", fake.origin() + kCardPath, "CARD", token},
                               std::nullopt, nullptr);
      }
      if (GetParam().op == Op::update) {
        ContactUpdatePush p{"acc", "c", kCardPath, "CARD", token,
                            caldav::client::IpcPutPre{std::string("\"e0\""), caldav::client::IpcPutPre::Explicit{"\"e0\""}}};
        return push_contact_update(app, pool, std::move(p), std::nullopt, nullptr);
      }
      return carddav_delete(app, pool, "acc", "c", kCardPath, std::string("\"e0\""), nullptr);
    }();
    rt::block_on(rt::process_executor(), std::move(task));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  }
};

TEST_P(HostileDavPush, EndsAsAFailureKeptOnTheRowAfterFourTries) {
  const PushCase c = GetParam();
  if (c.fault == Fault::unavailable) {
    fake.script(kCardPath, {{.status = 503, .body = std::string("maintenance"), .times = 0}});
  } else {
    fake.script(kCardPath, {{.hang = true, .times = 0}});
  }
  const auto took = push();
  // Four tries, each cut at the limit when the server is silent, with the 1.75 s of waits between them.
  EXPECT_EQ(fake.journal_for(kCardPath).size(), 4u);
  if (c.fault == Fault::silent) {
    EXPECT_GE(took, 4 * kRequestLimit) << "each try waited its limit";
    EXPECT_LT(took, 4 * kRequestLimit + 1750ms + 15s) << "the shared client's limit held";
  }
  std::lock_guard lock(heard_lock);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].value("op", ""), op_name(c.op)) << failures[0].dump();
  EXPECT_EQ(failures[0].value("status", -1), 0) << failures[0].dump();
  const std::string message = failures[0].value("message", "");
  EXPECT_TRUE(message.starts_with("error.")) << message;
  if (c.fault == Fault::unavailable) {
    EXPECT_NE(message.find("503"), std::string::npos) << message;
  }
  // The row and its card stay, marked for the sync's re-push; a deletion keeps its row too.
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = 'c'"), "1");
  EXPECT_EQ(q("SELECT dirty || '|' || IFNULL(push_status, '-') || '|' || vcard_data FROM raw_contacts"),
            "1|failed_transient|CARD");
  if (c.op == Op::create) {
    EXPECT_EQ(q("SELECT IFNULL(etag, '-') FROM raw_contacts"), "-") << "no ETag stamped from a failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileDavPush,
    ::testing::Values(PushCase{Op::create, Fault::unavailable}, PushCase{Op::update, Fault::unavailable},
                      PushCase{Op::remove, Fault::unavailable}, PushCase{Op::create, Fault::silent},
                      PushCase{Op::remove, Fault::silent}),
    [](const auto& info) {
      return op_name(info.param.op) + (info.param.fault == Fault::unavailable ? "Answered503" : "NeverAnswered");
    });

class RefusedDavPush : public HostileDavPush {};

// A 400 is the server's last word on these bytes: one PUT (and the read that tells it from an earlier send the
// server took), the failure told with its status, and no re-push of the same card until the user edits it.
TEST_P(RefusedDavPush, IsSentOnceAndAgainOnlyAfterTheUserEditsTheCard) {
  fake.script(kCardPath, {{.status = 400, .body = std::string("unreadable card"), .times = 0}});
  const auto puts = [this] {
    const auto all = fake.journal_for(kCardPath);
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "PUT"; });
  };
  push();
  EXPECT_EQ(puts(), 1);
  {
    std::lock_guard lock(heard_lock);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].value("status", -1), 400) << failures[0].dump();
  }
  EXPECT_EQ(q("SELECT dirty || '|' || IFNULL(push_status, '-') || '|' || IFNULL(etag, '-') FROM raw_contacts"),
            "1|failed_refused|-");
  const caldav::client::DavCredentials creds{fake.origin(), "a@example.org", caldav::client::BasicAuth{"pw"}};
  using caldav::push_gate::PushScanMode;
  for (auto mode : {PushScanMode::Manual, PushScanMode::Scheduled}) {
    auto pass = test::run(brimlet::contacts::sync::repush_dirty(pool, "acc", creds, app, mode));
    ASSERT_TRUE(pass) << pass.error();
  }
  EXPECT_EQ(puts(), 1);

  // The user's edit is a new version: the next pass sends it, and the server takes it.
  fake.clear_scripts();
  fake.script(kCardPath, {{.status = 201, .headers = {{"ETag", "\"e1\""}}, .times = 0}});
  brimlet::contacts::provider::ContactUpdate edit{.id = "c", .display_name = std::string("Sora Kim"),
                                                  .vcard_data = std::string("CARD2")};
  ASSERT_TRUE(test::run(brimlet::contacts::provider::update_contact(pool, std::move(edit))));
  auto pass = test::run(brimlet::contacts::sync::repush_dirty(pool, "acc", creds, app, PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(puts(), 2);
  EXPECT_EQ(q("SELECT IFNULL(push_status, '-') FROM raw_contacts"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Refused, RefusedDavPush, ::testing::Values(PushCase{Op::create, Fault::unavailable}),
                         [](const auto& info) { return op_name(info.param.op); });

// An edit sent on an ETag the server no longer has meets 412, and the server's copy is read before the failure is
// told. Another client's card read whole wins at once, so the contact never shows the dropped edit; a read that tells
// nothing (no ETag, a server error) decides nothing: the edit waits, out of date, and nothing is told before the copy
// reads (it may be an earlier send of ours the server took); a card gone from its address keeps the edit, listed as
// not sent.
struct ConflictCase {
  const char* name;
  FakeAnswer copy;  // the answer to the read of the server's copy
  const char* row;  // display name | dirty | push state | card, or "gone"
  int status;       // the failure event's; -1: nothing told
};

void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class ConflictedUpdate : public ScriptedDavContact, public ::testing::WithParamInterface<ConflictCase> {
 protected:
  void SetUp() override { set_up(true); }
};

const char* const kTheirCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora (theirs)\r\nTEL:+1 555 0199\r\nEND:VCARD\r\n";

TEST_P(ConflictedUpdate, TheServersCopyIsReadBeforeTheFailureIsTold) {
  fake.script(brimlet::testing::FakeMatch{.method = "PUT", .path = kCardPath}, {{.status = 412, .times = 0}});
  // Every read of the server's copy meets the same answer: the push reads it once to tell its own earlier write
  // from another client's, and the conflict once more to show it.
  FakeAnswer copy = GetParam().copy;
  copy.times = 0;
  fake.script(brimlet::testing::FakeMatch{.method = "GET", .path = kCardPath}, {copy});
  std::string row_when_told;
  app.listen("db:contact_sync_failed", [this, &row_when_told](const nlohmann::json&) {
    row_when_told = q("SELECT COALESCE((SELECT display_name FROM raw_contacts WHERE id = 'c'), 'gone')");
  });
  ContactUpdatePush edit{"acc", "c", fake.origin() + kCardPath, "CARD (mine)", token,
                         caldav::client::IpcPutPre{std::string("\"e0\""), caldav::client::IpcPutPre::Explicit{"\"e0\""}}};
  rt::block_on(rt::process_executor(), push_contact_update(app, pool, std::move(edit), std::nullopt, nullptr));
  {
    std::lock_guard lock(heard_lock);
    ASSERT_EQ(failures.size(), GetParam().status < 0 ? 0u : 1u);
    if (GetParam().status >= 0) EXPECT_EQ(failures[0].value("status", 0), GetParam().status) << failures[0].dump();
  }
  const std::string row = q("SELECT COALESCE((SELECT display_name || '|' || dirty || '|' || IFNULL(push_status, '-') || "
                            "'|' || vcard_data FROM raw_contacts WHERE id = 'c'), 'gone')");
  EXPECT_EQ(row, GetParam().row);
  if (GetParam().status < 0) {
    EXPECT_EQ(q("SELECT out_of_date FROM raw_contacts WHERE id = 'c'"), "1");
  } else {
    EXPECT_EQ(row_when_told, row.substr(0, row.find('|')));
  }
  if (row.starts_with("Sora (theirs)")) {
    EXPECT_EQ(q("SELECT etag FROM raw_contacts WHERE id = 'c'"), "\"e9\"");
    EXPECT_EQ(q("SELECT group_concat(data1) FROM raw_contacts_data WHERE raw_contact_id = 'c'"), "+1 555 0199");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ConflictedUpdate,
    ::testing::Values(
        ConflictCase{"TheirCard", {.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = std::string(kTheirCard)},
                     "Sora (theirs)|0|failed_conflict|BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora (theirs)\r\n"
                     "TEL:+1 555 0199\r\nEND:VCARD\r\n",
                     412},
        ConflictCase{"GoneFromTheServer", {.status = 404, .body = std::string("")}, "Sora|1|failed_refused|CARD", 404},
        // Waiting for a later try, which reads the copy again.
        ConflictCase{"NoCard", {.status = 200, .body = std::string("<html>maintenance</html>")},
                     "Sora|1|failed_transient|CARD", -1},
        ConflictCase{"Unavailable", {.status = 503, .body = std::string("maintenance"), .times = 0},
                     "Sora|1|failed_transient|CARD", -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::commands::contacts
