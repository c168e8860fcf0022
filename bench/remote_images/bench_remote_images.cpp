// Remote images answered from memory, the way the web view meets them: a page of 64 images of 50 KB each, asked
// again and again by 8 concurrent loads, through the "img-proxy" scheme's build_response (token check, query
// reading, process cache) and the "photo" scheme's (allowlist, cache key, memory cache). The caches are filled
// first by real downloads from the peer (a scripted resolver answers a public address, which the test-only
// switch reroutes to loopback). The peer is nginx-light serving the same 64 files over loopback HTTPS to 8
// libcurl handles, each reused for all its requests on its own thread. Rounds alternate the two sides; the
// figures are medians over the rounds, the first round of each a warm-up.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.h"
#include "db/pool.h"
#include "image_proxy/mem.h"
#include "image_proxy/protocol.h"
#include "image_proxy/service.h"
#include "photo_cache/protocol.h"
#include "photo_cache/service.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "support/own_store.h"
#include "support/scripted_resolver.h"

// Compares how fast two in-process image schemes answer from their caches with how fast a local
// nginx serves the same bytes. `main` starts the server, writes the image files, points the
// clients at its certificate and fills both caches through real downloads; only then do the timed
// rounds start. Each round calls `our_rate` for one scheme, `peer_rate`, and `our_rate` for the
// other, and both functions count only answers of status 200 with the full image size. The server
// object lives inside the `try` block, so it has stopped before the directory is removed.
extern char** environ;

namespace {

using namespace brimlet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kImages = 64;
constexpr std::size_t kImageBytes = 50 * 1000;
// Sets the peer's thread count, our task count and the size given to the runtime, so both sides
// are asked with the same concurrency.
constexpr int kLoads = 8;
constexpr int kRounds = 4;          // the first is a warm-up
// With 8 loads this makes 160,000 answers per scheme and round, against 12,000 GETs for the peer.
// The figures are rates, so the totals need not match.
constexpr int kOurHitsPerLoad = 20000;
constexpr int kPeerGetsPerLoad = 1500;

// An empty list gives 0, and an even count gives the mean of the two middle values. The three
// counted rounds give index 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

// Binds with port 0, so the kernel picks a free port, and reads the choice back with
// `getsockname`. The socket is closed before returning so that nginx can bind the port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Returns the exit code, or -1 when the command could not be started or was ended by a signal.
// `args` is this function's own copy because `argv` needs writable pointers into its strings.
int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its progress dots and notes stay out of the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Only descriptor 2 is redirected; the command still shares this program's standard output.
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Looks the command up in PATH and returns an error number, not -1, when it fails.
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nginx-light on a free loopback port over HTTPS, serving <dir>/files, with a certificate for "img.bench".
class Nginx {
 public:
  // Works in a fixed order: directories, certificate, configuration, fork, then a wait until the
  // port answers. Once the constructor returns, requests can be sent.
  explicit Nginx(const fs::path& dir) : dir_(dir), port_(free_port()) {
    fs::create_directories(dir_ / "files");
    fs::create_directories(dir_ / "tmp");
    // `-nodes` leaves the key without a passphrase, so nginx can start unattended. The certificate
    // names both hosts in use: the caches download from img.bench, while the libcurl peer connects
    // by loopback address.
    if (run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=img.bench", "-addext", "subjectAltName=DNS:img.bench,IP:127.0.0.1", "-keyout",
                     (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()}) != 0) {
      throw std::runtime_error("openssl req failed");
    }
    const auto d = dir_.string();
    // The temporary stream is flushed and closed at the end of this statement, before nginx reads
    // the file. `daemon off` keeps nginx in the forked process, so `pid_` is the one to signal and
    // wait for. The high `keepalive_requests` lets a handle send its 1,500 GETs over one
    // connection; a lower limit would add TLS handshakes to the peer's time.
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nuser root;\nworker_processes 4;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  client_body_temp_path " << d
        << "/tmp;\n  keepalive_requests 1000000;\n  types { image/png png; }\n  server {\n    listen 127.0.0.1:" << port_
        << " ssl;\n    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d
        << "/key.pem;\n    root " << d << "/files;\n  }\n}\n";
    std::vector<std::string> args = {"nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()};
    // Built before the fork, so the child has little left to do but exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The peer goes with the bench, however the bench ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execvp("nginx", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("cannot start nginx");
    for (int waited = 0; !listening(); waited += 20) {
      // `waited` adds up the 20 ms sleeps, which gives up after about ten seconds. `waitpid` with
      // WNOHANG returns the pid as soon as nginx has exited, so a bad configuration fails at once
      // and its error log goes into the exception.
      if (waited > 10000 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream log(dir_ / "error.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("nginx is not listening (scripts/setup.sh installs nginx-light): " + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Tries one connection on a new socket each time; success means the port accepts connections.
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  // The check matters because `kill` with -1 would signal every process it may reach. Waiting
  // after the signal keeps nginx from still writing to its directory when `main` removes it.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  fs::path cert() const { return dir_ / "cert.pem"; }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// Counts the bytes and drops them. It must return the full size, since libcurl treats any other
// value as a write error and aborts the transfer.
std::size_t bench_discard(char*, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// 8 threads, each with one handle reused for all its GETs; requests per second.
double peer_rate(const Nginx& nginx) {
  std::atomic<int> ok{0};
  // The clock starts before the threads do, so their start and each handle's TLS handshake count
  // in the peer's time, spread over 1,500 GETs.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoads; ++t) {
    // `t` is captured by value, as the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      CURL* easy = curl_easy_init();
      std::size_t received = 0;
      // The certificate is self-signed, so it serves as its own authority; without this,
      // verification would fail.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nginx.cert().c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bench_discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
      // Keeps libcurl from using signals, which its documentation asks of programs with several
      // threads.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
      // Each thread starts at the image of its own number: thread 3 asks for f3 first and, at `i`
      // = 61, wraps to f0.
      for (int i = 0; i < kPeerGetsPerLoad; ++i) {
        const std::string url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/f" +
                                std::to_string((i + t) % kImages) + ".png";
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // The callback only adds, so without this reset the second GET would show 100,000 bytes
        // and not be counted.
        received = 0;
        long status = 0;
        if (curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200 && received == kImageBytes) {
          ok.fetch_add(1);
        }
      }
      curl_easy_cleanup(easy);
    });
  }
  // All threads must have ended before the elapsed time and the final count are read.
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok.load() != kLoads * kPeerGetsPerLoad) std::fprintf(stderr, "peer: %d answers not whole\n", kLoads * kPeerGetsPerLoad - ok.load());
  return ok.load() / seconds;
}

// One load: kOurHitsPerLoad answers of the URIs in turn from `offset`; how many were whole images. The
// parameters live in the coroutine's frame (a lambda's captures would not outlive the lambda).
template <typename Answer>
asio::awaitable<int> bench_one_load(const std::vector<std::string>* uris, const Answer* answer, int offset) {
  int ok = 0;
  for (int i = 0; i < kOurHitsPerLoad; ++i) {
    // The addresses passed in are used throughout the loop, so the list and the callable must
    // outlive the task; `our_rate` ensures this by joining each task before it returns.
    auto got = co_await (*answer)((*uris)[static_cast<std::size_t>(i + offset) % uris->size()]);
    if (got.status == 200 && got.body.size() == kImageBytes) ++ok;
  }
  co_return ok;
}

// `answer` is build_response for one URI; 8 tasks each ask kOurHitsPerLoad of the 64 URIs; answers per second.
template <typename Answer>
double our_rate(rt::Runtime& runtime, const std::vector<std::string>& uris, const Answer& answer) {
  const auto start = Clock::now();
  std::vector<rt::TaskHandle<int>> tasks;
  for (int t = 0; t < kLoads; ++t) tasks.push_back(rt::spawn(runtime.executor(), bench_one_load(&uris, &answer, t)));
  int ok = 0;
  for (auto& task : tasks) {
    auto joined = rt::block_on(runtime.executor(), task.join());
    // A task that ended in an error adds 0, so its missing answers appear in the message below and
    // lower the rate.
    ok += joined ? *joined : 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok != kLoads * kOurHitsPerLoad) std::fprintf(stderr, "ours: %d answers were not hits\n", kLoads * kOurHitsPerLoad - ok);
  return ok / seconds;
}

std::string bench_percent_encoded(const std::string& text) {
  std::string out;
  // The unsigned type matters: a negative `char` is not a valid argument for `isalnum` and would
  // index outside `kHex`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      out += '%';
      // The high four bits come first: ':' is 0x3A, which gives '3' and then 'A'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "bench-remote-images-XXXXXX").string();
  // `mkdtemp` writes the chosen name over the six X's, so it needs the string's writable buffer.
  const fs::path dir = ::mkdtemp(pattern.data());
  int code = 0;
  try {
    // Must come before the loop below, because its constructor creates the `files` directory that
    // the images go into.
    Nginx nginx(dir / "nginx");
    for (int i = 0; i < kImages; ++i) {
      std::string body(kImageBytes, static_cast<char>('a' + i % 26));
      // Puts the PNG signature over the first eight bytes. Eight replace eight, so the body stays
      // at exactly 50,000 bytes, the size checked on each answer.
      body.replace(0, 8, "\x89PNG\r\n\x1a\n");
      std::ofstream(dir / "nginx" / "files" / ("f" + std::to_string(i) + ".png"), std::ios::binary) << body;
    }
    ::setenv("SSL_CERT_FILE", nginx.cert().c_str(), 1);
    rt::install_process_runtime(std::make_unique<rt::Runtime>(kLoads));
    rt::Runtime& runtime = rt::process_runtime();

    auto dns = std::make_shared<testing::ScriptedResolver>();
    dns->script("img.bench", {{"203.0.113.10"}});
    const auto reroute = [](const platform::net::IpAddress& ip) {
      return ip.to_string().starts_with("203.0.113.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
    };
    std::vector<std::string> targets;
    for (int i = 0; i < kImages; ++i) {
      // The port is chosen at run time, so the targets can only be built once nginx exists.
      targets.push_back("https://img.bench:" + std::to_string(nginx.port()) + "/f" + std::to_string(i) + ".png");
    }

    // img-proxy: the process cache filled by downloads through a client that reaches the peer.
    image_proxy::client::ClientSetup proxy_setup;
    proxy_setup.dns = dns;
    proxy_setup.reroute_for_tests = reroute;
    const auto proxy_client = image_proxy::client::build_client(proxy_setup);
    rt::Semaphore loads{image_proxy::service::kLoadPermits};
    // Holds plain pointers to the client and the semaphore, which must stay alive as long as it is
    // used.
    const image_proxy::service::Deps deps{&proxy_client, dns, &loads, &rt::system_clock()};
    std::vector<std::string> proxy_uris;
    for (const auto& target : targets) {
      // Fills the process-wide cache that `build_response` later answers from. Anything but an
      // image stops the bench here, before a round is timed.
      auto entry = rt::block_on(runtime.executor(), image_proxy::service::resolve_in(image_proxy::mem::cache(), target, deps));
      if (entry.kind != image_proxy::FetchKind::Image) throw std::runtime_error("img-proxy fill failed: " + target);
      proxy_uris.push_back("img-proxy://localhost/?t=" + image_proxy::protocol::session_token() +
                           "&u=" + bench_percent_encoded(target));
    }

    // photo: a store built as the program builds it, the memory cache filled by downloads from the peer.
    auto pool = bench::fresh_store(dir / "store", 'p');
    photo_cache::client::ClientSetup photo_setup;
    photo_setup.allowlist = std::make_shared<const photo_cache::Allowlist>(photo_cache::Allowlist{"img.bench"});
    photo_setup.logo_base = "https://logo.elsewhere.example";
    photo_setup.dns = dns;
    photo_setup.reroute_for_tests = reroute;
    const photo_cache::client::PhotoClient photo_client(photo_setup);
    // Both the fill and the timed rounds use this one object; a second one with its own memory
    // cache would start the rounds empty.
    const photo_cache::service::PhotoDeps photo_deps{pool, std::make_shared<photo_cache::mem::PhotoMemCache>(),
                                                     std::make_shared<rt::Semaphore>(4), photo_setup.allowlist,
                                                     &photo_client, dns};
    std::vector<std::string> photo_uris;
    for (const auto& target : targets) {
      auto entry = rt::block_on(runtime.executor(), photo_cache::service::get_or_fetch(photo_deps, target));
      if (!entry.hit) throw std::runtime_error("photo fill failed: " + target);
      photo_uris.push_back("photo://x/?u=" + bench_percent_encoded(target));
    }

    const auto proxy_answer = [](const std::string& uri) { return image_proxy::protocol::build_response(uri); };
    // Captures by reference, so `photo_deps` must outlive the rounds; the img-proxy callable above
    // needs no capture because its cache belongs to the process.
    const auto photo_answer = [&photo_deps](const std::string& uri) {
      return photo_cache::protocol::build_response(photo_deps, uri);
    };
    std::vector<double> proxy_rates, photo_rates, peer_rates;
    for (int round = 0; round < kRounds; ++round) {
      const double proxy = our_rate(runtime, proxy_uris, proxy_answer);
      const double peer = peer_rate(nginx);
      const double photo = our_rate(runtime, photo_uris, photo_answer);
      std::printf("round %d: img-proxy %.0f/s, photo %.0f/s, nginx %.0f/s\n", round, proxy, photo, peer);
      // The warm-up is printed but kept out of the medians, so three rounds count.
      if (round == 0) continue;
      proxy_rates.push_back(proxy);
      photo_rates.push_back(photo);
      peer_rates.push_back(peer);
    }
    const double peer = median(peer_rates);
    const double proxy = median(proxy_rates);
    const double photo = median(photo_rates);
    std::printf("RESULT img_proxy_hit_per_s ours=%.0f peer=%.0f ratio=%.3f unit=answers/s\n", proxy, peer, proxy / peer);
    std::printf("RESULT photo_hit_per_s ours=%.0f peer=%.0f ratio=%.3f unit=answers/s\n", photo, peer, photo / peer);
    // Stops the runtime while the clients, caches and store its tasks may use are still in scope.
    rt::process_runtime().shutdown();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_remote_images: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  // The `error_code` form reports a failed removal without throwing, so cleanup cannot change the
  // exit code.
  fs::remove_all(dir, ignored);
  return code;
}
