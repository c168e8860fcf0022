#pragma once
// The requests a Radicale logged (at its "info" level, as the test servers run it), read back from its log file: what
// a test counts to tell what a client asked of the server.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace brimlet::testing {

struct RadicaleRequest {
  std::string method;
  std::string depth;  // "-" for a request without one
  std::string path;   // as the server logged it, decoded
  std::string agent;  // the client's User-Agent
};

inline std::vector<RadicaleRequest> radicale_requests(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<RadicaleRequest> out;
  static const std::regex line(
      R"(\[INFO\] ([A-Z]+) request for '([^']*)'(?: with depth '([^']*)')?(?: received from [^ ]+(?: using '([^']*)')?)?)");
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    out.push_back({m[1].str(), m[3].matched ? m[3].str() : "-", m[2].str(), m[4].matched ? m[4].str() : ""});
  }
  return out;
}

}  // namespace brimlet::testing
