// bench_google_calendar: a Google account's first calendar sync of 10,000 events (9,000 single events in three
// zones, 800 weekly series, 200 moved occurrences) by the program's pass into an empty encrypted store, and a pass
// over the unchanged calendar; beside python3's http.client on one keep-alive TLS connection sending the same GETs
// and decoding each page, plus, for the first sync, the same rows written by bare prepared INSERTs into an
// encrypted store of this build.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/credential.h"
#include "calendar/google_sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/own_store.h"
#include "support/process_memory.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
// Serves as the account's address, as the calendar's id in the seed and as the url under which the
// stored calendar is looked up.
constexpr const char* kEmail = "bench@gmail.test";
constexpr int kEvents = 10'000;
constexpr int kQuietRounds = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy. The values 4, 1, 3, 2 give 2.5, the mean of the middle two; an empty list
// gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Blocks the calling thread until the task is done; an exception from the task is rethrown here by
// get().
template <typename T>
T run_on_runtime(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

// Runs on a short-lived context of the calling thread and accepts several statements in one
// string, as the set-up code passes. A failed acquire or statement becomes an exception that the
// future carries out to the caller.
void exec_sql(db::pool::PoolHandle pool, const std::string& sql) {
  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [pool, sql]() -> asio::awaitable<void> {
        auto conn = co_await pool->acquire();
        if (!conn) throw std::runtime_error(conn.error().text());
        auto r = conn->get().exec(sql);
        if (!r) throw std::runtime_error(r.error().text());
      },
      asio::use_future);
  ctx.run();
  done.get();
}

// Reads one integer. NULL or no value counts as 0, while a query error throws, so the row checks
// cannot mistake a failure for an empty table.
long long scalar(db::pool::PoolHandle pool, const std::string& sql) {
  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [pool, sql]() -> asio::awaitable<long long> {
        auto conn = co_await pool->acquire();
        if (!conn) throw std::runtime_error(conn.error().text());
        auto v = db::query_int(conn->get(), sql);
        if (!v) throw std::runtime_error(v.error().text());
        co_return v->value_or(0);
      },
      asio::use_future);
  ctx.run();
  return done.get();
}

// The peer's client: one keep-alive TLS connection, the same GETs, each page decoded. Prints its seconds and the
// last page's sync token.
constexpr const char* kPeerScript = R"PY(
import http.client, json, ssl, sys, time, urllib.parse
host, port, ca, token, calendar, sync = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
ctx = ssl.create_default_context(cafile=ca)
conn = http.client.HTTPSConnection(host, port, context=ctx)
headers = {"Authorization": "Bearer " + token}
start = time.monotonic()
def get(path, query):
    conn.request("GET", path + "?" + urllib.parse.urlencode(query), headers=headers)
    answer = conn.getresponse()
    body = answer.read()
    if answer.status != 200:
        raise SystemExit("peer GET %s answered %d" % (path, answer.status))
    return json.loads(body)
get("/google/calendar/v3/users/me/calendarList", [("maxResults", "250")])
events = "/google/calendar/v3/calendars/%s/events" % urllib.parse.quote(calendar, safe="")
page, count, last = None, 0, None
while True:
    query = [("maxResults", "250"), ("singleEvents", "false"), ("showDeleted", "true")]
    query.append(("syncToken", sync) if sync != "-" else ("timeMin", "2000-01-01T00:00:00Z"))
    if page:
        query.append(("pageToken", page))
    answer = get(events, query)
    count += len(answer.get("items", []))
    page = answer.get("nextPageToken")
    last = answer.get("nextSyncToken", last)
    if not page:
        break
print("%.6f %d %s" % (time.monotonic() - start, count, last))
)PY";

// The seconds come from the script's own clock, which starts after the interpreter and the TLS
// context are ready but before the connection is opened. The handshake is counted, process start
// is not.
struct PeerRun {
  double seconds = 0;
  long long items = 0;
};

// A sync value of "-" asks for a full listing. It stands in place of an empty string, which would
// vanish from the command line and leave the script one argument short.
PeerRun run_peer(const testing::FakeZeph& fake, const std::string& token, const std::string& sync) {
  const auto script = std::filesystem::temp_directory_path() / "bench_gcal_peer.py";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before python3 opens it.
  std::ofstream(script) << kPeerScript;
  const std::string origin = fake.origin();  // https://127.0.0.1:<port>
  // The last colon is the one before the port; the first belongs to the scheme. An origin ending
  // in :8443 gives 8443.
  const auto colon = origin.rfind(':');
  const std::string command = "python3 " + script.string() + " 127.0.0.1 " + origin.substr(colon + 1) + " " +
                              fake.ca_file() + " " + token + " " + kEmail + " " + sync;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("python3 peer did not start");
  char line[512] = {0};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  PeerRun run;
  char last[256] = {0};
  // Seconds and item count are required, the token is optional. The width 255 leaves room for the
  // terminator in last, and line starts zeroed, so the error text is valid even when nothing was
  // read.
  if (!read || std::sscanf(line, "%lf %lld %255s", &run.seconds, &run.items, last) < 2) {
    throw std::runtime_error(std::string("python3 peer failed: ") + line);
  }
  return run;
}

// The same rows by bare prepared INSERTs, in one transaction, into an encrypted store of this build. Both stores
// are keyed with hex digits, as the program keys its own: any other key is taken as a passphrase and costs a full
// key derivation at every connection the pool opens.
double bare_inserts(const std::filesystem::path& dir, const Json& events) {
  // Returns only the time of the writes; the caller adds it to the HTTP seconds of run_peer to get
  // the peer's whole first sync.
  auto pool = fresh_store(dir, 'b');
  exec_sql(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('peer', 'p@x', 'P', 'gmail', "
                 "'t', 't'); INSERT INTO calendars (id, account_id, name, url, calendar_type, created_at, updated_at) "
                 "VALUES ('pc', 'peer', 'P', 'p', 'event', 't', 't')");
  // Starts after the account and calendar rows are in. The time covers opening the connection,
  // reading fields from the JSON, the inserts and the commit.
  const auto start = Clock::now();
  asio::io_context ctx;
  auto done = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await pool->acquire();
        auto& c = conn->get();
        (void)c.exec("BEGIN IMMEDIATE");
        // Prepared once and reset after each row, so the statement is not parsed again for every
        // event.
        auto stmt = c.prepare(
            "INSERT INTO events (id, calendar_id, account_id, uid, url, etag, summary, dtstart, dtend, "
            "event_timezone, rrule, recurrence_id, status, created_at, updated_at) VALUES (?, 'pc', 'peer', ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, 'confirmed', 't', 't')");
        for (const auto& e : events) {
          const std::string id = e.at("id");
          // A moved occurrence takes the id of its series as uid, which ties the two rows
          // together; any other event uses its own id.
          const std::string uid = e.value("recurringEventId", id);
          std::optional<std::string> rrule;
          // Drops the six characters of "RRULE:", so "RRULE:FREQ=WEEKLY" is stored as
          // "FREQ=WEEKLY". Events without a recurrence keep the optional empty.
          if (e.contains("recurrence")) rrule = e["recurrence"][0].get<std::string>().substr(6);
          std::optional<std::string> rid;
          // Holds the slot in the series that a moved occurrence replaces; events without
          // originalStartTime leave it empty.
          if (e.contains("originalStartTime")) rid = e["originalStartTime"].value("dateTime", "");
          stmt->bind_all(id, uid, id, e.value("etag", ""), e.value("summary", ""), e["start"].value("dateTime", ""),
                         e["end"].value("dateTime", ""), e["start"].value("timeZone", ""), rrule, rid);
          (void)stmt->run();
          (void)stmt->reset();
        }
        (void)c.exec("COMMIT");
      }(),
      asio::use_future);
  ctx.run();
  done.get();
  return seconds_since(start);
}

int run() {
  // The key has to be set before encrypt() seals the access token further down, as the sync must
  // open it with the same key.
  account::credential::testing::reset_key_for_tests(std::string("bench-gcal"));
  testing::FakeZeph fake;
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  ::setenv("BRIMLET_GOOGLE_CALENDAR_URL", (fake.origin() + "/google/calendar/v3").c_str(), 1);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  // The generated count is kEvents - 200 = 9,800, the 800 weekly series among them; the 200
  // exceptions bring the total to 10,000.
  fake.control("POST", "/__fake/gcal/seed",
               {{"email", kEmail},
                {"calendars", {{{"id", kEmail}, {"summary", kEmail}, {"accessRole", "owner"}, {"primary", true}}}},
                {"generate",
                 {{kEmail,
                   {{"count", kEvents - 200}, {"weekly", 800}, {"exceptions", 200}, {"step_minutes", 25},
                    {"zones", {"UTC", "Asia/Seoul", "America/Los_Angeles"}}}}}}});
  // The events are read back from the fake, giving the number of rows our sync must reach and the
  // data for the peer's inserts.
  const Json state = fake.control("GET", std::string("/__fake/gcal/state?email=") + kEmail);
  const Json& fake_events = state.at("events").at(kEmail);
  Json event_list = Json::array();
  for (const auto& [id, e] : fake_events.items()) event_list.push_back(e);
  const std::string token = fake.gmail_token(kEmail);

  const auto dir = std::filesystem::temp_directory_path() / ("bench_gcal_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto pool = fresh_store(dir / "ours", 'a');
  auto sealed = account::credential::encrypt(token);
  // The expiry lies far ahead, so the stored token counts as valid for the whole run.
  exec_sql(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                             "('gacc', '") + kEmail + "', 'Bench', 'gmail', 't', 't'); INSERT INTO oauth_tokens (id, "
                             "account_id, service, provider, access_token, token_type, expires_at, created_at, "
                             "updated_at) VALUES ('gtok', 'gacc', 'gmail_api', 'google', '" + *sealed +
                             "', 'Bearer', '2099-01-01T00:00:00Z', 't', 't')");

  // The timed passes run on this runtime's executor, not on that of the process runtime installed
  // above.
  rt::Runtime runtime(2);
  rt::CancellationToken cancel;
  // Taken after the event list is in memory, so the copy held for the peer does not count as
  // growth.
  const auto rss_before = testing::resident_bytes();
  testing::reset_peak_resident();
  const auto first_start = Clock::now();
  auto first = run_on_runtime(runtime.executor(), calendar::google_sync::sync_all("gacc", std::nullopt, pool, cancel));
  const double ours_first = seconds_since(first_start);
  // The min stops the difference at zero when the peak is below the baseline.
  const double rss_growth_mb =
      static_cast<double>(testing::peak_resident_bytes() - std::min(testing::peak_resident_bytes(), rss_before)) /
      (1024.0 * 1024.0);
  if (!first) {
    std::fprintf(stderr, "first sync failed: %s\n", first.error().c_str());
    return 1;
  }
  const long long rows = scalar(pool, "SELECT COUNT(*) FROM events WHERE account_id = 'gacc'");
  // Each event of the fake must have become one row; otherwise the rate would describe an
  // incomplete sync.
  if (rows != static_cast<long long>(event_list.size())) {
    std::printf("CHECK first_sync_rows FAILED rows=%lld fake=%zu\n", rows, event_list.size());
    return 1;
  }
  std::printf("CHECK first_sync_rows ok (%lld rows)\n", rows);


  std::vector<double> ours_quiet;
  bool quiet = true;
  for (int i = 0; i < kQuietRounds; ++i) {
    // Any write of an event row moves its updated_at past the newest one stored.
    const std::string fingerprint =
        "SELECT CAST(strftime('%s', MAX(updated_at)) AS INTEGER) * 100000 + COUNT(*) FROM events";
    // The fingerprint joins the newest updated_at in whole seconds with the row count. Multiplying
    // by 100,000 keeps them apart while there are fewer rows than that: second 50 with 10,000 rows
    // gives 5,010,000.
    const long long print_before = scalar(pool, fingerprint);
    // Emptied before each pass, so the journal read afterwards lists the requests of that pass
    // alone.
    fake.clear_journal();
    const auto start = Clock::now();
    auto pass = run_on_runtime(runtime.executor(), calendar::google_sync::sync_all("gacc", std::nullopt, pool, cancel));
    ours_quiet.push_back(seconds_since(start));
    const auto journal = fake.journal();
    // A quiet pass reports no events, makes exactly two requests and leaves the fingerprint
    // unchanged. The success test comes before pass->events, so a failed pass is not dereferenced,
    // and one bad round keeps quiet false to the end.
    quiet = quiet && pass && pass->events == 0 && journal.size() == 2 &&
            scalar(pool, fingerprint) == print_before;
  }
  if (!quiet) {
    std::printf("CHECK incremental_quiet FAILED\n");
    return 1;
  }
  std::printf("CHECK incremental_quiet ok (two requests, no event row written)\n");

  const PeerRun peer_first = run_peer(fake, token, "-");
  const double peer_inserts = bare_inserts(dir / "peer", event_list);
  // The peer fetches first and inserts afterwards, so its first sync is the sum of two separately
  // timed parts.
  const double peer_first_s = peer_first.seconds + peer_inserts;
  // Reads the sync token our passes stored, so the peer's quiet requests continue from the same
  // point as ours. It must run after the first sync, which creates the calendar row.
  const std::string sync_token = [&] {
    asio::io_context ctx;
    auto done = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<std::string> {
          auto conn = co_await pool->acquire();
          auto stmt = conn->get().prepare("SELECT sync_token FROM calendars WHERE url = ?");
          stmt->bind_all(std::string(kEmail));
          (void)stmt->step();
          co_return stmt->column_text(0);
        }(),
        asio::use_future);
    ctx.run();
    return done.get();
  }();
  std::vector<double> peer_quiet;
  for (int i = 0; i < kQuietRounds; ++i) peer_quiet.push_back(run_peer(fake, token, sync_token).seconds);

  const double ours_rate = static_cast<double>(rows) / ours_first;
  const double peer_rate = static_cast<double>(rows) / peer_first_s;
  // Turns the median seconds of a pass into passes per second: 0.02 s becomes 50. That makes
  // higher better, as with the event rate, so a ratio above 1 favours ours in both results.
  const double ours_pass = 1.0 / median(ours_quiet);
  const double peer_pass = 1.0 / median(peer_quiet);
  std::printf("first sync: ours %.2f s; peer %.2f s (http %.2f s + inserts %.2f s)\n", ours_first, peer_first_s,
              peer_first.seconds, peer_inserts);
  std::printf("peak RSS growth %.1f MB (bound 256 MB)\n", rss_growth_mb);
  std::printf("RESULT gcal_first_sync_events_per_s ours=%.0f peer=%.0f ratio=%.3f unit=events/s\n", ours_rate,
              peer_rate, ours_rate / peer_rate);
  std::printf("RESULT gcal_incremental_pass_per_s ours=%.1f peer=%.1f ratio=%.3f unit=passes/s\n", ours_pass,
              peer_pass, ours_pass / peer_pass);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace brimlet::bench

int main() { return brimlet::bench::run(); }
