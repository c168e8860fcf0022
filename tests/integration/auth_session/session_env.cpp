/*
 * Supplies the state and helpers that the session tests run on. The fake backend lives for the
 * whole program, while each `SessionTest` resets it, opens a migrated database in its own
 * directory and puts the real clock back. Helpers write rows and encrypted token pairs directly
 * into that database, the code under test works on the same pool, and further helpers read the
 * decrypted result or count what reached the fake. `EventLog` collects application events under a
 * mutex, because listeners and the test may run on different threads.
 */
#include "integration/auth_session/session_env.h"

#include "config/rfc3339.h"
#include "support/fake_zeph_program.h"

namespace brimlet::testing {
namespace {

// GoogleTest takes ownership of the environment, so the pointer is not deleted here. Registering
// it in a static initialiser puts it in place before the tests run.
auto* const kProgram =
    static_cast<FakeZephProgram*>(::testing::AddGlobalTestEnvironment(new FakeZephProgram("session-machine")));

}  // namespace

FakeZeph& fake() { return kProgram->fake(); }
std::shared_ptr<platform::http::ZephHttpClient> client() { return platform::http::ZephHttpClient::shared(); }

EventLog::EventLog(platform::AppHandle app, std::vector<std::string> names) {
  for (const auto& name : names) {
    // The listener holds its own reference to the state and its own copy of the name, so it does
    // not depend on the log or the loop variable.
    app.listen(name, [state = state_, name](const nlohmann::json& payload) {
      std::lock_guard lock(state->mutex);
      // A string payload is kept bare, so an account id compares equal to `acc-1`; `dump()` would
      // put quotes around it.
      state->seen.emplace_back(name, payload.is_string() ? payload.get<std::string>() : payload.dump());
    });
  }
}

int EventLog::count(const std::string& name, const std::string& account_id) const {
  std::lock_guard lock(state_->mutex);
  int n = 0;
  for (const auto& [event, id] : state_->seen) n += event == name && id == account_id;
  return n;
}

SessionTest::SessionTest() {
  fake().reset();
  pool = test::migrated_pool(dir.path());
  auth::rework::testing::set_wall_clock(nullptr);
}

// The clock is shared by the whole process. Clearing it here also covers a test that stopped at a
// failed assertion.
SessionTest::~SessionTest() { auth::rework::testing::set_wall_clock(nullptr); }

// A failed assertion leaves only this helper, and the calling test goes on with the failure
// recorded.
void SessionTest::exec(const std::string& sql) {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  auto done = conn->get().exec(sql);
  ASSERT_TRUE(done) << done.error().text();
}

std::string SessionTest::scalar(const std::string& sql) {
  auto conn = run(pool->acquire());
  auto rows = db::query_texts(conn->get(), sql);
  if (!rows) return "error: " + rows.error().text();
  return rows->empty() ? "<none>" : rows->front();
}

// The values are placed in the SQL text as they are, so none may contain a single quote.
void SessionTest::add_account(const std::string& id, const std::string& email, bool is_main,
                              const std::string& provider, const std::string& created) {
  exec("INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES ('" + id +
       "', '" + email + "', 'N', '" + provider + "', " + (is_main ? "1" : "0") + ", '" + created + "', '" + created +
       "')");
}

// The row id is derived from the account, as in `tok-acc-1`, so a second call replaces the first
// pair instead of adding another.
void SessionTest::store_pair(const std::string& account_id, const std::string& access, const std::string& refresh) {
  auto a = account::credential::encrypt(access);
  auto r = account::credential::encrypt(refresh);
  ASSERT_TRUE(a && r);
  auto conn = run(pool->acquire());
  auto done = db::execute(conn->get(),
                          "INSERT OR REPLACE INTO oauth_tokens (id, account_id, service, provider, access_token, "
                          "refresh_token, token_type, expires_at, created_at, updated_at) VALUES (?, ?, 'rework', "
                          "'brimlet', ?, ?, 'JWT', '', ?, ?)",
                          "tok-" + account_id, account_id, *a, *r, config::rfc3339::now_utc(),
                          config::rfc3339::now_utc());
  ASSERT_TRUE(done) << done.error().text();
}

std::string SessionTest::stored_access(const std::string& account_id) {
  auto text = scalar("SELECT access_token FROM oauth_tokens WHERE service = 'rework' AND account_id = '" + account_id +
                     "'");
  // The marker for a missing row is not a stored token, so it is returned before decryption.
  if (text == "<none>") return text;
  return account::credential::decrypt_or_legacy(text).value_or("undecryptable");
}

std::string SessionTest::stored_refresh(const std::string& account_id) {
  auto text = scalar("SELECT refresh_token FROM oauth_tokens WHERE service = 'rework' AND account_id = '" +
                     account_id + "'");
  if (text == "<none>") return text;
  return account::credential::decrypt_or_legacy(text).value_or("undecryptable");
}

void SessionTest::set_wall(std::int64_t t) {
  auth::rework::testing::set_wall_clock(
      [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(t)); });
}

// Counts requests as they arrived, including those the fake answered with an error.
std::size_t SessionTest::mutations(const std::string& operation) const {
  std::size_t n = 0;
  for (const auto& r : fake().journal_for("/graphql")) n += r.operation == operation;
  return n;
}

}  // namespace brimlet::testing
