// bench_contact_sync: a Google account's first contact sync of 10,000 persons by the program's pass into an empty
// encrypted store, and a pass over the unchanged account; beside libcurl on one keep-alive TLS connection sending
// the same GETs and decoding each page, plus, for the first sync, the same rows written by bare prepared INSERTs
// (one transaction a page) into an encrypted store of this build. The two sides take turns, so that a drift of the
// machine over the run falls on both. No RESULT unless the store equals the server.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/credential.h"
#include "contacts/google_sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/own_store.h"
#include "support/process_memory.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
constexpr const char* kEmail = "bench@gmail.test";
constexpr int kPersons = 10'000;
constexpr int kRounds = 21;
constexpr int kFirstSyncs = 3;
constexpr const char* kMask =
    "names,nicknames,emailAddresses,phoneNumbers,organizations,addresses,biographies,photos,urls,birthdays,events,"
    "relations,imClients,metadata";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename T>
T on_runtime(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

template <typename Body>
auto with_conn(db::pool::PoolHandle pool, Body body) {
  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [pool, body]() -> asio::awaitable<decltype(body(std::declval<db::Connection&>()))> {
        auto conn = co_await pool->acquire();
        if (!conn) throw std::runtime_error(conn.error().text());
        co_return body(conn->get());
      },
      asio::use_future);
  ctx.run();
  return done.get();
}

long long scalar(db::pool::PoolHandle pool, const std::string& sql) {
  return with_conn(pool, [sql](db::Connection& c) {
    auto v = db::query_int(c, sql);
    return v ? v->value_or(0) : -1LL;
  });
}

// The peer: libcurl on one handle (one keep-alive connection), the same GETs, each page decoded.
class CurlPeer {
 public:
  CurlPeer(std::string origin, std::string ca, std::string token)
      : origin_(std::move(origin)), ca_(std::move(ca)), auth_("Authorization: Bearer " + std::move(token)) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, auth_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlPeer::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~CurlPeer() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Json get(const std::string& path_and_query) {
    body_.clear();
    const std::string url = origin_ + path_and_query;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(curl_) != CURLE_OK) throw std::runtime_error("curl failed: " + url);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) throw std::runtime_error("curl answered " + std::to_string(status) + ": " + url);
    return Json::parse(body_);
  }

 private:
  static size_t write(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string origin_, ca_, auth_, body_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

std::string connections_query(const std::string& sync, const std::string& page) {
  std::string q = std::string("/google/people/v1/people/me/connections?personFields=") + kMask +
                  "&pageSize=500&requestSyncToken=true";
  if (!sync.empty()) q += "&syncToken=" + sync;
  if (!page.empty()) q += "&pageToken=" + page;
  return q;
}

// Every page, with its rows INSERTed into `pool` (a transaction a page) when one is given; the last sync token.
std::string peer_listing(CurlPeer& peer, const std::string& sync, db::pool::PoolHandle pool, long long& count) {
  std::string page, next_sync;
  while (true) {
    Json answer = peer.get(connections_query(sync, page));
    const Json persons = answer.value("connections", Json::array());
    count += static_cast<long long>(persons.size());
    if (pool) {
      with_conn(pool, [&](db::Connection& c) {
        (void)c.exec("BEGIN IMMEDIATE");
        auto stmt = c.prepare(
            "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, etag, url, display_name, has_phone, "
            "has_email, dirty, deleted, created_at, updated_at) VALUES (?, 'pb', 'peer', ?, ?, ?, ?, ?, ?, 0, 0, 't', 't')");
        for (const auto& p : persons) {
          const std::string rn = p.value("resourceName", "");
          std::string name;
          if (p.contains("names")) name = p["names"][0].value("givenName", "") + " " + p["names"][0].value("familyName", "");
          stmt->bind_all(rn, rn, p.value("etag", ""), rn, name, p.contains("phoneNumbers"), p.contains("emailAddresses"));
          (void)stmt->run();
          (void)stmt->reset();
        }
        (void)c.exec("COMMIT");
        return 0;
      });
    }
    next_sync = answer.value("nextSyncToken", next_sync);
    page = answer.value("nextPageToken", "");
    if (page.empty()) break;
  }
  return next_sync;
}

int run() {
  account::credential::testing::reset_key_for_tests(std::string("bench-gpeople"));
  testing::FakeZeph fake;
  for (const auto& [name, value] : fake.environment()) ::setenv(name.c_str(), value.c_str(), 1);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  fake.control("POST", "/__fake/people",
               {{"email", kEmail}, {"count", kPersons}, {"groups", {{{"name", "Team"}, {"members", {0, 1, 2, 3, 4}}}}}});
  const std::string token = fake.gmail_token(kEmail);

  const auto dir = std::filesystem::temp_directory_path() / ("bench-contact-sync-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto sealed = account::credential::encrypt(token);
  auto our_store = [&](int round) {
    auto pool = fresh_store(dir / ("ours" + std::to_string(round)), 'a');
    with_conn(pool, [&](db::Connection& c) {
      (void)c.exec(std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                               "('gacc', '") + kEmail + "', 'Bench', 'gmail', 't', 't'); INSERT INTO oauth_tokens (id, "
                               "account_id, service, provider, access_token, token_type, expires_at, created_at, "
                               "updated_at) VALUES ('gtok', 'gacc', 'gmail_api', 'google', '" + *sealed +
                               "', 'Bearer', '2099-01-01T00:00:00Z', 't', 't')");
      return 0;
    });
    return pool;
  };
  auto peer_store = [&](int round) {
    auto pool = fresh_store(dir / ("peer" + std::to_string(round)), 'b');
    with_conn(pool, [](db::Connection& c) {
      (void)c.exec("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('peer', "
                   "'p@x', 'P', 'gmail', 't', 't'); INSERT INTO address_books (id, account_id, name, url, is_sync, "
                   "is_shared, is_default, created_at, updated_at) VALUES ('pb', 'peer', 'P', 'p', 1, 0, 0, 't', 't')");
      return 0;
    });
    return pool;
  };

  // The first sync, each time into a new store, ours and the peer's taking turns; the median of each. The memory
  // bound is read on the first of ours, the one a fresh start of the program meets (it goes first).
  rt::Runtime runtime(2);
  rt::CancellationToken cancel;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  db::pool::PoolHandle pool;
  std::unique_ptr<CurlPeer> peer;
  std::vector<double> ours_first, peer_first;
  double rss_growth_mb = 0;
  long long rows = 0;
  std::string sync_token;
  auto our_first_sync = [&](int round) {
    pool = our_store(round);
    const auto rss_before = testing::resident_bytes();
    testing::reset_peak_resident();
    const auto start = Clock::now();
    auto first = on_runtime(runtime.executor(), contacts::google_sync::run_google_pass(pool, "gacc", cancel));
    ours_first.push_back(seconds_since(start));
    if (round == 0) {
      rss_growth_mb =
          static_cast<double>(testing::peak_resident_bytes() - std::min(testing::peak_resident_bytes(), rss_before)) /
          (1024.0 * 1024.0);
    }
    if (!first) {
      std::fprintf(stderr, "first sync failed: %s\n", first.error().c_str());
      return false;
    }
    rows = scalar(pool, "SELECT COUNT(*) FROM raw_contacts WHERE account_id = 'gacc' AND dirty = 0");
    const Json server = fake.control("GET", std::string("/__fake/people?email=") + kEmail);
    if (rows != static_cast<long long>(server["persons"].size()) || first->second != rows) {
      std::printf("CHECK first_sync_rows FAILED rows=%lld fake=%zu\n", rows, server["persons"].size());
      return false;
    }
    return true;
  };
  auto peer_first_sync = [&](int round) {
    auto into = peer_store(round);
    peer = std::make_unique<CurlPeer>(fake.origin(), fake.ca_file(), token);
    long long count = 0;
    const auto start = Clock::now();
    sync_token = peer_listing(*peer, "", into, count);
    peer_first.push_back(seconds_since(start));
    if (count != kPersons) {
      std::printf("CHECK peer_rows FAILED %lld\n", count);
      return false;
    }
    return true;
  };
  // Who goes first alternates too: the second of a round meets the fake just after it served the same listing.
  for (int round = 0; round < kFirstSyncs; ++round) {
    const bool ok = round % 2 == 0 ? our_first_sync(round) && peer_first_sync(round)
                                   : peer_first_sync(round) && our_first_sync(round);
    if (!ok) return 1;
  }
  std::printf("CHECK first_sync_rows ok (%lld rows, %d times)\n", rows, kFirstSyncs);

  // The unchanged passes, ours and the peer's taking turns so that both meet the machine as it is at that moment
  // (its load and its caches drift over a run by more than the difference measured). Each of ours is timed inside
  // the runtime where it runs, as the sync loop runs it: the wake-up that hands it over is the benchmark's, not the
  // pass's. The peer times its loop on its own thread, on the connection its first sync opened.
  const std::string fingerprint = "SELECT COUNT(*) * 1000003 + SUM(length(updated_at) + unicode(substr(updated_at, -8))) "
                                  "FROM raw_contacts";
  const long long before = scalar(pool, fingerprint);
  fake.clear_journal();
  auto timed_pass = [&]() -> asio::awaitable<std::pair<double, bool>> {
    const auto start = Clock::now();
    auto pass = co_await contacts::google_sync::run_google_pass(pool, "gacc", cancel);
    co_return std::pair{seconds_since(start), pass.has_value()};
  };
  auto one_peer_pass = [&]() {
    long long count = 0;
    const auto start = Clock::now();
    (void)peer_listing(*peer, sync_token, nullptr, count);
    (void)peer->get("/google/people/v1/contactGroups?pageSize=200&groupFields=name,groupType,memberCount");
    (void)peer->get("/google/people/v1/contactGroups:batchGet?maxMembers=25000&groupFields=name,groupType,memberCount&resourceNames=contactGroups/g10001");
    return seconds_since(start);
  };
  std::vector<double> ours_quiet, peer_quiet;
  bool passes_ok = true;
  for (int i = 0; i < kRounds; ++i) {
    auto [seconds, ok] = on_runtime(runtime.executor(), timed_pass());
    ours_quiet.push_back(seconds);
    passes_ok = passes_ok && ok;
    peer_quiet.push_back(one_peer_pass());
  }
  // For reference, not the figure: each side's passes back to back, every cache warm from the pass before, which
  // no pass of the program meets (its passes are minutes apart).
  auto back_to_back = [&]() -> asio::awaitable<std::pair<std::vector<double>, bool>> {
    std::vector<double> times;
    bool all_ok = true;
    for (int i = 0; i < kRounds; ++i) {
      auto [seconds, ok] = co_await timed_pass();
      times.push_back(seconds);
      all_ok = all_ok && ok;
    }
    co_return std::pair{std::move(times), all_ok};
  };
  auto [ours_hot, hot_ok] = on_runtime(runtime.executor(), back_to_back());
  passes_ok = passes_ok && hot_ok;
  std::vector<double> peer_hot;
  for (int i = 0; i < kRounds; ++i) peer_hot.push_back(one_peer_pass());
  peer.reset();
  curl_global_cleanup();
  const auto requests = fake.journal();
  const auto ours_requests = std::count_if(requests.begin(), requests.end(), [](const testing::FakeRequest& r) {
    return std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) { return h.first == "User-Agent"; });
  });
  const bool quiet = passes_ok && ours_requests == 6 * kRounds &&
                     requests.size() == static_cast<std::size_t>(12 * kRounds) && scalar(pool, fingerprint) == before;
  if (!quiet) {
    std::printf("CHECK unchanged_pass FAILED (%zu requests, %td of ours)\n", requests.size(), ours_requests);
    return 1;
  }
  std::printf("CHECK unchanged_pass ok (three GETs a pass, no contact row written)\n");

  const double ours_rate = static_cast<double>(rows) / median(ours_first);
  const double peer_rate = static_cast<double>(rows) / median(peer_first);
  const double ours_pass = 1.0 / median(ours_quiet);
  const double peer_pass = 1.0 / median(peer_quiet);
  std::printf("first sync (median of %d): ours %.2f s; peer %.2f s\n", kFirstSyncs, median(ours_first),
              median(peer_first));
  std::printf("peak RSS growth %.1f MB (bound 256 MB)\n", rss_growth_mb);
  std::printf("RESULT people_first_sync_contacts_per_s ours=%.0f peer=%.0f ratio=%.3f unit=contacts/s\n", ours_rate,
              peer_rate, ours_rate / peer_rate);
  std::printf("RESULT people_unchanged_pass_per_s ours=%.1f peer=%.1f ratio=%.3f unit=passes/s\n", ours_pass, peer_pass,
              ours_pass / peer_pass);
  std::printf("back to back (warm caches, for reference): ours %.1f passes/s, peer %.1f, ratio %.3f\n",
              1.0 / median(ours_hot), 1.0 / median(peer_hot), median(peer_hot) / median(ours_hot));
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace brimlet::bench

int main() { return brimlet::bench::run(); }
