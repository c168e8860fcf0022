// A calendar's first pull, as the sync pass runs it: one collection of 10,000 events on a Radicale of its own over
// HTTPS read by `sync_one_collection` into an empty encrypted store built the way the program builds it, against
// libcurl sending the same REPORT, libical parsing each resource and bare prepared INSERTs into an encrypted
// database of this build. Medians of three turns (a fresh store each); then the peak memory growth, the second pull
// (the version the first pull stored matches: one version check) and an unchanged pull of the collection as
// discovery listed it, with its version (which matches: no REPORT). Then the account case
// (account_passes.h): 10,000 events and 10,000 cards through the account's calendar and CardDAV passes.
// Last, the unchanged pass through the program's commands (program_passes.h): its CPU, median of three.
// `bench_caldav_pull pull` or `bench_caldav_pull passes` runs one case alone (the second with the program's after it);
// `bench_caldav_pull program` only the program's, over the account's collections filled for it.
#include <curl/curl.h>
#include <libical/ical.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account_passes.h"
#include "program_passes.h"
#include "caldav/client/dav_clients.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/dav_curl_peer.h"
#include "support/dav_bench_server.h"
#include "support/line_peer.h"
#include "support/peer_watch.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "alicepw";

int events_in_collection() {
  const char* v = std::getenv("BRIMLET_BENCH_DAV_PULL_EVENTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 10000;
}

std::string event_text(int i) {
  const auto uid = "pull-" + std::to_string(i);
  const int day = 1 + i % 28, hour = 8 + i % 10;
  char start[32];
  std::snprintf(start, sizeof start, "202501%02dT%02d0000Z", day, hour);
  char end[32];
  std::snprintf(end, sizeof end, "202501%02dT%02d3000Z", day, hour);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nSUMMARY:주간 회의 " +
         std::to_string(i) + "\r\nLOCATION:Room " + std::to_string(i % 40) +
         "\r\nDESCRIPTION:Agenda and notes for the weekly meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}


template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}


// The peer's row of one resource: libical's reading of the fields the store keeps.
struct PeerRow {
  std::string uid, summary, location, description, dtstart, dtend;
};
std::vector<PeerRow> libical_rows(const std::string& text) {
  std::vector<PeerRow> rows;
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (!root) return rows;
  for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    const auto str = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    rows.push_back({str(icalcomponent_get_uid(ev)), str(icalcomponent_get_summary(ev)),
                    str(icalcomponent_get_location(ev)), str(icalcomponent_get_description(ev)),
                    str(icaltime_as_ical_string(icalcomponent_get_dtstart(ev))),
                    str(icaltime_as_ical_string(icalcomponent_get_dtend(ev)))});
  }
  icalcomponent_free(root);
  return rows;
}

db::pool::PoolHandle fresh_store(const std::filesystem::path& dir, const std::string& url) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = test::migrated_pool(dir);
  test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                               "('acc', '") + kUser + "', 'A', 'imap', 't', 't')");
  test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, calendar_type, created_at, updated_at) "
                   "VALUES ('cal', 'acc', 'bench', '" + url + "', 1, 'mixed', 't', 't')");
  return pool;
}

using Answer = std::expected<platform::http::Response, platform::http::TransportError>;

// Counts the REPORTs the pull sends.
asio::awaitable<Answer> counting_send(std::shared_ptr<const caldav::client::DavConnection> inner,
                                      std::shared_ptr<std::atomic<int>> reports, platform::http::Request request) {
  if (request.method == "REPORT") reports->fetch_add(1);
  auto answer = co_await inner->send(std::move(request));
  co_return answer;
}

}  // namespace
}  // namespace brimlet::bench

int main(int argc, char** argv) {
  using namespace brimlet;
  using namespace brimlet::bench;
  const std::string only = argc > 1 ? argv[1] : "";
  // The passes driven here in-process take their first tokens a second after they end, as they always have: their
  // figures are the passes'. The program signed in below waits its real idle span.
  ::setenv("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", "1000", 0);
  const int kEvents = events_in_collection();
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("bench-caldav-pull-" + std::to_string(::getpid()));
  const std::string dir = (tmp / "peers").string();
  const std::string peers = std::string(BRIMLET_SOURCE_DIR) + "/tests/peers";
  const int port = BRIMLET_BENCH_DAV_PORT;
  PeerWatch watch(shell_quote(peers + "/stop-peers.sh") + " " + shell_quote(dir) + " dav >/dev/null 2>&1; rm -rf " +
                  shell_quote(tmp.string()));
  std::filesystem::create_directories(dir);
  const auto started = start_bench_radicale(dir, port);
  if (!started) return 1;
  const auto& env = *started;
  const std::string base = env.at("DAV_URL");
  long server_pid = -1;
  std::ifstream(dir + "/dav.pid") >> server_pid;
  // Only the program's unchanged pass through its commands, over the account's collections filled here.
  if (only == "program") {
    int done = seed_account_collections(base, env.at("TLS_CA")) ? 0 : 1;
    if (done == 0) done = run_program_passes(base, env.at("TLS_CA"), port, BRIMLET_BENCH_IMAP_PORT, kAccountItems, server_pid);
    rt::process_runtime().shutdown();
    return done;
  }
  if (only == "passes") {
    int done = run_account_passes(base, env.at("TLS_CA"), port, server_pid);
    if (done == 0) done = run_program_passes(base, env.at("TLS_CA"), port, BRIMLET_BENCH_IMAP_PORT, kAccountItems, server_pid);
    rt::process_runtime().shutdown();
    return done;
  }
  const std::string collection = "/" + std::string(kUser) + "/pull/";
  const std::string path = "/alice%40example.test/pull/";
  DavCurl curl(kUser, kPassword);
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, env.at("TLS_CA").c_str());
  std::string answer;
  // The whole collection in one PUT of a calendar holding every event: the server files each as its own resource.
  std::string whole = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Bench//EN\r\n";
  for (int i = 0; i < kEvents; ++i) {
    const auto text = event_text(i);
    const auto from = text.find("BEGIN:VEVENT"), to = text.find("END:VCALENDAR");
    whole += text.substr(from, to - from);
  }
  whole += "END:VCALENDAR\r\n";
  const long put = curl.send("PUT", base + collection, whole, {"Content-Type: text/calendar; charset=utf-8"}, answer);
  if (put != 201 && put != 204) {
    std::fprintf(stderr, "collection PUT: %ld %s\n", put, answer.c_str());
    return 1;
  }

  auto reports = std::make_shared<std::atomic<int>>(0);
  auto transport = std::make_shared<caldav::client::DavTransport>();
  {
    auto inner = caldav::client::http_client();
    auto counted = std::make_shared<caldav::client::DavConnection>(*inner);
    counted->send = std::bind_front(&counting_send, inner, reports);
    transport->requests = counted;
  }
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
  caldav::client::DavCollection target;
  for (const auto& c : *listed)
    if (c.href.find("/pull") != std::string::npos) target = c;

  const long rss_before = peak_rss_kb();
  std::vector<double> ours, peer;
  double token_seconds = 0, unchanged_seconds = 0;
  int unchanged_reports = -1;
  for (int turn = 0; turn < 3; ++turn) {
    auto pool = fresh_store(tmp / ("ours-" + std::to_string(turn)), path);
    auto started = Clock::now();
    auto pulled = run(calendar::sync::collection_pull::sync_one_collection(pool, *client, target, "acc", base,
                                                                           rt::CancellationToken(), {true, false}));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!pulled || pulled->counts.first != kEvents) {
      std::fprintf(stderr, "pull: %s\n", pulled ? std::to_string(pulled->counts.first).c_str() : pulled.error().text.c_str());
      return 1;
    }
    ours.push_back(kEvents / seconds);
    // The collection's first token is asked for beside the pull: what follows is timed without it.
    const double token_taken = until_tokens_taken(300);
    if (turn == 0) {
      std::printf("first token taken beside the pull %.2f s after it\n", token_taken);
      started = Clock::now();
      auto listed_once = run(calendar::sync::collection_pull::sync_one_collection(pool, *client, target, "acc", base,
                                                                                  rt::CancellationToken(), {true, false}));
      token_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      if (!listed_once) std::fprintf(stderr, "second pull: %s\n", listed_once.error().text.c_str());
      const int before = reports->load();
      started = Clock::now();
      auto again = run(calendar::sync::collection_pull::sync_one_collection(pool, *client, target, "acc", base,
                                                                            rt::CancellationToken(), {true, false}));
      unchanged_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      unchanged_reports = again ? reports->load() - before : -1;
    }

    auto peer_pool = fresh_store(tmp / ("peer-" + std::to_string(turn)), path);
    started = Clock::now();
    curl.send("REPORT", base + collection, caldav::client::calendar_query_body({"VEVENT"}),
              {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, answer);
    auto conn = run(peer_pool->acquire());
    auto insert = conn->get().prepare(
        "INSERT INTO events (id, calendar_id, account_id, uid, summary, location, description, dtstart, dtend, "
        "ical_data, created_at, updated_at) VALUES (?, 'cal', 'acc', ?, ?, ?, ?, ?, ?, ?, 't', 't')");
    int stored = 0;
    for (const auto& text : multistatus_texts(answer, "BEGIN:VCALENDAR", "END:VCALENDAR")) {
      for (const auto& row : libical_rows(text)) {
        insert->bind_all(row.uid, row.uid, row.summary, row.location, row.description, row.dtstart, row.dtend, text);
        auto done = insert->step();
        insert->reset();
        stored += done ? 1 : 0;
      }
    }
    peer.push_back(stored / std::chrono::duration<double>(Clock::now() - started).count());
    if (stored != kEvents) std::fprintf(stderr, "peer stored %d of %d\n", stored, kEvents);
  }
  const long rss_growth_mb = (peak_rss_kb() - rss_before) / 1024;
  const double o = median(ours), p = median(peer);
  std::printf("first pull of %d events: ours %.0f/s, peer %.0f/s; peak RSS growth %ld MB; second pull (its version "
              "matches) %.2f s; unchanged pull %.3f s, %d REPORT\n",
              kEvents, o, p, rss_growth_mb, token_seconds, unchanged_seconds, unchanged_reports);
  std::printf("RESULT caldav_first_pull_events_per_s ours=%.1f peer=%.1f ratio=%.3f unit=events/s\n", o, p, o / p);
  calendar::sync::set_transport_for_tests(nullptr);
  if (only != "pull" && run_account_passes(base, env.at("TLS_CA"), port, server_pid) != 0) {
    rt::process_runtime().shutdown();
    return 1;
  }
  if (only != "pull" && run_program_passes(base, env.at("TLS_CA"), port, BRIMLET_BENCH_IMAP_PORT, kAccountItems, server_pid) != 0) {
    rt::process_runtime().shutdown();
    return 1;
  }
  rt::process_runtime().shutdown();
  return 0;
}
