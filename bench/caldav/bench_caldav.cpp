// The user's calendar writes and reads against a real server: creates (PUT with If-None-Match, the ETag learnt)
// and the collection REPORT with its multistatus read into resources, by our DAV client and by libcurl sending
// the same requests on one kept-alive connection. Medians of three rounds.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/dav_bench_server.h"
#include "support/line_peer.h"
#include "support/peer_watch.h"
#include "support/peers.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
// 1,000 creates a round; BRIMLET_BENCH_DAV_CREATES sets fewer for a quick look (the server syncs every write).
int creates_per_round() {
  // Unset, non-numeric, zero and negative values fall back to 1000, since atoi gives 0 for text
  // without leading digits: "50" gives 50, "abc" gives 1000.
  const char* v = std::getenv("BRIMLET_BENCH_DAV_CREATES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1000;
}
const int kCreates = creates_per_round();
constexpr const char* kUser = "alice@example.test";

// Only the UID varies, and it is repeated in the summary, so "o12" and "p12" give bodies of equal
// length and both sides upload the same amount. iCalendar requires the CRLF line ends.
std::string event_text(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250110T090000Z\r\nDTEND:20250110T100000Z\r\nSUMMARY:회의 " + uid +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// One easy handle serves every request: libcurl keeps the connection with the handle, and options
// set on it from outside, such as the CA file in main, hold for later sends.
struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() { curl_easy_cleanup(h); }
  // Serves both body and headers, each with its own string as `out`. Returning anything but the
  // full size would make libcurl abort the transfer.
  static std::size_t sink(char* p, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  // Returns the HTTP status, or 0 when the transfer itself failed. `answer` and `head` are emptied
  // first, so they hold this request's reply alone.
  long send(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers, std::string& answer, std::string& head) {
    curl_slist* list = nullptr;
    for (const auto& h2 : headers) list = curl_slist_append(list, h2.c_str());
    answer.clear();
    head.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps this pointer without copying the text, so `body` has to live until the
    // transfer ends. The option also selects a POST, of which CUSTOMREQUEST replaces just the
    // method word.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERPWD, (std::string(kUser) + ":alicepw").c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Curl::sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Curl::sink);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to the list during the transfer, so it can be freed only after
    // curl_easy_perform.
    curl_slist_free_all(list);
    return status;
  }
};

template <typename T>
T run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

}  // namespace
}  // namespace brimlet::bench

int main() {
  using namespace brimlet;
  using namespace brimlet::bench;
  const std::string dir = (std::filesystem::temp_directory_path() / ("bench-caldav-" + std::to_string(::getpid()))).string();
  const std::string peers = std::string(BRIMLET_SOURCE_DIR) + "/tests/peers";
  const int port = BRIMLET_BENCH_DAV_PORT;
  // The commands are joined by ";", so the directory is removed even when stopping the server
  // fails, and only after that attempt.
  PeerWatch watch(shell_quote(peers + "/stop-peers.sh") + " " + shell_quote(dir) + " dav >/dev/null 2>&1; rm -rf " +
                  shell_quote(dir));
  const auto started = start_bench_radicale(dir, port);
  if (!started) return 1;
  const auto& env = *started;
  const std::string base = env.at("DAV_URL");
  const std::string home = base + "/" + kUser + "/";
  Curl curl;
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, env.at("TLS_CA").c_str());
  std::string answer, head;
  caldav::client::SimpleWebDav dav(kUser, caldav::client::BasicAuth{"alicepw"});
  const std::string ics = "text/calendar; charset=utf-8";

  std::vector<double> ours_put, peer_put, ours_report, peer_report;
  for (int round = 0; round < 3; ++round) {
    const std::string ours_cal = "ours-" + std::to_string(round) + "/";
    const std::string peer_cal = "peer-" + std::to_string(round) + "/";
    // Each round and each side gets a collection name of its own, so the "If-None-Match: *"
    // creates don't meet resources from an earlier round.
    for (const auto& cal : {ours_cal, peer_cal}) curl.send("MKCALENDAR", home + cal, "", {}, answer, head);

    // From here to the end of the round this name is the stopwatch and hides the server's
    // `started` outside the loop.
    auto started = Clock::now();
    // The lambda captures nothing: URL and type are parameters kept in the coroutine's frame, and
    // `dav` can be a reference because `run` blocks until the coroutine ends.
    const int done = run([](const caldav::client::SimpleWebDav& d, std::string url, std::string type) -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kCreates; ++i) {
        const auto uid = "o" + std::to_string(i);
        auto created = co_await d.put_create(url + uid + ".ics", event_text(uid), type);
        ok += created && created->has_value() ? 1 : 0;
      }
      co_return ok;
    }(dav, home + ours_cal, ics));
    // Only successful creates count towards the rate: 990 of 1000 in 2 s gives 495 per second.
    ours_put.push_back(done / std::chrono::duration<double>(Clock::now() - started).count());

    started = Clock::now();
    int peer_done = 0;
    for (int i = 0; i < kCreates; ++i) {
      const auto uid = "p" + std::to_string(i);
      const long status = curl.send("PUT", home + peer_cal + uid + ".ics", event_text(uid),
                                    {"Content-Type: " + ics, "If-None-Match: *"}, answer, head);
      // A create counts when the server answered 201 and sent an ETag header; the match is
      // case-sensitive.
      peer_done += status == 201 && head.find("ETag") != std::string::npos ? 1 : 0;
    }
    peer_put.push_back(peer_done / std::chrono::duration<double>(Clock::now() - started).count());
    if (done != kCreates || peer_done != kCreates) std::fprintf(stderr, "creates: ours %d peer %d\n", done, peer_done);

    // Connecting happens before the clock restarts, so the read figure leaves it out.
    auto client = run(caldav::client::DavCalDavClient::connect(base, kUser, caldav::client::BasicAuth{"alicepw"}));
    if (!client) {
      std::fprintf(stderr, "connect: %s\n", client.error().text.c_str());
      return 1;
    }
    started = Clock::now();
    // This path spells the user's "@" as "%40", unlike `home`, which keeps it plain.
    auto read = run(client->get_resources("/" + std::string("alice%40example.test/") + ours_cal, {"VEVENT"}));
    const double ours_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // A failed read counts as zero events and pulls the median down instead of ending the run.
    ours_report.push_back((read ? read->size() : 0) / ours_seconds);

    started = Clock::now();
    // The body comes from our client's own builder, so the server is asked the same query for both
    // sides.
    curl.send("REPORT", home + peer_cal, caldav::client::calendar_query_body({"VEVENT"}),
              {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, answer, head);
    // The clock stops before the events are counted, so the peer's time covers the transfer into a
    // string, while ours includes reading the answer into resources.
    const double peer_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::size_t events = 0;
    // Each search starts one character past the last hit; "END:VEVENT" doesn't match, so an event
    // counts once.
    for (std::size_t at = 0; (at = answer.find("BEGIN:VEVENT", at)) != std::string::npos; ++at) ++events;
    peer_report.push_back(events / peer_seconds);
  }
  const double op = median(ours_put), pp = median(peer_put), orr = median(ours_report), pr = median(peer_report);
  // The figures are rates, so a ratio above 1 means our client was faster: 300 against 200 prints
  // 1.500.
  std::printf("RESULT put_create_per_s ours=%.1f peer=%.1f ratio=%.3f unit=creates/s\n", op, pp, op / pp);
  std::printf("RESULT report_read_events_per_s ours=%.1f peer=%.1f ratio=%.3f unit=events/s\n", orr, pr, orr / pr);
  rt::process_runtime().shutdown();
  return 0;
}
