#pragma once
// Attachment files held in memory, for builds that must not touch the disk.
#include <map>
#include <string>

#include "mail/compose/files.h"

namespace brimlet::mail::compose::testing {

class FakeFiles final : public FileSource {
 public:
  std::map<std::string, std::string> files;
  // A size reported that differs from what a read finds, as when the file changes between the two.
  std::map<std::string, std::uint64_t> measured;

  std::expected<std::uint64_t, std::string> size(const std::string& path) const override {
    if (auto m = measured.find(path); m != measured.end()) return m->second;
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return it->second.size();
  }
  std::expected<std::string, std::string> read(const std::string& path, std::uint64_t expected) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(std::string("No such file or directory (os error 2)"));
    if (it->second.size() != expected) return std::unexpected(std::string("file changed while the message was built"));
    return it->second;
  }
};

}  // namespace brimlet::mail::compose::testing
