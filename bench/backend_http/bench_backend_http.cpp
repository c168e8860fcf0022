// Backend client throughput against the fake backend (started here, on free ports):
//  - sequential authenticated GETs through the whole client (limiter opened wide, cool-down check, request loop,
//    libcurl driver waited on by the runtime's reactor, coroutine resumption), beside one bare libcurl easy handle
//    reused for the same GETs;
//  - a 1 GiB multipart upload streamed from a sparse file, beside `curl -F`, with the growth of our resident
//    memory checked (exit 1 above 64 MiB).
// Ours and the peer take turns against the same server; the first round of each is a warm-up. The GETs alternate
// in two slices inside every round (ours, peer, peer, ours, and the other way round in the next round: the client
// that connects first in a round went about a tenth faster, whichever it was), so that both meet the same load on
// a shared machine; each round gives one ratio, and the figures printed are medians over the rounds. CPU time per
// request is this process's (the fake is another process), so the two clients' own costs can be compared.
// `bench_backend_http gets` measures the GETs only; `bench_backend_http ours|peer [n]` sends n GETs through one
// client alone (no rounds, no turns), for a profiler; `bench_backend_http twins` measures the GETs with a second
// bare handle in our place, which checks the method (its ratio should be about 1).
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/user_agent.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/process_memory.h"

namespace {

using namespace brimlet;
using namespace brimlet::platform::http;
namespace user_agent = brimlet::platform::user_agent;
using Clock = std::chrono::steady_clock;

constexpr int kGets = 2000;
constexpr int kGetRounds = 8;   // counted rounds of kGets / kGetRounds each, after one warm-up
// GETs one client sends before the other takes its turn. Each turn costs the client that takes it a start-up (the
// server's thread for its connection and the client's threads wake from idle, and settle on the cores again):
// in slices of 25, two identical bare handles (`twins`) ranged 0.90 to 1.18 from run to run, in slices of 125
// 0.97 to 1.08, so the shorter slices measured mostly where the turns fell.
constexpr int kGetSlice = 125;
constexpr std::uint64_t kUploadBytes = 1ull << 30;
constexpr int kUploadRounds = 3;  // the first is a warm-up

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}


RefreshFn no_renewal() {
  return [](std::string, std::string) -> asio::awaitable<RefreshResult> {
    co_return std::unexpected(error::IpcError::auth("error.bench.no_renewal"));
  };
}

asio::awaitable<int> our_gets(ZephHttpClient& client, std::string url, std::string token, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    // Named before the await: GCC 12 destroys braced temporaries of an awaiting expression twice.
    GetOptions options;
    RefreshFn refresh = no_renewal();
    auto response = co_await client.get_authed_with_refresh(url, "bench", token, std::move(options), std::move(refresh));
    if (!response) continue;
    auto body = co_await response->read_all(platform::http::kSmallAnswerLimit);
    if (body && response->status() == 200) ++ok;
  }
  co_return ok;
}

// The body kept whole, as our read_all does.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int peer_gets(CURL* easy, std::string& body, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
        status == 200)
      ++ok;
  }
  return ok;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  // `twins` puts a second bare handle in our place: the method's own check, whose ratio should be about 1.
  const bool twins = argc > 1 && std::string(argv[1]) == "twins";
  const bool gets_only = twins || (argc > 1 && std::string(argv[1]) == "gets");
  const bool one_side = argc > 1 && (std::string(argv[1]) == "ours" || std::string(argv[1]) == "peer");
  testing::FakeZeph fake;
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  rt::Runtime runtime{2};
  auto new_client = [&] {
    ClientConfig config;
    config.executor = runtime.executor();
    config.tokens = 1e9;  // the bucket opened wide: the bench measures the client, not its start rate
    config.refill_per_sec = 1e9;
    config.capacity = 1'000'000'000;
    return std::make_shared<ZephHttpClient>(std::move(config));
  };
  auto client = new_client();
  const auto tokens = fake.issue_tokens("bench@example.com", std::chrono::hours(24));
  const std::string get_url = fake.origin() + "/v1/authed/bench";

  // ---- authenticated GETs ----
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: JWT " + tokens.access).c_str());
  std::string peer_body;
  const std::string user_agent_text = user_agent::user_agent();
  auto bare_handle = [&](std::string* body) {
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, get_url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_CAINFO, fake.ca_file().c_str());
    // The same request as ours: the same headers, the body read whole.
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent_text.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    return handle;
  };
  CURL* easy = bare_handle(&peer_body);
  std::string twin_body;
  CURL* twin = bare_handle(&twin_body);
  if (one_side) {
    // One client alone, for a profiler: no rounds, no turns.
    const bool ours = std::string(argv[1]) == "ours";
    const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
    auto run = [&](int n) {
      return ours ? rt::block_on(runtime.executor(), our_gets(*client, get_url, tokens.access, n))
                  : peer_gets(easy, peer_body, n);
    };
    (void)run(100);  // warm-up
    const double cpu = process_cpu_seconds();
    const auto start = Clock::now();
    const int ok = run(count);
    const double wall = seconds_since(start);
    std::printf("%s: %d of %d ok, %.0f req/s, cpu %.1f us/req\n", argv[1], ok, count, count / wall,
                (process_cpu_seconds() - cpu) / count * 1e6);
    return ok == count ? 0 : 1;
  }
  const int per_round = kGets / kGetRounds;
  std::vector<double> ours_rates, peer_rates, ratios, ours_cpu, peer_cpu;
  for (int round = 0; round <= kGetRounds; ++round) {
    // Every round on new connections, both sides: a kept connection keeps its server thread and the CPUs the
    // threads settled on for the whole run, and that placement alone moved two identical bare handles' ratio
    // between 0.76 and 1.31 from one run to the next (`twins`); new each round, it stayed within 0.96-1.02.
    curl_easy_cleanup(easy);
    easy = bare_handle(&peer_body);
    curl_easy_cleanup(twin);
    twin = bare_handle(&twin_body);
    client = new_client();
    double ours_s = 0, peer_s = 0, ours_cpu_s = 0, peer_cpu_s = 0;
    int ours_ok = 0, peer_ok = 0;
    auto run_ours = [&] {
      const double cpu = process_cpu_seconds();
      const auto start = Clock::now();
      ours_ok += twins ? peer_gets(twin, twin_body, kGetSlice)
                       : rt::block_on(runtime.executor(), our_gets(*client, get_url, tokens.access, kGetSlice));
      ours_s += seconds_since(start);
      ours_cpu_s += process_cpu_seconds() - cpu;
    };
    auto run_peer = [&] {
      const double cpu = process_cpu_seconds();
      const auto start = Clock::now();
      peer_ok += peer_gets(easy, peer_body, kGetSlice);
      peer_s += seconds_since(start);
      peer_cpu_s += process_cpu_seconds() - cpu;
    };
    for (int slice = 0; slice < per_round / kGetSlice; ++slice) {
      if ((slice + round) % 2 == 0) {
        run_ours();
        run_peer();
      } else {
        run_peer();
        run_ours();
      }
    }
    std::printf("get round %d%s: ours %d ok in %.3f s (cpu %.0f us/req), libcurl %d ok in %.3f s (cpu %.0f us/req)\n",
                round, round == 0 ? " (warm-up)" : "", ours_ok, ours_s, ours_cpu_s / per_round * 1e6, peer_ok, peer_s,
                peer_cpu_s / per_round * 1e6);
    if (ours_ok != per_round || peer_ok != per_round) {
      std::fprintf(stderr, "bench_backend_http: failed GETs\n");
      return 1;
    }
    if (round == 0) continue;
    ours_rates.push_back(per_round / ours_s);
    peer_rates.push_back(per_round / peer_s);
    ratios.push_back(peer_s / ours_s);
    ours_cpu.push_back(ours_cpu_s / per_round * 1e6);
    peer_cpu.push_back(peer_cpu_s / per_round * 1e6);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  curl_easy_cleanup(twin);
  fake.clear_journal();
  std::printf("get cpu per request (median) ours=%.0f us peer=%.0f us\n", median(ours_cpu), median(peer_cpu));
  // The ratio is the median of the rounds' own ratios: each round's two figures met the same load.
  const double ours_get = median(ours_rates), peer_get = median(peer_rates), get_ratio = median(ratios);
  if (gets_only) {
    std::printf("RESULT authed_get_per_s ours=%.0f peer=%.0f ratio=%.3f unit=req/s\n", ours_get, peer_get, get_ratio);
    return 0;
  }

  // ---- 1 GiB multipart upload ----
  const auto dir = std::filesystem::temp_directory_path() / ("brimlet-bench-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "upload.bin").string();
  std::ofstream(file).close();
  std::filesystem::resize_file(file, kUploadBytes);
  const std::string upload_url = fake.origin() + "/v1/authed/upload";
  FormBuilder builder = [&] {
    Form form;
    form.text("upload_ids", "[\"bench\"]").file("files", FilePart{file, kUploadBytes}, "upload.bin",
                                                "application/octet-stream");
    return form;
  };
  WriteOptions options;
  options.idempotent = false;
  options.timeout = std::chrono::seconds(3600);
  const std::string curl_command = "curl -sS -o /dev/null -w '%{http_code}' --cacert " + shell_quote(fake.ca_file()) +
                                   " -H " + shell_quote("Authorization: JWT " + tokens.access) +
                                   " -F 'upload_ids=[\"bench\"]' -F " + shell_quote("files=@" + file) + " " +
                                   shell_quote(upload_url) + " > " + shell_quote((dir / "status").string());
  std::vector<double> ours_mbps, peer_mbps;
  std::uint64_t rss_growth = 0;
  bool failed = false;
  for (int round = 0; round < kUploadRounds && !failed; ++round) {
    const auto rss_before = testing::resident_bytes();
    auto start = Clock::now();
    auto sent = rt::block_on(runtime.executor(),
                             client->post_multipart_authed_with_refresh(upload_url, "bench", tokens.access, builder,
                                                                        no_renewal(), options));
    if (sent) (void)rt::block_on(runtime.executor(), sent->read_all(platform::http::kSmallAnswerLimit));
    const double ours_s = seconds_since(start);
    const auto rss_after = testing::resident_bytes();
    rss_growth = std::max(rss_growth, rss_after - std::min(rss_after, rss_before));
    start = Clock::now();
    const int rc = std::system(curl_command.c_str());
    const double peer_s = seconds_since(start);
    std::string peer_status;
    std::ifstream(dir / "status") >> peer_status;
    std::printf("upload round %d%s: ours %s in %.3f s (rss +%.1f MiB), curl -F %s in %.3f s\n", round, round == 0 ? " (warm-up)" : "",
                sent ? std::to_string(sent->status()).c_str() : sent.error().display().c_str(), ours_s,
                (rss_after - std::min(rss_after, rss_before)) / 1048576.0, peer_status.c_str(), peer_s);
    if (!sent || sent->status() != 200 || rc != 0 || peer_status != "200") {
      failed = true;
      break;
    }
    if (round == 0) continue;
    ours_mbps.push_back(kUploadBytes / 1e6 / ours_s);
    peer_mbps.push_back(kUploadBytes / 1e6 / peer_s);
  }
  std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "bench_backend_http: an upload failed\n");
    return 1;
  }

  const double ours_up = median(ours_mbps), peer_up = median(peer_mbps);
  std::printf("upload rss growth %.1f MiB (limit 64 MiB)\n", rss_growth / 1048576.0);
  std::printf("RESULT authed_get_per_s ours=%.0f peer=%.0f ratio=%.3f unit=req/s\n", ours_get, peer_get, get_ratio);
  std::printf("RESULT multipart_upload_MBps ours=%.1f peer=%.1f ratio=%.3f unit=MB/s\n", ours_up, peer_up,
              ours_up / peer_up);
  if (rss_growth > (64ull << 20)) {
    std::fprintf(stderr, "bench_backend_http: resident memory grew by more than 64 MiB during an upload\n");
    return 1;
  }
  return 0;
}
