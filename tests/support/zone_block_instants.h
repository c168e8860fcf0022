#pragma once
// The instants a calendar text's own VTIMEZONE block gives wall times of one zone, read by a second reader
// (zone_block_instants.py, python3-icalendar) beside those of the zone database (Python's zoneinfo). The including
// target defines BRIMLET_SOURCE_DIR.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brimlet::testing {

struct BlockInstant {
  std::string wall, by_block, by_database;
};

// One entry per wall time ("YYYYMMDDTHHMMSS"), or none with the reader's complaint in `error`.
inline std::vector<BlockInstant> zone_block_instants(const std::string& text, const std::string& tzid,
                                                     const std::vector<std::string>& walls, std::string& error) {
  std::string path = (std::filesystem::temp_directory_path() / "brimlet-zone-block-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    error = "no temporary file for the reader";
    return {};
  }
  ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string command = "/usr/bin/python3 '" + std::string(BRIMLET_SOURCE_DIR) +
                        "/tests/support/zone_block_instants.py' '" + path + "' '" + tzid + "'";
  for (const auto& wall : walls) command += " " + wall;
  command += " 2>&1";
  std::string out;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    status = ::pclose(pipe);
  }
  std::filesystem::remove(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = out.empty() ? "the reader did not run" : out;
    return {};
  }
  std::vector<BlockInstant> found;
  std::istringstream lines(out);
  BlockInstant b;
  while (lines >> b.wall >> b.by_block >> b.by_database) found.push_back(b);
  return found;
}

}  // namespace brimlet::testing
