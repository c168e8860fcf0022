#pragma once
// What each DAV benchmark sets up before its first figure: a Radicale of its own over HTTPS in `dir`, its certificate
// trusted by libcurl (ours and the bare peer's), and the program's runtime; plus the figures' median and peak memory.
// The caller's PeerWatch stops the server however the benchmark ends.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "support/line_peer.h"
#include "support/peers.h"

namespace brimlet::bench {

// The server's dav.env (DAV_URL, TLS_CA, ...); nullopt, after a line on standard error, when it did not start.
inline std::optional<std::map<std::string, std::string>> start_bench_radicale(const std::string& dir, int port) {
  const std::string peers = std::string(BRIMLET_SOURCE_DIR) + "/tests/peers";
  if (run_command("DAV_PORT=" + std::to_string(port) + " DAV_TLS=1 " + shell_quote(peers + "/start-dav.sh") + " " +
                  shell_quote(dir) + " >/dev/null") != 0) {
    std::fprintf(stderr, "could not start Radicale\n");
    return std::nullopt;
  }
  auto env = testing::read_env_file(dir + "/dav.env");
  setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return env;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace brimlet::bench
