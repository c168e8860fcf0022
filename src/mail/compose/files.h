#pragma once
// How the builder reaches attachment files: one injectable reader, so the build itself stays pure. Only regular
// files are attached: a FIFO or a device reports no honest size and could be read without end.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brimlet::mail::compose {

class FileSource {
 public:
  virtual ~FileSource() = default;
  // The size of the regular file at `path` (links followed), or the system's reason.
  virtual std::expected<std::uint64_t, std::string> size(const std::string& path) const = 0;
  // The whole file, exactly `expected_size` bytes: a file that is no longer regular, or has grown or shrunk since
  // it was measured, fails rather than being read past what was counted.
  virtual std::expected<std::string, std::string> read(const std::string& path,
                                                       std::uint64_t expected_size) const = 0;
  // The same bytes in order, in pieces of `piece` bytes (the last may be shorter), each handed to `sink` before the
  // next is read, so a large file never has to be held whole. Fails as `read` does, possibly after some pieces.
  // The default reads the whole file at once.
  virtual std::expected<void, std::string> read_pieces(const std::string& path, std::uint64_t expected_size,
                                                       std::size_t piece,
                                                       const std::function<void(std::string_view)>& sink) const;
};

// The local file system.
const FileSource& disk_files();

}  // namespace brimlet::mail::compose
