// Replays fuzz inputs without libFuzzer: an empty input first (as the fuzzer starts), then every file named on the
// command line or found under a named folder, each once, in a buffer of exactly its size so that the sanitizers
// see a read past its end. A fault aborts through the sanitizers; a missing input is a failure of its own.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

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

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], files)) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  const std::uint8_t empty = 0;
  LLVMFuzzerTestOneInput(&empty, 0);
  for (const auto& file : files) {
    if (!replay(file)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
