/*
 * Runs an update in three steps: check reads the feed, download fetches and verifies the artifact,
 * install moves it over the executable. The steps are joined by the staging file on disk and by
 * verified_, which download sets after a successful verification and install consumes.
 * download_turn_ keeps downloads apart for their whole length, while mutex_ is held only briefly
 * around the flag and during install. Failures are returned as "error.updater.<key>: <detail>"
 * texts.
 */
#include "platform/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ascii/ascii.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "platform/updater/minisign.h"

namespace brimlet::platform::updater {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::updater";

std::unexpected<std::string> failed(std::string_view key, std::string_view detail) {
  return std::unexpected("error.updater." + std::string(key) + ": " + std::string(detail));
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  return ascii::istarts_with(url, "https://");
}

// Closes on every path; the data reaches the disk before the descriptor goes.
class StagingFile {
 public:
  explicit StagingFile(const std::filesystem::path& path) : path_(path) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if anything exists at the path again after the unlink, a symbolic
    // link included, so the bytes go into a newly made file. Mode 0600 leaves it without execute
    // permission until install().
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  // Removes the file unless keep() was called, which is how each early return of fetch_to_staging
  // cleans up after itself.
  ~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  bool write(std::string_view bytes) {
    // write may take fewer bytes than it was given, so the rest is offered again; a call
    // interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool finish() {
    // Both calls run even if the first fails, so the descriptor is closed either way. Setting fd_
    // to -1 then keeps the destructor from closing a number the system may have given to another
    // file.
    bool synced = ::fsync(fd_) == 0;
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Makes the rename itself durable, since a file's name is stored in its folder. This is best
// effort: the new executable is already in place, so a failure is not reported.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// The suffix is appended to the full name, so "/opt/app" gives "/opt/app.update-staging". Staying
// in the same folder lets install() use rename, which cannot cross file systems.
std::filesystem::path staging_path(const std::filesystem::path& executable) {
  auto staged = executable;
  staged += ".update-staging";
  return staged;
}

void remove_left_over_staging(const std::filesystem::path& executable) {
  std::error_code ec;
  // remove returns false without an error when there is no such file, so the usual start logs
  // nothing.
  if (std::filesystem::remove(staging_path(executable), ec))
    logging::info(kTarget, "[updater] 남은 업데이트 임시 파일 삭제");
}

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(UpdaterConfig config) {
  // Reads config.download_timeout here, before `config` is moved into the updater below.
  auto settings = http::settings_from_environment(std::chrono::milliseconds(10'000), config.download_timeout);
  settings.allow_http = false;
  auto transport = http::HttpTransport::create(std::move(settings));
  if (!transport) return failed("unavailable", transport.error());
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(*transport)));
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<http::HttpTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

asio::awaitable<std::expected<std::optional<UpdateRecord>, std::string>> Updater::check() {
  const std::string url = feed_url(config_.feed_template);
  if (!is_https(url)) co_return failed("insecure_url", "the feed must be https");
  http::Request request;
  request.url = url;
  request.timeout = config_.feed_timeout;
  request.headers.push_back({"Accept", "application/json"});
  auto sent = co_await transport_->send(std::move(request));
  if (!sent) co_return failed("feed_failed", sent.error().text);
  http::Response response = std::move(*sent);
  const int status = response.status();
  // No update is announced with 204 by some servers.
  if (status == 204) co_return std::optional<UpdateRecord>();
  if (status != 200) co_return failed("feed_failed", "HTTP " + std::to_string(status));
  // The feed is read with a limit of 1 MiB, apart from the artifact's own limit.
  auto body = co_await response.read_all(1024 * 1024);
  if (!body) co_return failed("feed_failed", body.error().text);
  auto record = parse_feed(*body);
  if (!record) co_return std::unexpected(record.error());
  co_return newer_update(std::move(*record), config_.current);
}

// Success means the complete body is in the staging file and synced, not yet that it is genuine;
// download() verifies it afterwards.
asio::awaitable<std::expected<void, std::string>> Updater::fetch_to_staging(const std::string& url) {
  StagingFile staging(staging_path(config_.executable));
  if (!staging.ok()) co_return failed("staging_failed", std::strerror(errno));
  http::Request request;
  request.url = url;
  request.timeout = config_.download_timeout;
  auto sent = co_await transport_->send(std::move(request));
  if (!sent) co_return failed("download_failed", sent.error().text);
  http::Response response = std::move(*sent);
  if (response.status() != 200) co_return failed("download_failed", "HTTP " + std::to_string(response.status()));
  std::uint64_t total = 0;
  while (true) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return failed("download_failed", chunk.error().text);
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    total += chunk->size();
    // Tested before the write, so the file never grows past the limit: with a limit of 100, chunks
    // of 60 and 50 stop at 110 with 60 bytes written.
    if (total > config_.max_artifact_bytes) co_return failed("too_large", "the artifact passes the size limit");
    if (!staging.write(*chunk)) co_return failed("staging_failed", std::strerror(errno));
  }
  if (!staging.finish()) co_return failed("staging_failed", std::strerror(errno));
  // Only after a successful finish(); from here on the file outlives this function.
  staging.keep();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Updater::download(UpdateRecord record) {
  // A second download would unlink the staging file under the first and have its bytes verified in its place.
  auto turn = co_await download_turn_.lock();
  {
    // From here install() refuses until this download has verified, even if an earlier artifact
    // was ready and this record is turned down. The block ends the lock before the first co_await,
    // so the thread mutex is not held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    verified_ = false;
  }
  // Refused before a byte is fetched: plain http, no newer version, a signature that cannot be ours.
  if (!is_https(record.url)) co_return failed("insecure_url", "the artifact must be https");
  auto offered = manifest::parse_semver(record.version);
  // Tested here too, since the record comes from the caller and need not have passed through
  // check(). An equal version is refused as well.
  if (!offered || manifest::compare(*offered, config_.current) != std::strong_ordering::greater)
    co_return failed("not_newer", "version " + logging::excerpt(record.version) + " is not newer");
  // There are two layers of base64: the setting encodes the whole key file, and that file's second
  // line is base64 again, which parse_public_key decodes.
  auto key_text = decode_base64(config_.pubkey);
  if (!key_text) co_return failed("signature", "the built-in key is not base64");
  auto key = parse_public_key(*key_text);
  if (!key) co_return failed("signature", key.error());
  auto signature_text = decode_base64(record.signature);
  if (!signature_text) co_return failed("signature", "the signature is not base64");
  auto signature = parse_signature(*signature_text);
  if (!signature) co_return failed("signature", signature.error());
  if (signature->key_id != key->key_id) co_return failed("signature", "made with another key (key ids differ)");

  auto fetched = co_await fetch_to_staging(record.url);
  if (!fetched) co_return fetched;
  const auto staged = staging_path(config_.executable);
  // Reads the file back from disk, so the verdict covers the bytes that were stored.
  if (auto verified = verify_file(staged, *key, *signature); !verified) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    logging::warn(kTarget, "[updater] 서명 검증 실패 — 업데이트 거부: {}", verified.error());
    co_return failed("signature", verified.error());
  }
  std::lock_guard lock(mutex_);
  verified_ = true;
  logging::info(kTarget, "[updater] {} 다운로드 및 서명 검증 완료", record.version);
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> Updater::install() {
  std::lock_guard lock(mutex_);
  if (!verified_) return failed("nothing_downloaded", "no verified update waits");
  // Cleared before the attempt, so one download allows one install; after a failure a new download
  // is needed.
  verified_ = false;
  const auto staged = staging_path(config_.executable);
  if (::chmod(staged.c_str(), 0755) != 0) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return failed("install_failed", std::strerror(errno));
  }
  // rename swaps the name in one step, so the path holds either the old program or the new one.
  // The running process keeps the old file open under its former inode.
  if (::rename(staged.c_str(), config_.executable.c_str()) != 0) {
    // Saved first because the removal below may change errno.
    const int error = errno;
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return failed("install_failed", std::strerror(error));
  }
  sync_folder(config_.executable.parent_path());
  logging::info(kTarget, "[updater] 업데이트 설치 완료");
  return {};
}

}  // namespace brimlet::platform::updater
