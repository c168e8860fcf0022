// A collection holding 20,000 events in one resource (what some servers keep for an imported calendar), against
// the same events as 20,000 resources of their own, both on the fake backend's DAV side over HTTPS (Radicale
// refuses to serve a resource of several UIDs) and pulled as the sync pass pulls them (`sync_one_collection`, then
// the occurrences of the account's window) into an empty encrypted store: the first pull, an unchanged pass, the
// store's growth, the text the rows keep, and the longest an edit waited for the write lock while the pull and,
// apart, its expansion ran (a writer of its own asks every 5 ms).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "caldav/client/dav_clients.h"
#include "calendar/coverage.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/imported_calendar.h"
#include "support/line_peer.h"
#include "support/peer_watch.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using testing::imported_calendar;
using testing::imported_vevent;

using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "alicepw";

int events_in_resource() {
  const char* v = std::getenv("BRIMLET_BENCH_DAV_RESOURCE_EVENTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20000;
}

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// An empty store with the account and the collection's calendar row, switched on.
db::pool::PoolHandle fresh_store(const std::filesystem::path& dir, const std::string& path) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = test::migrated_pool(dir);
  test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                               "('acc', '") + kUser + "', 'A', 'imap', 't', 't')");
  test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, calendar_type, created_at, updated_at) "
                   "VALUES ('cal', 'acc', 'bench', '" + path + "', 1, 'event', 't', 't')");
  return pool;
}

long long store_bytes(const db::pool::PoolHandle& pool) {
  return std::stoll(test::scalar(pool, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"));
}

struct Figures {
  double first_seconds = 0, unchanged_seconds = 0;
  long long growth = 0, stored_text = 0;
  long long longest_wait_ms = 0, longest_wait_expansion_ms = 0;
  bool ok = false;
};

// The collection as the pass pulls it, then (`expanding` set) the window's occurrences.
bool pull(const db::pool::PoolHandle& pool, const caldav::client::DavCalDavClient& client,
          const caldav::client::DavCollection& target, const std::string& base, std::atomic<bool>* expanding = nullptr) {
  auto pulled = run(calendar::sync::collection_pull::sync_one_collection(pool, client, target, "acc", base,
                                                                         rt::CancellationToken(), {true, false}));
  if (!pulled) {
    std::fprintf(stderr, "pull: %s\n", pulled.error().text.c_str());
    return false;
  }
  if (expanding) *expanding = true;
  auto expanded = run(calendar::coverage::expand_all_with_coverage(pool, "acc"));
  if (!expanded) std::fprintf(stderr, "expansion: %s\n", expanded.error().c_str());
  return expanded.has_value();
}

Figures measure(const std::filesystem::path& dir, const caldav::client::DavCalDavClient& client,
                const caldav::client::DavCollection& target, const std::string& base, int events) {
  Figures f;
  auto pool = fresh_store(dir, target.href);
  const long long before = store_bytes(pool);
  std::atomic<bool> done{false}, expanding{false};
  std::atomic<long long> longest{0}, longest_expanding{0};
  // A user's edits while the pull runs: each asks for the write lock and lets it go at once.
  std::thread editor([&] {
    while (!done) {
      const auto asked = Clock::now();
      auto edit = test::run(db::pool::begin_immediate(pool));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
      auto& slot = expanding ? longest_expanding : longest;
      slot = std::max(slot.load(), static_cast<long long>(waited));
      if (edit) (void)edit->commit();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto started = Clock::now();
  f.ok = pull(pool, client, target, base, &expanding);
  f.first_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  editor.join();
  f.longest_wait_ms = longest.load();
  f.longest_wait_expansion_ms = longest_expanding.load();
  const auto stored = test::scalar(pool, "SELECT COUNT(*) FROM events");
  if (stored != std::to_string(events)) {
    std::fprintf(stderr, "stored %s of %d events\n", stored.c_str(), events);
    f.ok = false;
  }
  f.growth = store_bytes(pool) - before;
  f.stored_text = std::stoll(test::scalar(pool, "SELECT COALESCE(SUM(LENGTH(ical_data)), 0) FROM events"));
  started = Clock::now();
  f.ok = f.ok && pull(pool, client, target, base);
  f.unchanged_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  pool->close();
  return f;
}

}  // namespace
}  // namespace brimlet::bench

int main() {
  using namespace brimlet;
  using namespace brimlet::bench;
  using Json = nlohmann::json;
  const int kEvents = events_in_resource();
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("bench-caldav-one-resource-" + std::to_string(::getpid()));
  PeerWatch watch("rm -rf " + shell_quote(tmp.string()));
  testing::FakeZeph fake;
  setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  const std::string base = fake.origin();

  Json separate = Json::array();
  std::string together;
  for (int i = 0; i < kEvents; ++i) {
    separate.push_back({{"name", "s" + std::to_string(i) + ".ics"}, {"data", imported_calendar(imported_vevent("s" + std::to_string(i), i))}});
    together += imported_vevent("t" + std::to_string(i), i);
  }
  const std::string resource = imported_calendar(together);
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "separate"}, {"resources", separate}},
                               {{"name", "together"}, {"resources", Json::array({{{"name", "all.ics"}, {"data", resource}}})}}}}});

  auto transport = std::make_shared<caldav::client::DavTransport>();
  transport->requests = caldav::client::http_client();
  calendar::sync::set_transport_for_tests(transport);
  auto client = run(caldav::client::DavCalDavClient::connect(base, kUser, caldav::client::BasicAuth{kPassword}, transport));
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().text.c_str());
    return 1;
  }
  auto listed = run(client->discover_calendars());
  if (!listed) {
    std::fprintf(stderr, "discover: %s\n", listed.error().text.c_str());
    return 1;
  }
  caldav::client::DavCollection separate_collection, one;
  for (const auto& c : *listed) {
    if (c.href.find("/separate/") != std::string::npos) separate_collection = c;
    if (c.href.find("/together/") != std::string::npos) one = c;
  }
  const auto peer = measure(tmp / "separate", *client, separate_collection, base, kEvents);
  const auto ours = measure(tmp / "together", *client, one, base, kEvents);
  if (!peer.ok || !ours.ok || ours.stored_text == 0) return 1;
  std::printf("%d events in one resource (%zu bytes): first pull %.2f s, unchanged pass %.2f s, store +%lld bytes, "
              "text kept %lld bytes, longest edit wait %lld ms in the pull and %lld ms in the expansion\n", kEvents,
              resource.size(), ours.first_seconds, ours.unchanged_seconds, ours.growth, ours.stored_text,
              ours.longest_wait_ms, ours.longest_wait_expansion_ms);
  std::printf("the same as %d resources: first pull %.2f s, unchanged pass %.2f s, store +%lld bytes, longest edit "
              "wait %lld ms in the pull and %lld ms in the expansion\n", kEvents, peer.first_seconds,
              peer.unchanged_seconds, peer.growth, peer.longest_wait_ms, peer.longest_wait_expansion_ms);
  const auto rate = [&](double seconds) { return kEvents / seconds; };
  std::printf("RESULT caldav_one_resource_first_pull_events_per_s ours=%.1f peer=%.1f ratio=%.3f unit=events/s\n",
              rate(ours.first_seconds), rate(peer.first_seconds), rate(ours.first_seconds) / rate(peer.first_seconds));
  std::printf("RESULT caldav_one_resource_unchanged_pass_events_per_s ours=%.1f peer=%.1f ratio=%.3f unit=events/s\n",
              rate(ours.unchanged_seconds), rate(peer.unchanged_seconds),
              rate(ours.unchanged_seconds) / rate(peer.unchanged_seconds));
  const auto per_mb = [&](long long bytes) { return kEvents / (static_cast<double>(bytes) / (1 << 20)); };
  std::printf("RESULT caldav_one_resource_events_per_store_mb ours=%.1f peer=%.1f ratio=%.3f unit=events/MB\n",
              per_mb(ours.growth), per_mb(peer.growth), per_mb(ours.growth) / per_mb(peer.growth));
  // The events' text as the rows keep it, against the text the server holds (1.0: stored once; the fault stored
  // it once per event).
  std::printf("RESULT caldav_one_resource_text_kept_once ours=%.3f peer=1.000 ratio=%.3f unit=server_text/stored_text\n",
              static_cast<double>(resource.size()) / static_cast<double>(ours.stored_text),
              static_cast<double>(resource.size()) / static_cast<double>(ours.stored_text));
  // Edits per second a writer that waits for the longest hold of the expansion gets in (higher is better).
  const auto edits_per_s = [](long long ms) { return 1000.0 / static_cast<double>(std::max(ms, 1LL)); };
  std::printf("RESULT caldav_one_resource_expansion_edit_turns_per_s ours=%.2f peer=%.2f ratio=%.3f unit=1/longest_wait_s\n",
              edits_per_s(ours.longest_wait_expansion_ms), edits_per_s(peer.longest_wait_expansion_ms),
              edits_per_s(ours.longest_wait_expansion_ms) / edits_per_s(peer.longest_wait_expansion_ms));
  calendar::sync::set_transport_for_tests(nullptr);
  rt::process_runtime().shutdown();
  return 0;
}
