// Serving the packed web UI: every file of a generated 32 MB build, looked up, decompressed anew and (for pages)
// given its policy header, the way a window's request is answered, against bare brotli decompression of the same
// streams, each into a new buffer of the known size.
#include <brotli/decode.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manifest/asset_table.h"
#include "manifest/security_policy.h"
#include "platform/assets/asset_handler.h"

namespace brimlet::manifest {
AssetTable bench_web_assets();
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  using namespace brimlet;
  const manifest::AssetProvider provider(manifest::bench_web_assets());
  const std::string policy = manifest::production_policy("zeph.example");
  const auto stored = provider.list();
  std::size_t bytes = 0;
  for (const auto& s : stored) bytes += s.raw_size;
  const int rounds = 8;

  std::size_t checksum = 0;
  // One pass untimed, so that neither side pays for first touching the executable's pages of the table.
  for (const auto& s : stored) checksum += provider.look_up(s.key) ? 1 : 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : stored) {
      auto served = platform::assets::serve(provider, policy, s.key);
      if (!served || served->body.size() != s.raw_size) {
        std::fprintf(stderr, "bench_assets: %.*s did not serve\n", int(s.key.size()), s.key.data());
        return 1;
      }
      checksum += static_cast<unsigned char>(served->body.back());
    }
  }
  const double ours = bytes * rounds / seconds_since(start) / 1e6;

  // The peer decodes each stream into a buffer of its own too, as any answer to a request needs one.
  start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : stored) {
      std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[s.raw_size]);
      std::size_t size = s.raw_size;
      if (BrotliDecoderDecompress(s.stream.size(), s.stream.data(), &size, out.get()) != BROTLI_DECODER_RESULT_SUCCESS)
        return 1;
      checksum -= out[size - 1];
    }
  }
  const double peer = bytes * rounds / seconds_since(start) / 1e6;

  std::printf("table: %zu files, %.1f MB of files, %d rounds (checksum %zu)\n", stored.size(), bytes / 1e6, rounds,
              checksum);
  std::printf("RESULT asset_lookup_mb_per_s ours=%.1f peer=%.1f ratio=%.2f unit=MB/s\n", ours, peer, ours / peer);
  return 0;
}
