#pragma once
// Keys and signatures made by the minisign tool itself (a test dependency), in a temporary folder: what the
// updater must accept, and the raw material of what it must refuse.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brimlet::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// Runs a shell command line built from fixed words and paths of the test's own folder; its exit status.
inline int run_shell(const std::string& line) {
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One minisign key pair without a password, in `folder`.
struct MinisignPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static MinisignPair make(const std::filesystem::path& folder, const std::string& name) {
    MinisignPair pair{folder / (name + ".pub"), folder / (name + ".key")};
    run_shell("minisign -G -W -f -p '" + pair.public_file.string() + "' -s '" + pair.secret_file.string() +
              "' >/dev/null 2>&1");
    return pair;
  }
  // The key as the updater's setting holds it: base64 of the public-key file.
  std::string setting() const { return base64_of(read_text_file(public_file)); }
  // Signs `file` (prehashed unless `legacy`); the signature file's text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "timestamp:1767225600\tfile:brimlet") const {
    std::filesystem::path signature = file;
    signature += ".minisig";
    run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_file.string() + "' -m '" +
              file.string() + "' -x '" + signature.string() + "' -t '" + trusted + "' >/dev/null 2>&1 </dev/null");
    return read_text_file(signature);
  }
  // What the tool itself says of the file and its signature.
  bool tool_verifies(const std::filesystem::path& file) const {
    return run_shell("minisign -V -q -p '" + public_file.string() + "' -m '" + file.string() + "' >/dev/null 2>&1") == 0;
  }
};

}  // namespace brimlet::testing
