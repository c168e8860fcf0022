/*
 * Saves the configuration without losing track of older data folders or their salts. Everything
 * that can be decided from the candidates comes first: a copy that could not be read stops the
 * save, then the retired profiles are merged in memory. Unparsable copies are set aside on disk
 * next, and the two configuration copies are overwritten last, so a failure in an earlier step
 * leaves both as they were.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "config/app_config.h"
#include "config/files.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::config {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::config";

// Local time to the second; two saves within one second get the same stamp, which the numbered
// names in preserve_corrupt resolve.
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Keeps merged free of duplicates and of the folder and salt that config itself uses: a profile
// taken back into use drops out of the retired list.
void merge_one(std::vector<RetiredProfile>& merged, const AppConfig& config, RetiredProfile profile) {
  RetiredProfile in_use{config.data_dir, config.db_encryption.kdf_salt, {}};
  if (profile.same_folder(in_use)) return;
  for (auto& existing : merged) {
    // Of 2024-01-01T09:00:00+09:00 and 2024-01-01T00:00:00.5Z the first is earlier and wins,
    // though its text sorts later. A time that does not parse loses to one that does.
    if (existing.same_folder(profile)) {
      // The earlier retirement wins; the texts may differ in form, so the instants are compared.
      if (rfc3339::compare(profile.retired_at, existing.retired_at) < 0) existing.retired_at = profile.retired_at;
      return;
    }
  }
  merged.push_back(std::move(profile));
}

// Copies an unparsable copy aside before it is overwritten, so that whatever it held can still be recovered.
std::expected<void, std::string> preserve_corrupt(const std::filesystem::path& dir, ConfigSide side) {
  const auto source = side == ConfigSide::Primary ? AppConfig::primary_path(dir) : AppConfig::backup_path(dir);
  const std::string base = "app_config.json.corrupt-" + local_stamp();
  std::filesystem::path copy;
  int out = -1;
  // O_EXCL refuses an existing name, so an earlier preserved copy is not overwritten. The names
  // tried are the base, then -2 up to -99.
  for (int n = 1; n <= 99; ++n) {
    auto name = n == 1 ? base : base + "-" + std::to_string(n);
    auto candidate = dir / name;
    out = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out >= 0) {
      copy = candidate;
      break;
    }
    if (errno != EEXIST) return std::unexpected("create: " + errno_text(errno));
  }
  if (out < 0) return std::unexpected(std::string("no free .corrupt name"));
  // Removes the partial copy, so that a .corrupt- file is not mistaken for a complete one. The
  // detail text is built before the call, so close and unlink cannot disturb its errno.
  auto fail = [&](std::string detail) -> std::expected<void, std::string> {
    if (out >= 0) ::close(out);
    ::unlink(copy.c_str());
    return std::unexpected(std::string(side_name(side)) + " corrupt copy: " + detail);
  };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open: " + errno_text(errno));
  char buf[8192];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(in);
      return fail("copy: " + errno_text(err));
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(in);
        return fail("copy: " + errno_text(err));
      }
      done += w;
    }
  }
  ::close(in);
  if (::fsync(out) != 0) return fail("sync: " + errno_text(errno));
  ::close(out);
  // A failed directory sync still goes through fail, which must not close this descriptor again.
  out = -1;
  if (auto synced = sync_parent_directory(dir); !synced) return fail(synced.error());
  logging::info(kTarget, "[config] 파싱 안 된 {} config 를 \"{}\" 로 보존", side_name(side), copy.filename().string());
  return {};
}

}  // namespace

std::expected<AppConfig, PreserveError> save_preserving(const AppConfig& config, const std::filesystem::path& dir,
                                                        const ConfigCandidates& candidates) {
  // A copy that exists but cannot be read may hold a salt found nowhere else, so nothing is
  // written over it.
  for (auto side : {ConfigSide::Primary, ConfigSide::Backup}) {
    const auto& file = candidates.side(side);
    if (file.state == ConfigFile::State::read_failed) {
      return std::unexpected(PreserveError{std::string(side_name(side)) + " read failed: " + file.read_error_text()});
    }
  }
  AppConfig document = config.clone();
  const std::string now = rfc3339::now_utc(false);

  std::vector<RetiredProfile> merged;
  for (const auto& p : config.retired_profiles) merge_one(merged, config, p);
  for (auto side : {ConfigSide::Primary, ConfigSide::Backup}) {
    const auto& file = candidates.side(side);
    if (file.valid())
      for (const auto& p : file.config->retired_profiles) merge_one(merged, config, p);
  }
  // Retires the folder and salt a copy on disk still names when config has moved to others. This
  // runs after the lists are merged, but the earlier time wins in either order.
  for (auto side : {ConfigSide::Primary, ConfigSide::Backup}) {
    const auto& file = candidates.side(side);
    if (file.valid()) merge_one(merged, config, RetiredProfile{file.config->data_dir, file.config->db_encryption.kdf_salt, now});
  }
  document.retired_profiles = std::move(merged);

  // Both sides are preserved before write_both runs, because it replaces both copies.
  for (auto side : {ConfigSide::Primary, ConfigSide::Backup}) {
    if (candidates.side(side).state != ConfigFile::State::parse_failed) continue;
    if (auto kept = preserve_corrupt(dir, side); !kept) return std::unexpected(PreserveError{kept.error()});
  }
  if (auto written = AppConfig::write_both(document, dir); !written) {
    return std::unexpected(PreserveError{written.error()});
  }
  return document;
}

}  // namespace brimlet::config
