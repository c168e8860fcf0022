#pragma once
// The TLS roots of the DAV discovery service: the environment's trust store (SSL_CERT_FILE, else the system
// bundle), read at most once every 30 minutes; when it yields no root, the set loaded last time, else the
// built-in list of the Mozilla CA program that the system ships.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::client {

enum class RootsSource : std::uint8_t { Native = 0, LastGoodNative = 1, BuiltInRoots = 2 };
std::string_view name(RootsSource source);

struct RootSet {
  RootsSource source = RootsSource::Native;
  std::string pem;  // the roots that parsed, as PEM
  std::size_t count = 0;
};

// What one load of a trust store gave: the roots that parsed and the problems met.
struct LoadedRoots {
  std::string pem;
  std::size_t count = 0;
  std::vector<std::string> errors;
};
// Parses every certificate of a PEM text; the ones that parse are kept.
LoadedRoots parse_pem_roots(std::string_view text);

struct RootLoaders {
  std::function<LoadedRoots()> native;
  std::function<LoadedRoots()> built_in;
  std::function<std::chrono::steady_clock::time_point()> now;
};
RootLoaders system_root_loaders();

RootSet choose_roots();
// The same selection over given loaders and a cache of its own (tests).
class RootsCache {
 public:
  explicit RootsCache(RootLoaders loaders) : loaders_(std::move(loaders)) {}
  RootSet choose();
  bool fallback_reported() const noexcept { return fallback_reported_; }

 private:
  RootLoaders loaders_;
  bool has_cache_ = false;
  std::string cached_pem_;
  std::size_t cached_count_ = 0;
  std::chrono::steady_clock::time_point loaded_at_{};
  bool fallback_reported_ = false;
};

}  // namespace brimlet::caldav::client
