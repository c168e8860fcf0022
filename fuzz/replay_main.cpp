// Replays fuzz inputs without libFuzzer: `fuzz_replay <target> <inputs...>` gives the named target an empty input
// first (as the fuzzer starts), then every file named on the command line or found under a named folder, each
// once, in a buffer of exactly its size so that the sanitizers see a read past its end. A fault aborts through
// the sanitizers; a missing input or an unknown target is a failure of its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "replay_registry.h"

namespace {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

bool collect(const fs::path& input, std::vector<fs::path>& files) {
  std::error_code ec;
  if (fs::is_regular_file(input, ec)) {
    files.push_back(input);
    return true;
  }
  if (!fs::is_directory(input, ec)) return false;
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(input, ec)) {
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  if (ec) return false;
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

bool replay(TestOneInput test_one_input, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  test_one_input(exact.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestOneInput test_one_input = nullptr;
  if (argc >= 2) {
    for (const auto& target : brimlet::fuzz_replay::targets())
      if (target.name == argv[1]) test_one_input = target.test_one_input;
  }
  if (test_one_input == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <inputs...>; targets:");
    for (const auto& target : brimlet::fuzz_replay::targets())
      std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  const std::uint8_t empty = 0;
  test_one_input(&empty, 0);
  for (const auto& file : files) {
    if (!replay(test_one_input, file)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
