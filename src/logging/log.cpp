// The logging facade. The level filter, the line layout, the two outputs (standard output
// and brimlet.log) and the size-based rotation to dated names are written here on fmt and POSIX calls rather than
// spdlog: spdlog's rotating sink names files brimlet.1.log, brimlet.2.log, ... and renames them on every rotation
// with a bounded count, while we want dated names, every file kept and none ever overwritten.
#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "ascii/ascii.h"
#include "logging/excerpt.h"
#include "logging/redact.h"
#include "logging/setup.h"

namespace brimlet::logging {
namespace {

std::atomic<int> g_program_level{static_cast<int>(Level::info)};

// The outputs. Never destroyed, so that records written during static destruction still find them.
struct Sinks {
  std::mutex mutex;
  bool installed = false;
  bool to_stdout = true;
  std::filesystem::path dir;
  int fd = -1;  // brimlet.log, or -1
  // Held in reserve for the rotation: a process out of descriptors could otherwise move the full file aside and
  // then not open the next one, and go on writing to the dated file without bound.
  int spare_fd = -1;
  std::uint64_t size = 0;
  std::uint64_t max_size = kMaxFileSize;
  std::function<void(const std::filesystem::path&)> on_new_file;
};

Sinks& sinks() {
  static Sinks* instance = new Sinks;
  return *instance;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

int open_active(const std::filesystem::path& dir, std::uint64_t& size) {
  std::filesystem::path path = dir / std::string(kActiveFileName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return fd;
}

// Moves `from` to `to` unless `to` exists. Returns 0, or the errno (EEXIST when `to` is taken).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // The file system has no RENAME_NOREPLACE: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Under the mutex: moves the full brimlet.log to its dated name and opens a fresh one. On failure the current
// file stays in use (it grows past the limit, and the next line tries again).
void rotate(Sinks& s) {
  auto now = std::chrono::system_clock::now();
  std::filesystem::path active = s.dir / std::string(kActiveFileName);
  std::filesystem::path moved_to;
  int error = EEXIST;
  for (unsigned sequence = 0; error == EEXIST && sequence < 10000; ++sequence) {
    moved_to = s.dir / rotated_file_name(now, sequence);
    error = move_no_replace(active, moved_to);
  }
  if (error != 0 && error != ENOENT) return;
  std::uint64_t size = 0;
  int fd = open_active(s.dir, size);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && s.spare_fd >= 0) {
    ::close(s.spare_fd);
    s.spare_fd = -1;
    fd = open_active(s.dir, size);
  }
  if (fd < 0) {
    // The full file takes its active name back, so that no dated file ever grows; the next line tries again.
    if (error == 0) (void)move_no_replace(moved_to, active);
    return;
  }
  ::close(s.fd);
  s.fd = fd;
  s.size = size;
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Trims ASCII and Unicode white space from both ends of UTF-8 text.
bool is_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto c = static_cast<unsigned char>(text[at]);
  length = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return length = 2, true;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return length = 3, true;
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||
                                       byte(2) == 0xA9 || byte(2) == 0xAF))
    return length = 3, true;
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return length = 3, true;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return length = 3, true;
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_space_at(text, 0, length)) text.remove_prefix(length);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_space_at(text, start, length) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 0xE ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t j = 1; j < length; ++j) {
      auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += length;
  }
  return true;
}

// Control characters in outside text would forge whole lines (a newline) or drive the terminal that shows the log
// (escape sequences): each is written as a visible escape instead. C1 controls and the Unicode line and paragraph
// separators, which some viewers break lines at, go the same way. Returns false, without a copy, when there is
// nothing to escape.
bool escape_controls(std::string_view text, std::string& out) {
  auto c1_or_separator = [&](std::size_t i) -> std::size_t {  // the length of such a character at i, else 0
    auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
    return 0;
  };
  auto needs_escape = [&](std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    return c < 0x20 || c == 0x7F || c1_or_separator(i) > 0;
  };
  std::size_t i = 0;
  while (i < text.size() && !needs_escape(i)) ++i;
  if (i == text.size()) return false;
  out.assign(text.substr(0, i));
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (std::size_t length = c1_or_separator(i); length > 0) {
      unsigned code = length == 2 ? static_cast<unsigned char>(text[i + 1])
                                  : 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u);
      out += fmt::format("\\u{:04x}", code);
      i += length - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

int threshold(std::string_view target) noexcept {
  if (target.starts_with(kRootTarget)) return g_program_level.load(std::memory_order_relaxed);
  if (target.starts_with(kRecurrenceParserTarget)) return static_cast<int>(Level::error);
  return static_cast<int>(Level::info);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

std::optional<Level> level_from_str(std::string_view text) noexcept {
  if (ascii::ieq(text, "off")) return Level::off;
  if (ascii::ieq(text, "error")) return Level::error;
  if (ascii::ieq(text, "warn")) return Level::warn;
  if (ascii::ieq(text, "info")) return Level::info;
  if (ascii::ieq(text, "debug")) return Level::debug;
  if (ascii::ieq(text, "trace")) return Level::trace;
  return std::nullopt;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Level choose_program_level(const std::optional<std::string>& brimlet_log, const std::optional<std::string>& general) {
  const std::optional<std::string>* source = nullptr;
  if (brimlet_log && valid_utf8(*brimlet_log)) source = &brimlet_log;
  else if (general && valid_utf8(*general)) source = &general;
  if (source == nullptr) return Level::info;

  std::string_view value = **source;
  std::optional<Level> candidate;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim(value.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(piece.substr(0, eq));
      if (target.starts_with(kRootTarget)) {
        if (auto level = level_from_str(trim(piece.substr(eq + 1)))) return *level;
      }
      continue;
    }
    if (auto level = level_from_str(piece)) candidate = level;
  }
  return candidate.value_or(Level::info);
}

Level program_level_from_env(const EnvLookup& env) {
  return choose_program_level(env(kLogVariable), env(kGeneralLogVariable));
}

Level program_level() noexcept { return static_cast<Level>(g_program_level.load(std::memory_order_relaxed)); }

void set_program_level(Level level) noexcept { g_program_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
  return level != Level::off && static_cast<int>(level) <= threshold(target);
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis, sign,
                     offset / 3600, (offset % 3600) / 60);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  return fmt::format("[{}][{}][{}] {}", format_timestamp(when), level_name(level), target, message);
}

std::string rotated_file_name(std::chrono::system_clock::time_point when, unsigned sequence) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string name = fmt::format("brimlet_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (sequence > 0) name += fmt::format("_{}", sequence);
  name += ".log";
  return name;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::off) return;
  std::string redacted;
  std::string_view text = redact::redact_to(message, redacted) ? std::string_view(redacted) : message;
  std::string escaped;
  if (escape_controls(text, escaped)) text = escaped;
  // A backstop for outside text logged without an excerpt: no single record grows without bound.
  std::string cut;
  if (text.size() > kMaxMessageBytes) {
    cut = excerpt(text, kMaxMessageBytes);
    text = cut;
  }

  Sinks& s = sinks();
  std::unique_lock lock(s.mutex);
  // The time stamp is taken under the lock so that the lines of a file are in time order.
  std::string line = format_line(std::chrono::system_clock::now(), level, target, text);
  line += '\n';
  if (!s.installed) {
    write_all(STDERR_FILENO, line);
    return;
  }
  if (s.to_stdout) write_all(STDOUT_FILENO, line);
  if (s.fd >= 0) {
    // The fresh file is opened while the full one is still open, so a rotation always changes the descriptor.
    const int before = s.fd;
    if (s.size > 0 && s.size + line.size() > s.max_size) rotate(s);
    write_all(s.fd, line);
    s.size += line.size();
    if (s.fd != before && s.on_new_file) {
      // Outside the lock: the callback may log.
      auto on_new_file = s.on_new_file;
      auto dir = s.dir;
      lock.unlock();
      on_new_file(dir);
    }
  }
}

std::optional<std::string> install(InstallOptions options) {
  Level level = program_level_from_env(options.env ? options.env : EnvLookup(process_env));
  std::optional<std::string> error;
  int fd = -1;
  std::uint64_t size = 0;

  std::error_code ec;
  const std::filesystem::path& dir = options.dir;
  if (dir.empty()) {
    error = "log folder is empty";
  } else {
    // Each missing folder is made 0700 (the XDG base-directory rule), the log folder itself is kept at 0700.
    std::filesystem::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        error = fmt::format("cannot create log folder {}: {}", partial.string(), std::strerror(errno));
        break;
      }
    }
    if (!error) {
      ::chmod(dir.c_str(), 0700);
      fd = open_active(dir, size);
      if (fd < 0) error = fmt::format("cannot open {}: {}", (dir / std::string(kActiveFileName)).string(),
                                      std::strerror(errno));
    }
  }

  Sinks& s = sinks();
  std::unique_lock lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.size = size;
  if (s.spare_fd < 0) s.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.max_size = options.max_file_size > 0 ? options.max_file_size : kMaxFileSize;
  s.dir = dir;
  s.to_stdout = options.to_stdout;
  s.on_new_file = fd >= 0 ? std::move(options.on_new_file) : nullptr;
  s.installed = true;
  g_program_level.store(static_cast<int>(level), std::memory_order_relaxed);
  if (s.on_new_file) {
    auto on_new_file = s.on_new_file;
    lock.unlock();
    on_new_file(dir);
  }
  return error;
}

std::optional<std::string> install(const std::filesystem::path& dir, const EnvLookup& env) {
  InstallOptions options;
  options.dir = dir;
  options.env = env;
  return install(std::move(options));
}

std::optional<std::filesystem::path> log_dir() {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  if (!s.installed) return std::nullopt;
  return s.dir;
}

void uninstall() {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.size = 0;
  s.dir.clear();
  s.installed = false;
  s.to_stdout = true;
  s.max_size = kMaxFileSize;
  s.on_new_file = nullptr;
  g_program_level.store(static_cast<int>(Level::info), std::memory_order_relaxed);
}

}  // namespace brimlet::logging
