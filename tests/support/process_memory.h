#pragma once
// The resident memory of this process, for tests and benchmarks that bound the memory an operation may take.
#include <cstdint>
#include <fstream>
#include <string>

namespace brimlet::testing {

// VmRSS of /proc/self/status in bytes; 0 when it cannot be read.
inline std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace brimlet::testing
