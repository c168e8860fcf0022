/*
 * Picks the root certificates, as one PEM text, that a TLS client is to trust. `choose_roots` runs
 * one process-wide `RootsCache` under a mutex; the cache asks its loaders for the OS store, keeps
 * a non-empty result for thirty minutes, and falls back to the kept set or to the built-in list
 * when the store yields nothing. Both system loaders go through `parse_pem_roots`, so a block
 * OpenSSL cannot parse does not reach the caller.
 */
#include "caldav/client/roots.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"

namespace brimlet::caldav::client {
namespace {

constexpr std::string_view kRootsTarget = "brimlet_desktop_lib::caldav::client";
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kMozillaFolder = "/usr/share/ca-certificates/mozilla";

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string_view name(RootsSource source) {
  switch (source) {
    case RootsSource::Native: return "Native";
    case RootsSource::LastGoodNative: return "LastGoodNative";
    case RootsSource::BuiltInRoots: return "BuiltInRoots";
  }
  return "Native";
}

LoadedRoots parse_pem_roots(std::string_view text) {
  LoadedRoots out;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t at = 0;
  // Text around the blocks is skipped. A block that does not parse is recorded and the scan goes
  // on behind it; a missing end line stops the scan, since no later block could have one either.
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const auto end = text.find(kEnd, at);
    if (end == std::string_view::npos) {
      out.errors.emplace_back("a certificate without its end line");
      break;
    }
    const auto block = text.substr(at, end + kEnd.size() - at);
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      // The block is kept as it was written; the parsed object serves only as the test and is
      // freed at once.
      out.pem.append(block).push_back('\n');
      ++out.count;
      X509_free(cert);
    } else {
      out.errors.emplace_back(fmt::format("a certificate at byte {} does not parse", at));
    }
    if (bio) BIO_free(bio);
    at = end + kEnd.size();
  }
  return out;
}

RootLoaders system_root_loaders() {
  RootLoaders loaders;
  loaders.native = [] {
    const char* env = std::getenv("SSL_CERT_FILE");
    // A variable that is set but empty counts as unset.
    const std::filesystem::path path = env != nullptr && *env != '\0' ? env : std::string(kSystemBundle);
    auto text = read_file(path);
    if (!text) {
      LoadedRoots none;
      none.errors.push_back("cannot read " + path.string());
      return none;
    }
    return parse_pem_roots(*text);
  };
  loaders.built_in = [] {
    std::string all;
    std::error_code ec;
    // With `ec` given, a folder that cannot be opened yields an empty loop instead of a throw, and
    // so a set of 0 roots.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(kMozillaFolder), ec)) {
      if (entry.path().extension() != ".crt") continue;
      if (auto text = read_file(entry.path())) all += *text + "\n";
    }
    return parse_pem_roots(all);
  };
  loaders.now = [] { return std::chrono::steady_clock::now(); };
  return loaders;
}

RootSet RootsCache::choose() {
  const auto now = loaders_.now();
  // The cast drops the fraction: at 1799.9 s the age is 1799 and the cache still serves; at 1800 s
  // the store is read again.
  if (has_cache_ && std::chrono::duration_cast<std::chrono::seconds>(now - loaded_at_).count() <= 1799)
    return {RootsSource::Native, cached_pem_, cached_count_};
  auto loaded = loaders_.native();
  if (!loaded.errors.empty()) {
    logging::warn(kRootsTarget, "[CalDAV] OS 인증서 저장소 일부 조회 실패 (루트 {}개 확보): {}", loaded.count,
                  fmt::join(loaded.errors, "; "));
  }
  // An empty load leaves the last good set and its time untouched, so the next call tries the
  // store again.
  if (loaded.count > 0) {
    has_cache_ = true;
    cached_pem_ = std::move(loaded.pem);
    cached_count_ = loaded.count;
    loaded_at_ = now;
    return {RootsSource::Native, cached_pem_, cached_count_};
  }
  RootSet chosen;
  if (has_cache_) {
    chosen = {RootsSource::LastGoodNative, cached_pem_, cached_count_};
  } else {
    auto built_in = loaders_.built_in();
    chosen = {RootsSource::BuiltInRoots, std::move(built_in.pem), built_in.count};
  }
  logging::warn(kRootsTarget, "[CalDAV] OS 루트 인증서 0개 — {} 로 폴백: {}", name(chosen.source),
                fmt::join(loaded.errors, "; "));
  // The crash reporter hears of the built-in fall-back once per process; it has no sender in this core yet.
  if (chosen.source == RootsSource::BuiltInRoots) fallback_reported_ = true;
  return chosen;
}

RootSet choose_roots() {
  static std::mutex mutex;
  static RootsCache* cache = new RootsCache(system_root_loaders());
  // Held through the load, so callers that come together wait for one read of the store.
  std::lock_guard lock(mutex);
  return cache->choose();
}

}  // namespace brimlet::caldav::client
