/*
 * Picks the log files for a report and streams them to a descriptor. list_log_files records names,
 * times and sizes, build_with_budget turns them into slices, and copy_slices reopens the paths and
 * copies at most the planned bytes. Logs can grow, shrink or be replaced between these steps, so
 * the copy checks what it opened and treats the plan as an upper limit. No state is kept between
 * calls.
 */
#include "logging/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "logging/log.h"
#include "logging/setup.h"

namespace brimlet::logging::archive {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kArchiveTarget = "brimlet_desktop_lib::logging::archive";

bool archive_name_is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c >= 0x80) {
      if ((c >> 5) == 0x6) extra = 1;
      else if ((c >> 4) == 0xe) extra = 2;
      else if ((c >> 3) == 0x1e) extra = 3;
      else return false;
      // `i + extra` is the character's last byte; a name that ends too early is refused before the
      // loop reads past it.
      if (i + extra >= text.size()) return false;
      for (std::size_t k = 1; k <= extra; ++k)
        if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool is_log_name(std::string_view name) { return name.ends_with(".log") || name.find(".log.") != std::string_view::npos; }

std::string os_error(int code) { return std::strerror(code); }

// A write may take only part of the data, so the loop goes on from where it stopped. On failure
// errno is still that of the write, and callers read it before any other call.
bool write_whole_piece(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<LogSlice> build_with_budget(std::vector<LogEntry> entries, std::uint64_t budget) {
  // The walk below runs backwards, so sorting last means first claim on the budget: the active log
  // gets it whatever its modification time.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.active != b.active) return b.active;  // the active log last
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.name < b.name;
  });
  std::vector<LogSlice> plan;
  std::uint64_t left = budget;
  // With a budget of 100 and sizes 50, 70 and 60 from oldest to newest, the 60 goes in whole, the
  // 70 gives its last 40 bytes (skip 30), and the 50 is left out.
  for (auto it = entries.rbegin(); it != entries.rend() && left > 0; ++it) {
    if (it->size <= left) {
      plan.push_back(LogSlice{it->path, it->name, 0, it->size});
      left -= it->size;
    } else {
      plan.push_back(LogSlice{it->path, it->name, it->size - left, left});
      break;
    }
  }
  std::reverse(plan.begin(), plan.end());
  return plan;
}

std::expected<std::vector<LogEntry>, std::string> list_log_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<LogEntry> entries;
  // Runs parallel to `entries`, index for index, so the two must be appended to together.
  std::vector<std::pair<dev_t, ino_t>> ids;
  std::optional<std::pair<dev_t, ino_t>> active_id;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const std::string name = it->path().filename().string();
    if (!archive_name_is_utf8(name) || !is_log_name(name)) continue;
    // A link is never a log of the program's own, whatever it points to: it is left out, not followed.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) {
      logging::warn(kArchiveTarget, "[report] 로그 파일 조회 실패 — 생략: {} ({})", name, os_error(errno));
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    std::error_code time_error;
    auto modified = fs::last_write_time(it->path(), time_error);
    if (time_error) continue;
    const bool active = name == kActiveFileName;
    if (active) active_id = std::pair{info.st_dev, info.st_ino};
    entries.push_back(LogEntry{it->path(), name, modified, static_cast<std::uint64_t>(info.st_size), active});
    ids.emplace_back(info.st_dev, info.st_ino);
  }
  // Done after the listing because another name of the active file may come up before the active
  // name itself. The active entry has the same id and is kept by its flag.
  if (active_id) {
    std::vector<LogEntry> kept;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].active || ids[i] != *active_id) kept.push_back(std::move(entries[i]));
    entries = std::move(kept);
  }
  return entries;
}

std::string section_header(const LogSlice& slice) {
  if (slice.skip == 0) return "\n===== " + slice.name + " =====\n";
  return "\n===== " + slice.name + " (첨부 크기 예산 초과 — 앞부분 " + std::to_string(slice.skip) + " bytes 생략) =====\n";
}

// The caller keeps ownership of `out_fd`. The first failure ends the copy, and what was written
// before it stays in the output.
std::expected<std::size_t, std::string> copy_slices(int out_fd, const std::vector<LogSlice>& slices) {
  std::array<char, kCopyPiece> piece;
  std::size_t sections = 0;
  for (const auto& slice : slices) {
    const std::string header = section_header(slice);
    if (!write_whole_piece(out_fd, header.data(), header.size())) return std::unexpected("boundary write 실패: " + os_error(errno));
    // A log swapped for a link or a pipe after the listing is not read.
    int in = ::open(slice.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return std::unexpected("로그 파일 열기 실패: " + os_error(errno));
    struct stat opened {};
    // Tested on the open descriptor, not the path, so the file checked is the file read.
    // O_NONBLOCK lets a pipe open without waiting for a writer, and it is turned away here.
    if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(in);
      return std::unexpected(std::string("로그 파일 열기 실패: not a regular file"));
    }
    if (::lseek(in, static_cast<off_t>(slice.skip), SEEK_SET) < 0) {
      // Saved first because close may change errno.
      const int failed = errno;
      ::close(in);
      return std::unexpected("로그 seek 실패: " + os_error(failed));
    }
    // The copy stops at the planned amount even while the log grows meanwhile.
    std::uint64_t left = slice.copy;
    while (left > 0) {
      // Capped by what is left of the plan: 10000 bytes are read as at most 8192 and then the
      // rest.
      ssize_t n = ::read(in, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int failed = errno;
        ::close(in);
        return std::unexpected("로그 병합 write 실패: " + os_error(failed));
      }
      if (n == 0) break;  // the file shrank (rotated): what is there is copied
      if (!write_whole_piece(out_fd, piece.data(), static_cast<std::size_t>(n))) {
        const int failed = errno;
        ::close(in);
        return std::unexpected("로그 병합 write 실패: " + os_error(failed));
      }
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(in);
    ++sections;
  }
  return sections;
}

}  // namespace brimlet::logging::archive
