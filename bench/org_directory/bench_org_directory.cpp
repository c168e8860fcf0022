// The organisation directory's two hot paths. `orgchart_sync_users_per_s`: `perform_sync` (force) pulling a
// 10,000-user chart in 1,000 departments from the fake backend and replacing the stored snapshot, against libcurl
// fetching the same body with the same token plus the users' rows as bare prepared INSERTs in one transaction.
// `directory_lookup_10k`: the chart look-up and the shared-contact look-up for 10,000 addresses (one in five a
// miss) over 10,000 chart users and 100,000 cached contacts, against the literal statements they stand in for.
// Medians of five turns.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "account/credential.h"
#include "config/rfc3339.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "orgchart/commands.h"
#include "orgchart/storage.h"
#include "platform/http/client.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "shared_contacts/storage.h"
#include "support/fake_zeph.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
// A multiple of kDepartments, so the stride in chart_payload gives each department exactly ten
// members.
constexpr int kUsers = 10000;
constexpr int kDepartments = 1000;
constexpr int kContacts = 100000;
constexpr int kRounds = 5;

// Blocks the calling thread until the coroutine finishes on the process runtime's executor, so
// main must install that runtime before the first call.
template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// Sorts its own copy, so the caller's rounds keep their order. The vector must not be empty; an
// even count gives the upper of the two middle values, and five rounds give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

json chart_payload() {
  json departments = json::array(), users = json::array();
  for (int d = 0; d < kDepartments; ++d) {
    json members = json::array();
    // User i belongs to department i % kDepartments: d3 gets u3, u1003, and so on up to u9003.
    for (int i = d; i < kUsers; i += kDepartments) members.push_back({{"user_id", "u" + std::to_string(i)}, {"position", i}});
    // Departments form a tree by dividing the index by ten: d999 sits under d99, then d9, then d0.
    // d0 needs its own case because 0 / 10 is 0, which would make it its own parent.
    departments.push_back({{"id", "d" + std::to_string(d)}, {"name", "Department " + std::to_string(d)},
                           {"parent_id", d == 0 ? json(nullptr) : json("d" + std::to_string(d / 10))}, {"members", members}});
  }
  for (int i = 0; i < kUsers; ++i) {
    const std::string n = std::to_string(i);
    users.push_back({{"id", "u" + n}, {"account", "user" + n + "@corp.test"}, {"display_name", "사용자 " + n},
                     {"emails", json::array({{{"address", "user" + n + "@corp.test"}, {"primary", true}},
                                             {{"address", "alias" + n + "@corp.test"}, {"type", "alias"}}})},
                     {"phones", json::array({{{"type", "Work"}, {"value", "+82-2-000-" + n}}})},
                     {"profile_photo_url", "https://photos.test/" + n}, {"profile_photo_hash", "h" + n}});
  }
  return {{"data", {{"departments", departments}, {"users", users}}}};
}

// Wipes the directory first, so every store starts empty with just the migrated schema. Both sides
// get their stores here and so write under the same schema and key settings. A failure throws and
// ends the bench through main's catch.
db::pool::PoolHandle store(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, 'f')));
  if (!pool) throw std::runtime_error(pool.error().text());
  auto migrated = run(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  return *pool;
}

// Owns one easy handle for all rounds, which lets libcurl keep its connection open from one
// request to the next.
struct CurlGet {
  CURL* h = curl_easy_init();
  ~CurlGet() { curl_easy_cleanup(h); }
  // libcurl calls this once per received chunk, so it appends. It must return the full byte count:
  // any other value makes libcurl abort the transfer.
  static std::size_t sink(char* p, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  // The write target is a local, so the options are set again on every call. libcurl does not copy
  // the header list, which therefore has to outlive the transfer and is freed only after it. A
  // failed transfer returns whatever arrived; an empty body then makes json::parse throw in
  // sync_bench.
  std::string get(const std::string& url, const std::string& token, const std::string& ca) {
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: JWT " + token).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlGet::sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    return body;
  }
};

// Serves one chart from the fake backend, then lets both sides fetch and store it in turn, each
// into its own database. The account and token rows have to be in place before the first sync.
void sync_bench(testing::FakeZeph& fake, const std::filesystem::path& root) {
  const json payload = chart_payload();
  fake.control("POST", "/__fake/orgchart", {{"payload", payload}, {"etag", "\"bench\""}});
  auto pool = store(root / "sync");
  test::exec(pool,
             "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
             "('acc', 'me@corp.test', 'Me', 'imap', 1, 'x', 'x')");
  const auto tokens = fake.issue_tokens("me@corp.test", std::chrono::hours(10));
  {
    // The store receives the tokens encrypted, while the curl side sends the plain access token
    // from the same issue.
    auto a = account::credential::encrypt(tokens.access);
    auto r = account::credential::encrypt(tokens.refresh);
    auto conn = run(pool->acquire());
    (void)db::execute(conn->get(),
                      "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, "
                      "token_type, expires_at, created_at, updated_at) VALUES ('tok', 'acc', 'rework', 'brimlet', ?, ?, "
                      "'JWT', '', ?, ?)",
                      *a, *r, config::rfc3339::now_utc(), config::rfc3339::now_utc());
  }
  auto app = platform::AppHandle::create();
  orgchart::commands::OrgChartDeps deps{{pool, app, platform::http::ZephHttpClient::shared(), fake.api_base()}, app,
                                        std::make_shared<photo_cache::mem::PhotoMemCache>()};
  auto peer_pool = store(root / "peer");
  CurlGet curl;
  std::vector<double> ours, peer;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    // The chart and its etag stay the same in all rounds; the last argument is the force flag.
    auto synced = run(orgchart::commands::perform_sync(deps, "acc", true));
    // The clock is read before the result is checked, and a failed sync throws instead of adding a
    // rate.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!synced) throw std::runtime_error(synced.error().debug_text());
    ours.push_back(kUsers / s);

    // The peer's time covers the download, the JSON parse, clearing the table, the inserts and the
    // commit.
    t0 = Clock::now();
    const std::string body = curl.get(fake.api_base() + "/org_chart/get_org_chart", tokens.access, fake.ca_file());
    const json parsed = json::parse(body);
    auto tx = run(db::pool::begin_immediate(peer_pool));
    (void)tx->conn().exec("DELETE FROM orgchart_users");
    // Prepared once and rebound for each user, so the SQL is not parsed 10,000 times.
    auto stmt = tx->conn().prepare(
        "INSERT INTO orgchart_users (id, account, display_name, emails_json, phones_json) VALUES (?, ?, ?, ?, ?)");
    for (const auto& u : parsed["data"]["users"]) {
      stmt->bind_all(u["id"].get<std::string>(), u["account"].get<std::string>(), u["display_name"].get<std::string>(),
                     u["emails"].dump(), u["phones"].dump());
      (void)stmt->run();
      (void)stmt->reset();
    }
    // Lets go of the statement before the transaction it was prepared on commits.
    stmt = {};
    (void)tx->commit();
    peer.push_back(kUsers / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double o = median(ours), p = median(peer);
  std::printf("chart sync: %d users in %d departments, ours %.0f users/s, curl + bare inserts %.0f users/s\n", kUsers,
              kDepartments, o, p);
  std::printf("RESULT orgchart_sync_users_per_s ours=%.1f peer=%.1f ratio=%.3f unit=users/s\n", o, p, o / p);
}

// Fills one store with chart users and contacts, then looks up the same addresses through the
// storage functions and through plain SQL. Both sides only read, so they can share the store.
void lookup_bench(const std::filesystem::path& root) {
  auto pool = store(root / "lookup");
  const json payload = chart_payload();
  std::vector<orgchart::models::OrgChartUser> users;
  for (int i = 0; i < kUsers; ++i) {
    orgchart::models::OrgChartUser u;
    u.id = "u" + std::to_string(i);
    u.account = "user" + std::to_string(i) + "@corp.test";
    u.display_name = "사용자 " + std::to_string(i);
    // The account is also the primary address; the alias appears only in this list, so finding it
    // requires searching beyond the account.
    u.emails = {{u.account, std::nullopt, true}, {"alias" + std::to_string(i) + "@corp.test", "alias", false}};
    users.push_back(std::move(u));
  }
  (void)run(orgchart::storage::upsert_snapshot(pool, {}, users, {}, {}));
  {
    auto tx = run(db::pool::begin_immediate(pool));
    auto stmt = tx->conn().prepare(
        "INSERT INTO shared_contacts (id, display_name, primary_email, deleted, raw_json) VALUES (?, ?, ?, ?, '{}')");
    for (int i = 0; i < kContacts; ++i) {
      // Stored in mixed case, so the lower-case look-ups match only if case is ignored. Every
      // fiftieth contact is marked deleted, 2,000 in all.
      stmt->bind_all("c" + std::to_string(i), "연락처 " + std::to_string(i), "Contact" + std::to_string(i) + "@Partner.test",
                     static_cast<std::int64_t>(i % 50 == 0));
      (void)stmt->run();
      (void)stmt->reset();
    }
    stmt = {};
    (void)tx->commit();
  }
  std::vector<std::string> addresses;
  // The data hold a match for 8,000 of the 10,000 addresses. The contact numbers stay in range
  // (9997 * 7 = 69,979) and never hit a deleted row: that would need i to be a multiple of 50, but
  // here i % 5 is 2.
  for (int i = 0; i < 10000; ++i) {
    switch (i % 5) {
      case 0: addresses.push_back("nobody" + std::to_string(i) + "@else.test"); break;
      case 1: addresses.push_back("ALIAS" + std::to_string(i) + "@corp.test"); break;
      case 2: addresses.push_back("contact" + std::to_string(i * 7) + "@partner.test"); break;
      default: addresses.push_back("user" + std::to_string(i) + "@corp.test");
    }
  }
  std::vector<double> ours, peer;
  std::size_t hits_ours = 0, hits_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Reset each round, so the printed hits are those of the last round and not a sum.
    hits_ours = hits_peer = 0;
    auto t0 = Clock::now();
    for (const auto& a : addresses) {
      auto org = run(orgchart::storage::find_user_by_email(pool, a));
      // The first test is for a query that succeeded, the second for a user found. An error counts
      // as not found and falls through to the contacts, so a miss pays for both look-ups.
      if (org && *org) { ++hits_ours; continue; }
      auto shared = run(shared_contacts::storage::find_by_email_case_insensitive(pool, a));
      if (shared && *shared) ++hits_ours;
    }
    ours.push_back(addresses.size() / std::chrono::duration<double>(Clock::now() - t0).count());
    // The literal statements scan every chart user's list (and every cached contact) per address: a sample of
    // the same mix keeps a turn within seconds; the figure compared is the rate.
    const std::size_t sample = 500;
    t0 = Clock::now();
    auto conn = run(pool->acquire());
    // The first 500 addresses hold 100 of each i % 5 case, the same proportions as the full list.
    for (std::size_t k = 0; k < sample; ++k) {
      const auto& a = addresses[k];
      std::string lowered = a;
      // The cast matters because std::tolower is undefined for negative char values.
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto org = conn->get().prepare(db::Cached{
          "SELECT u.id FROM orgchart_users u WHERE LOWER(u.account) = ? OR EXISTS ( SELECT 1 FROM "
          "json_each(u.emails_json) AS je WHERE LOWER(json_extract(je.value, '$.address')) = ? ) LIMIT 1"});
      org->bind_all(lowered, lowered);
      if (org->step().value_or(false)) { ++hits_peer; continue; }
      // NOT INDEXED forbids SQLite to use an index here, which forces the full scan.
      auto shared = conn->get().prepare(db::Cached{
          "SELECT id FROM shared_contacts NOT INDEXED WHERE LOWER(primary_email) = ? AND deleted = 0 LIMIT 1"});
      shared->bind_all(lowered);
      if (shared->step().value_or(false)) ++hits_peer;
    }
    // Divides by the sample and not by the address count: 500 look-ups in 2 s are 250/s.
    peer.push_back(sample / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The same first addresses through both, for the differential.
  std::size_t sample_hits_ours = 0;
  // Untimed. hits_ours covers all 10,000 addresses but hits_peer only 500, so ours are counted
  // again over the same 500; the data hold 400 matches there. The two counts are only printed, and
  // a difference does not change the exit code.
  for (std::size_t k = 0; k < 500; ++k) {
    auto org = run(orgchart::storage::find_user_by_email(pool, addresses[k]));
    if (org && *org) { ++sample_hits_ours; continue; }
    auto shared = run(shared_contacts::storage::find_by_email_case_insensitive(pool, addresses[k]));
    if (shared && *shared) ++sample_hits_ours;
  }
  const double o = median(ours), p = median(peer);
  std::printf("look-ups: %zu addresses, %zu hits; first 500: ours %zu hits, literal statements %zu; ours %.0f/s, literal %.0f/s\n",
              addresses.size(), hits_ours, sample_hits_ours, hits_peer, o, p);
  std::printf("RESULT directory_lookup_10k ours=%.1f peer=%.1f ratio=%.3f unit=lookups/s\n", o, p, o / p);
}

}  // namespace
}  // namespace brimlet::bench

// The runtime, the fake backend's environment and the credential key are all set up before
// sync_bench, which runs coroutines, creates the HTTP client and encrypts tokens.
int main() {
  using namespace brimlet;
  // Line buffering makes each result line appear as it is printed, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
  testing::FakeZeph fake;
  for (const auto& [name, value] : fake.environment()) ::setenv(name.c_str(), value.c_str(), 1);
  account::credential::testing::reset_key_for_tests("bench-org-directory");
  // The process id keeps runs at the same time out of each other's directories.
  const auto root = std::filesystem::temp_directory_path() / ("bench-org-directory-" + std::to_string(::getpid()));
  try {
    bench::sync_bench(fake, root);
    bench::lookup_bench(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_org_directory: %s\n", e.what());
    // The pools are locals of the bench functions, so unwinding has already destroyed them when
    // their files are removed.
    std::filesystem::remove_all(root);
    return 1;
  }
  std::filesystem::remove_all(root);
  return 0;
}
