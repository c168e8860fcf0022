#pragma once
// The resident memory of this process, for tests and benchmarks that bound the memory an operation may take.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace brimlet::testing {

namespace detail {
// A "<name>: <n> kB" line of /proc/self/status (or /proc/<pid>/status) in bytes; 0 when it cannot be read.
inline std::uint64_t status_bytes(std::string_view name, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}
}  // namespace detail

// VmRSS of /proc/self/status in bytes; 0 when it cannot be read.
inline std::uint64_t resident_bytes() { return detail::status_bytes("VmRSS"); }

// VmRSS of another process (the program a test started); 0 when it cannot be read.
inline std::uint64_t resident_bytes_of(pid_t pid) { return detail::status_bytes("VmRSS", std::to_string(pid)); }

// The most resident memory since the start or the last reset_peak_resident (VmHWM).
inline std::uint64_t peak_resident_bytes() { return detail::status_bytes("VmHWM"); }

// The same of another process (the program a test started).
inline std::uint64_t peak_resident_bytes_of(pid_t pid) { return detail::status_bytes("VmHWM", std::to_string(pid)); }

// Starts the peak over from the present resident size (Linux 4.0 and later; elsewhere the peak stays).
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline void reset_peak_resident_of(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace brimlet::testing
