#pragma once
// Calendar text read by a second, strict reader (ical_strict_check.py, python3-icalendar): every fault it finds, one
// per line, or nothing when the text is sound. The including target defines BRIMLET_SOURCE_DIR.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace brimlet::testing {

inline std::string ical_strict_faults(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "brimlet-ical-check-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "no temporary file for the checker";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = "/usr/bin/python3 '" + std::string(BRIMLET_SOURCE_DIR) +
                              "/tests/support/ical_strict_check.py' '" + path + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // 0: sound, 1: faults listed; anything else means the checker itself did not run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) out += "\nthe checker failed (scripts/setup.sh installs python3-icalendar)";
  } else {
    out = "the checker did not start";
  }
  std::filesystem::remove(path);
  return out;
}

}  // namespace brimlet::testing
