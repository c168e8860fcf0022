/*
 * Writes a small text record from inside a fatal-signal handler and reads such records back at a
 * later start. prepare_fatal_records must run before the handler can fire, as it fills the static
 * state that write_fatal_record works from. A record is written under a partial name and renamed
 * once complete; list_fatal_records offers only the renamed files, and parse_fatal_record refuses
 * those that do not match the format line by line.
 */
#include "crash_reporting/fatal_record.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace brimlet::crash_reporting {
namespace {

// The newline is part of the match, so a first line of "brimlet-crash 12" is refused.
constexpr std::string_view kMagic = "brimlet-crash 1\n";
constexpr std::string_view kRecordSuffix = ".crash";
constexpr std::string_view kPartialSuffix = ".partial";

// Everything the handler touches is set up before it can run.
struct HandlerState {
  // While false, write_fatal_record returns at once.
  bool ready = false;
  char folder[1024] = {};
  char release[128] = {};
  // These buffers are static because the handler must not allocate, and 256 KiB would not fit on
  // the 64 KiB alternate stack.
  char maps[256 * 1024] = {};
  char record[kMaxRecordBytes] = {};
  void* frames[kMaxRecordFrames] = {};
};
HandlerState g_handler;

// A tiny writer into a fixed buffer; text past the end is cut, never overflows.
struct Out {
  char* buffer;
  std::size_t capacity;
  std::size_t size = 0;
  void put(std::string_view text) noexcept {
    // size never exceeds capacity, so the subtraction cannot wrap; once the buffer is full, n is
    // 0.
    std::size_t n = std::min(text.size(), capacity - size);
    std::memcpy(buffer + size, text.data(), n);
    size += n;
  }
  void put_unsigned(unsigned long long value, int base) noexcept {
    // Enough for 64-bit values in the bases used here: at most 20 digits in base 10 and 16 in base
    // 16.
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
    (void)ec;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
};

std::size_t read_all_into(const char* path, char* buffer, std::size_t capacity) noexcept {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t size = 0;
  // One byte stays reserved for the terminator. The loop is needed because one read may return
  // only part of the file. If the file cannot be opened the result is 0, and the frames are then
  // recorded without modules.
  while (size + 1 < capacity) {
    ssize_t n = ::read(fd, buffer + size, capacity - 1 - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[size] = '\0';
  return size;
}

unsigned long long hex_value(std::string_view text) noexcept {
  unsigned long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// The mapping of /proc/self/maps that holds `address`: its load base and its file's bare name.
bool find_module(std::string_view maps, std::uintptr_t address, std::uintptr_t& base, std::string_view& name) noexcept {
  while (!maps.empty()) {
    auto end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
    // start-end perms offset dev inode [path]
    auto dash = line.find('-');
    auto space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    std::uintptr_t start = hex_value(line.substr(0, dash));
    std::uintptr_t stop = hex_value(line.substr(dash + 1, space - dash - 1));
    if (address < start || address >= stop) continue;
    std::string_view rest = line.substr(space + 1);
    auto offset_at = rest.find(' ');
    if (offset_at == std::string_view::npos) return false;
    rest = rest.substr(offset_at + 1);
    auto offset_end = rest.find(' ');
    std::uintptr_t file_offset = hex_value(rest.substr(0, offset_end));
    // A mapping may start partway into its file. With start 7f0000028000 and file offset 28000,
    // the base is 7f0000000000, the same for each mapping of that file loaded as one image.
    base = start - file_offset;
    auto slash = line.find('/');
    // Anonymous memory and entries such as [stack] have no path, so the frame keeps only its
    // address.
    if (slash == std::string_view::npos) return false;
    std::string_view path = line.substr(slash);
    auto last = path.rfind('/');
    name = path.substr(last + 1);
    // The kernel adds these ten characters when the mapped file has been removed or replaced on
    // disk, as an update can do while the program runs.
    if (name.ends_with(" (deleted)")) name.remove_suffix(10);
    return true;
  }
  return false;
}

// Checks the bare name that find_module produces; spaces are allowed, because the name is the last
// field of its line.
bool valid_module_name(std::string_view name) {
  return !name.empty() && name.size() < 256 && name.find('/') == std::string_view::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

void prepare_fatal_records(const std::filesystem::path& folder, std::string_view release) {
  std::string text = folder.string();
  // Leaves space for the file name that write_fatal_record appends. A longer folder path keeps
  // `ready` false, so no records are written.
  if (text.size() >= sizeof g_handler.folder - 64) return;
  std::memcpy(g_handler.folder, text.data(), text.size());
  g_handler.folder[text.size()] = '\0';
  std::size_t n = std::min(release.size(), sizeof g_handler.release - 1);
  std::memcpy(g_handler.release, release.data(), n);
  g_handler.release[n] = '\0';
  // The first backtrace loads the unwinder (which allocates); do it now rather than in the handler.
  ::backtrace(g_handler.frames, 1);
  // Set last, when the folder, the release and the unwinder are in place.
  g_handler.ready = true;
}

// Runs within a signal handler, so it keeps to the prepared buffers, small stack arrays and direct
// system calls, and does not use std::string or streams.
void write_fatal_record(int signal) noexcept {
  if (!g_handler.ready) return;
  int count = ::backtrace(g_handler.frames, static_cast<int>(kMaxRecordFrames));
  std::size_t maps_size = read_all_into("/proc/self/maps", g_handler.maps, sizeof g_handler.maps);
  std::string_view maps(g_handler.maps, maps_size);

  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Out out{g_handler.record, sizeof g_handler.record};
  out.put(kMagic);
  out.put("signal ");
  out.put_unsigned(static_cast<unsigned>(signal), 10);
  out.put("\ntime ");
  out.put_unsigned(static_cast<unsigned long long>(now.tv_sec), 10);
  out.put("\nrelease ");
  out.put(g_handler.release);
  out.put("\n");
  for (int i = 0; i < count; ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(g_handler.frames[i]);
    std::uintptr_t base = 0;
    std::string_view name;
    out.put("frame ");
    out.put_unsigned(address, 16);
    // A placed frame reads "frame 7f0000030000 7f0000000000 libc.so.6"; one without a module stops
    // after the address. The parser tells the two forms apart by the space after the address.
    if (find_module(maps, address, base, name)) {
      out.put(" ");
      out.put_unsigned(base, 16);
      out.put(" ");
      out.put(name);
    }
    out.put("\n");
  }
  // If the buffer filled up, this line is cut or absent, and the parser rejects the record.
  out.put("end\n");

  // <folder>/<seconds>-<pid>.partial, renamed to .crash once whole.
  char partial[sizeof g_handler.folder + 64];
  char final_name[sizeof g_handler.folder + 64];
  Out p{partial, sizeof partial - 1};
  p.put(g_handler.folder);
  p.put("/");
  p.put_unsigned(static_cast<unsigned long long>(now.tv_sec), 10);
  p.put("-");
  p.put_unsigned(static_cast<unsigned long long>(::getpid()), 10);
  std::size_t stem = p.size;
  std::memcpy(final_name, partial, stem);
  p.put(kPartialSuffix);
  partial[p.size] = '\0';
  // Starts at `stem`, so the suffix lands right after the copied "<folder>/<seconds>-<pid>" and
  // both names differ only in their ending.
  Out f{final_name, sizeof final_name - 1, stem};
  f.put(kRecordSuffix);
  final_name[f.size] = '\0';

  // O_EXCL gives up if the name already exists, O_NOFOLLOW refuses a symbolic link, and 0600
  // limits the file to its owner.
  int fd = ::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < out.size) {
    ssize_t n = ::write(fd, g_handler.record + written, out.size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  // Renamed only after all bytes are written and fsync has been called, so a name ending in .crash
  // stands for a completed write.
  if (written == out.size) {
    ::rename(partial, final_name);
  } else {
    ::unlink(partial);
  }
}

std::optional<FatalRecord> parse_fatal_record(std::string_view text) {
  if (text.size() > kMaxRecordBytes || !text.starts_with(kMagic)) return std::nullopt;
  text.remove_prefix(kMagic.size());
  FatalRecord record;
  // The signal, time and end lines are required; the release and the frames may be missing.
  bool ended = false, had_signal = false, had_time = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Nothing may follow the "end" line.
    if (ended) return std::nullopt;
    if (line == "end") {
      ended = true;
    } else if (line.starts_with("signal ")) {
      auto v = line.substr(7);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), record.signal);
      // The number must fill the whole field: "11" passes, "11x" stops early and is refused, as is
      // a signal outside 1 to 64.
      if (ec != std::errc{} || p != v.data() + v.size() || record.signal <= 0 || record.signal > 64) return std::nullopt;
      had_signal = true;
    } else if (line.starts_with("time ")) {
      auto v = line.substr(5);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), record.unix_seconds);
      if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
      had_time = true;
    } else if (line.starts_with("release ")) {
      record.release = std::string(line.substr(8));
    } else if (line.starts_with("frame ")) {
      if (record.frames.size() >= kMaxRecordFrames) return std::nullopt;
      std::string_view rest = line.substr(6);
      Frame frame;
      auto space = rest.find(' ');
      std::string_view address = rest.substr(0, space);
      auto [p, ec] = std::from_chars(address.data(), address.data() + address.size(), frame.address, 16);
      if (ec != std::errc{} || p != address.data() + address.size()) return std::nullopt;
      if (space != std::string_view::npos) {
        rest = rest.substr(space + 1);
        auto second = rest.find(' ');
        if (second == std::string_view::npos) return std::nullopt;
        std::string_view base = rest.substr(0, second);
        auto [q, ec2] = std::from_chars(base.data(), base.data() + base.size(), frame.image_base, 16);
        if (ec2 != std::errc{} || q != base.data() + base.size()) return std::nullopt;
        // The name is the rest of the line, so "my lib.so" survives its space.
        std::string_view name = rest.substr(second + 1);
        if (!valid_module_name(name)) return std::nullopt;
        frame.module = std::string(name);
      }
      record.frames.push_back(std::move(frame));
    } else {
      return std::nullopt;
    }
  }
  if (!ended || !had_signal || !had_time) return std::nullopt;
  return record;
}

std::vector<std::filesystem::path> list_fatal_records(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> records;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list; an error partway ends the walk with what
  // was found so far.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto& path = it->path();
    std::string name = path.filename().string();
    // Left over when a process ended between creating the file and renaming it.
    if (name.ends_with(kPartialSuffix)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    } else if (name.ends_with(kRecordSuffix) && it->is_regular_file(ec)) {
      records.push_back(path);
    }
  }
  // "<seconds>-<pid>.crash": the ten digits of the seconds order them.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  // The oldest records sort first, so removing from the front keeps the newest kMaxKeptRecords.
  while (records.size() > kMaxKeptRecords) {
    std::error_code ignored;
    std::filesystem::remove(records.front(), ignored);
    records.erase(records.begin());
  }
  return records;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
  }
  // parse_fatal_record admits numbers beyond the named ones, so 15, for example, becomes "signal
  // 15".
  return "signal " + std::to_string(signal);
}

}  // namespace brimlet::crash_reporting
