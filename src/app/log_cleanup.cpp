/*
 * Measures the log files in a folder and deletes the oldest rotated ones while their total is over
 * the cap. The same pass serves the daily task and the check after a rotation; they differ in how
 * much room they reserve for the active file. A file that cannot be read or deleted is skipped, so
 * one bad entry does not stop the pass.
 */
#include "app/log_cleanup.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/setup.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::log_cleanup";
constexpr auto kPeriod = std::chrono::hours(24);

struct Deletable {
  std::filesystem::file_time_type modified;
  std::uint64_t size;
  std::filesystem::path path;
};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 0x6, so 2 bytes. A stray
    // continuation byte such as 0x80 gives 0 and fails the name.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against the maximum minus `b`, because the sum itself would wrap round to a small total
  // and hide an overfull folder.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A file already gone gives false without an error, so it is not counted as deleted here.
  return std::filesystem::remove(path, ec) && !ec;
}

}  // namespace

bool is_log_file_name(std::string_view name) {
  return valid_utf8(name) && (name.ends_with(".log") || name.find(".log.") != std::string_view::npos);
}

std::size_t clean_log_folder(const std::filesystem::path& dir,
                             const std::function<bool(const std::filesystem::path&)>& remove,
                             std::uint64_t active_room) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  std::vector<Deletable> deletable;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off still leaves a usable total, and the pass goes on with the files
    // seen so far.
    if (ec) break;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_log_file_name(name)) continue;
    std::error_code meta;
    if (!entry.is_regular_file(meta) || meta) continue;
    const std::uint64_t size = entry.file_size(meta);
    if (meta) continue;
    if (name == logging::kActiveFileName) {
      // With 1 MiB written and 10 MiB of room asked for, the active file counts as 10 MiB. It
      // never joins the deletable list.
      total = saturating_add(total, std::max(size, active_room));
      continue;
    }
    total = saturating_add(total, size);
    auto modified = entry.last_write_time(meta);
    // A file whose time cannot be read has no place in the age order: it counts towards the total
    // but is not deleted.
    if (!meta) deletable.push_back(Deletable{modified, size, entry.path()});
  }
  if (total <= kLogFolderCap) return 0;
  std::stable_sort(deletable.begin(), deletable.end(),
                   [](const Deletable& a, const Deletable& b) { return a.modified < b.modified; });
  std::size_t deleted = 0;
  for (const auto& file : deletable) {
    // With 60 MiB in all and oldest files of 8 MiB each, the total falls to 52, then 44, and the
    // pass stops after two.
    if (total <= kLogFolderCap) break;
    // A failed deletion leaves the total unchanged, so the next oldest file is tried instead.
    if (!remove(file.path)) continue;
    total = total > file.size ? total - file.size : 0;
    ++deleted;
  }
  if (deleted > 0) logging::info(kTarget, "로그 cleanup: 용량 상한({} MB) 초과로 {} 개 파일 삭제", 50, deleted);
  return deleted;
}

void keep_log_folder_under_cap(const std::filesystem::path& dir) {
  // Two threads may rotate in turn while a pass runs; the second pass then finds the first one's result.
  static std::mutex one_pass_at_a_time;
  std::lock_guard lock(one_pass_at_a_time);
  clean_log_folder(dir, remove_file, logging::kMaxFileSize);
}

asio::awaitable<void> run_log_cleanup(rt::Clock& clock) {
  for (;;) {
    if (auto dir = logging::log_dir()) {
      // No room is reserved here, so the active file counts at its present size.
      clean_log_folder(*dir, remove_file);
    } else {
      logging::warn(kTarget, "로그 cleanup: log_dir 조회 실패: {}", "logging not installed");
    }
    co_await clock.sleep_for(kPeriod);
  }
}

}  // namespace brimlet::app
