// Parses a generated header-sync transcript (10,000 FETCH responses with UID, FLAGS, INTERNALDATE, RFC822.SIZE,
// ENVELOPE and BODYSTRUCTURE, a LIST answer and a SEARCH answer) with our parser and with libetpan's, over the same
// bytes in the same run, and prints MB/s and responses/s for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap_parser/parser.h"
#include "transcript.h"
#ifdef BRIMLET_BENCH_LIBETPAN
#include "libetpan_peer.h"
#endif

namespace {

using namespace brimlet;
using Clock = std::chrono::steady_clock;

struct OurRun {
  bool ok = true;
  std::size_t responses = 0;
  std::size_t items = 0;  // touched so the work cannot be skipped
};

// Our side, as the IMAP client would use it: bytes arrive in 16 KiB reads appended to the receive buffer, every
// complete response is parsed and handled, and handled bytes are dropped once per read.
OurRun ours(std::string_view transcript) {
  constexpr std::size_t kRead = 16384;
  OurRun run;
  std::string buffer;
  buffer.reserve(1 << 20);
  imap_parser::ResponseReader reader;
  std::size_t offset = 0;
  for (std::size_t fed = 0; fed < transcript.size();) {
    const std::size_t n = std::min(kRead, transcript.size() - fed);
    buffer.append(transcript.data() + fed, n);
    fed += n;
    for (;;) {
      imap_parser::ParsedResponse r = reader.read(std::string_view(buffer).substr(offset));
      if (r.kind == imap_parser::OutcomeKind::incomplete) break;
      if (r.failed()) {
        std::fprintf(stderr, "ours failed: %s\n", r.failure.message().c_str());
        run.ok = false;
        return run;
      }
      ++run.responses;
      if (const auto* f = std::get_if<imap_parser::Response::Fetch>(&r.response.value)) run.items += f->attributes.size();
      offset += r.consumed;
    }
    buffer.erase(0, offset);
    offset = 0;
  }
  run.ok = run.ok && buffer.empty();
  return run;
}

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const bench::Transcript t = bench::header_sync_transcript(messages, 500);
  const double mb = static_cast<double>(t.bytes.size()) / 1e6;
  std::printf("transcript: %zu bytes, %zu responses (%d FETCH, 501 LIST, 1 SEARCH, %d tagged)\n", t.bytes.size(),
              t.responses, messages, t.commands);

  OurRun check = ours(t.bytes);
  if (!check.ok || check.responses != t.responses) {
    std::fprintf(stderr, "ours: parsed %zu of %zu responses\n", check.responses, t.responses);
    return 1;
  }
  const double our_s = best_seconds(rounds, [&] { check = ours(t.bytes); });
  const double our_mb = mb / our_s;
  std::printf("ours:    %8.1f MB/s  %10.0f responses/s  (best of %d: %.3f s)\n", our_mb,
              static_cast<double>(t.responses) / our_s, rounds, our_s);

#ifdef BRIMLET_BENCH_LIBETPAN
  bench::PeerRun peer = bench::libetpan_parse(t.bytes, t.commands);
  if (!peer.ok || peer.responses != t.responses) {
    std::fprintf(stderr, "libetpan: parsed %zu of %zu responses\n", peer.responses, t.responses);
    return 1;
  }
  const double peer_s = best_seconds(rounds, [&] { peer = bench::libetpan_parse(t.bytes, t.commands); });
  const double peer_mb = mb / peer_s;
  std::printf("libetpan: %7.1f MB/s  %10.0f responses/s  (best of %d: %.3f s)\n", peer_mb,
              static_cast<double>(t.responses) / peer_s, rounds, peer_s);
  std::printf("RESULT parse_mb_per_s ours=%.1f peer=%.1f ratio=%.2f unit=MB/s\n", our_mb, peer_mb, our_mb / peer_mb);
#else
  std::printf("libetpan: not compared (its headers or libetpan.so.20 were missing at build time; "
              "scripts/setup.sh installs both)\n");
  std::printf("RESULT parse_mb_per_s ours=%.1f peer=none ratio=none unit=MB/s\n", our_mb);
#endif
  return 0;
}
