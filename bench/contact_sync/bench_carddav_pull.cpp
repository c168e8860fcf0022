// An address book's first pull, as the CardDAV pass runs it: one book of 10,000 cards on a Radicale of its own over
// HTTPS read by `sync_one_book` into an empty encrypted store built the way the program builds it, against libcurl
// sending the book's PROPFIND and the same REPORT, then each card's UID and name taken from its text and the rows
// written by bare prepared INSERTs (one transaction) into an encrypted database of this build. Medians of three
// turns, a fresh store each; the peak memory growth; no RESULT unless the store holds every card.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "contacts/sync/pass.h"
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
// Serves as the login, the account's email and the first segment of the book's path on the server.
constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "alicepw";
// Sets the number of cards uploaded, the row count each pull must reach and the numerator of our
// rate.
constexpr int kCards = 10'000;
// Asks for each card's ETag and full text in one answer. The empty FN filter matches any card that
// has an FN, which card_text always writes.
constexpr const char* kReport =
    "<CARD:addressbook-query xmlns:D=\"DAV:\" xmlns:CARD=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
    "<CARD:address-data/></D:prop><CARD:filter><CARD:prop-filter name=\"FN\"/></CARD:filter></CARD:addressbook-query>";

// One card with CRLF line ends. The number makes the UID unique, which the peer relies on because
// it uses the UID as row id. Card 41 gets UID card-41 and, as 41 % 40 is 1, ORG Team 1.
std::string card_text(int i) {
  const std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-" + n + "\r\nFN:김지민 " + n + "\r\nN:" + n +
         ";김지민;;;\r\nEMAIL;TYPE=WORK:user" + n + "@example.org\r\nTEL;TYPE=CELL:+82 10-1234-" + n +
         "\r\nORG:Team " + std::to_string(i % 40) + "\r\nNOTE:Met at the spring workshop\r\nEND:VCARD\r\n";
}


// Blocks the calling thread until the coroutine has finished, so a clock read after it covers all
// of its work.
template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}


// Finds a property by the newline before its name and the colon right after it, so one with
// parameters, such as EMAIL;TYPE=WORK, is not found. For UID it skips 3 + 2 characters (newline,
// name, colon) and stops at the first CR or LF. A missing property gives an empty string.
std::string line_value(const std::string& card, const std::string& name) {
  const auto at = card.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 2;
  const auto to = card.find_first_of("\r\n", from);
  return card.substr(from, to - from);
}

// Deletes whatever the folder held, so a turn never starts with rows from an earlier one. The
// account 'acc' is added here because both the pull and the peer's own rows refer to it.
db::pool::PoolHandle fresh_store(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = test::migrated_pool(dir);
  test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                               "('acc', '") + kUser + "', 'A', 'imap', 't', 't')");
  return pool;
}

}  // namespace
}  // namespace brimlet::bench

// Fills one book on the server, then runs three turns, each pulling it with our code first and
// then with the peer into a separate store. A failed upload, connection, listing or pull returns 1
// before any RESULT is printed.
int main() {
  using namespace brimlet;
  using namespace brimlet::bench;
  // The process id keeps the folders of two runs apart.
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / ("bench-carddav-pull-" + std::to_string(::getpid()));
  const std::string dir = (tmp / "peers").string();
  const std::string peers = std::string(BRIMLET_SOURCE_DIR) + "/tests/peers";
  // Set up before the server starts, so the clean-up is already in place if starting it fails.
  PeerWatch watch(shell_quote(peers + "/stop-peers.sh") + " " + shell_quote(dir) + " dav >/dev/null 2>&1; rm -rf " +
                  shell_quote(tmp.string()));
  std::filesystem::create_directories(dir);
  const auto started = start_bench_radicale(dir, BRIMLET_BENCH_DAV_PORT);
  if (!started) return 1;
  const auto& env = *started;
  const std::string base = env.at("DAV_URL");
  const std::string book_path = "/" + std::string(kUser) + "/cards/";
  DavCurl curl(kUser, kPassword);
  // The server's certificate is checked against the CA its start-up reported.
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, env.at("TLS_CA").c_str());
  std::string answer;
  // The whole book in one PUT of every card: the server files each as its own resource.
  std::string whole;
  for (int i = 0; i < kCards; ++i) whole += card_text(i);
  const long put = curl.send("PUT", base + book_path, whole, {"Content-Type: text/vcard; charset=utf-8"}, answer);
  // Either status means the upload was stored: 201 for created, 204 for success without a body.
  if (put != 201 && put != 204) {
    std::fprintf(stderr, "book PUT: %ld %s\n", put, answer.c_str());
    return 1;
  }

  // Connecting happens once, outside the clock, so the turns measure only listing and pulling.
  auto client = run(caldav::client::DavCardDavClient::connect(base, kUser, caldav::client::BasicAuth{kPassword}));
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().text.c_str());
    return 1;
  }
  // Taken after the upload text was built and sent, so that memory is already in the baseline.
  const long rss_before = peak_rss_kb();
  std::vector<double> ours, peer;
  for (int turn = 0; turn < 3; ++turn) {
    // The store is created and migrated before the clock starts, so its set-up is not charged to
    // the pull.
    auto pool = fresh_store(tmp / ("ours-" + std::to_string(turn)));
    auto started = Clock::now();
    // As a pass does it: the books listed with their CTags, then the book pulled.
    auto listed = run(client->discover_address_books());
    if (!listed) {
      std::fprintf(stderr, "discover: %s\n", listed.error().text.c_str());
      return 1;
    }
    caldav::client::DavCollection target;
    // Picks the book by its path; if several matched, the last would win.
    for (const auto& c : *listed)
      if (c.href.find("/cards") != std::string::npos) target = c;
    auto pulled = run(contacts::sync::sync_one_book(pool, *client, "acc", target, rt::CancellationToken()));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Counted after the clock has stopped. The count comes back as text, hence the comparison with
    // "10000" as a string.
    const std::string stored = test::scalar(pool, "SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0");
    if (!pulled || stored != std::to_string(kCards)) {
      std::fprintf(stderr, "pull: %s, %s rows\n", pulled ? "done" : pulled.error().text.c_str(), stored.c_str());
      return 1;
    }
    // 10,000 cards in 2 s count as 5,000 cards/s.
    ours.push_back(kCards / seconds);

    auto peer_pool = fresh_store(tmp / ("peer-" + std::to_string(turn)));
    // The book row that the INSERT below names as 'pb', added before the peer's clock starts.
    test::exec(peer_pool, "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
                          "('pb', 'acc', 'P', '" + book_path + "', 't', 't')");
    started = Clock::now();
    // Sent so that the peer also pays for listing the books; its answer is not used.
    curl.send("PROPFIND", base + "/" + kUser + "/", "<D:propfind xmlns:D=\"DAV:\" xmlns:CS=\"http://calendarserver.org/ns/\">"
              "<D:prop><D:resourcetype/><D:displayname/><CS:getctag/></D:prop></D:propfind>",
              {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, answer);
    // The whole answer is held in memory before the first row is written.
    curl.send("REPORT", base + book_path, kReport, {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, answer);
    auto conn = run(peer_pool->acquire());
    (void)conn->get().exec("BEGIN IMMEDIATE");
    // Prepared once and bound again for each card, so the SQL is parsed a single time.
    auto insert = conn->get().prepare(
        "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, url, display_name, vcard_data, dirty, "
        "created_at, updated_at) VALUES (?, 'pb', 'acc', ?, ?, ?, ?, 0, 't', 't')");
    int rows = 0;
    for (const auto& text : multistatus_texts(answer, "BEGIN:VCARD", "END:VCARD")) {
      const std::string uid = line_value(text, "UID");
      insert->bind_all(uid, uid, book_path + uid + ".vcf", line_value(text, "FN"), text);
      auto done = insert->step();
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert->reset();
      rows += done ? 1 : 0;
    }
    (void)conn->get().exec("COMMIT");
    // Read after COMMIT, so the peer's time includes writing the transaction out. Only rows whose
    // step succeeded are counted.
    peer.push_back(rows / std::chrono::duration<double>(Clock::now() - started).count());
    if (rows != kCards) std::fprintf(stderr, "peer stored %d of %d\n", rows, kCards);
  }
  // A peak never falls, so this covers all three turns, the peer's share included.
  const long rss_growth_mb = (peak_rss_kb() - rss_before) / 1024;
  // With three turns the median is the middle one, so a single slow turn does not set the figure.
  const double o = median(ours), p = median(peer);
  std::printf("first pull of %d cards: ours %.0f/s, peer %.0f/s; peak RSS growth %ld MB (bound 256 MB)\n", kCards, o, p,
              rss_growth_mb);
  std::printf("RESULT carddav_pull_cards_per_s ours=%.1f peer=%.1f ratio=%.3f unit=cards/s\n", o, p, o / p);
  rt::process_runtime().shutdown();
  return 0;
}
