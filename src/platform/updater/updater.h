#pragma once
// The updater: asks the feed whether a newer version exists, downloads its artifact (https only, size-capped) into
// a staging file beside the executable, verifies its minisign signature against the built-in key, and only then
// makes it executable and moves it over the running executable.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "manifest/semver.h"
#include "platform/http/transport.h"
#include "platform/updater/feed.h"
#include "rt/mutex.h"

namespace brimlet::platform::updater {

struct UpdaterConfig {
  std::string feed_template;  // "{{target}}" still in place
  std::string pubkey;         // base64 of the minisign public-key file
  manifest::SemVer current;
  std::filesystem::path executable;
  std::uint64_t max_artifact_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds feed_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
};

// The staging file of an executable: beside it, never executable before it has verified.
std::filesystem::path staging_path(const std::filesystem::path& executable);
// A staging file that an ended run left behind (killed mid-download) goes; the executable stays as it is.
void remove_left_over_staging(const std::filesystem::path& executable);

class Updater {
 public:
  static std::expected<std::shared_ptr<Updater>, std::string> create(UpdaterConfig config);

  // The newer record, or nothing when the feed offers no newer version.
  asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> check();
  // Downloads and verifies the record's artifact; a verified staging file waits for install(). Downloads run one
  // at a time: a second one waits for the first to end, then replaces its staging file.
  asio::awaitable<std::expected<void, std::string>> download(UpdateRecord record);
  // The verified staging file over the executable.
  std::expected<void, std::string> install();

  const UpdaterConfig& config() const noexcept { return config_; }

 private:
  Updater(UpdaterConfig config, std::shared_ptr<http::HttpTransport> transport);
  asio::awaitable<std::expected<void, std::string>> fetch_to_staging(const std::string& url);

  UpdaterConfig config_;
  std::shared_ptr<http::HttpTransport> transport_;
  rt::Mutex download_turn_;  // held for a whole download: the staging file has one writer
  std::mutex mutex_;
  bool verified_ = false;  // the staging file holds a verified artifact
};

}  // namespace brimlet::platform::updater
