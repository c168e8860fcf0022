/*
 * Measures files and reads them back against that measurement, so a byte count taken early still
 * holds when the bytes are used. DiskFiles sends its whole-file read through its own read_pieces,
 * which leaves one place that opens, checks and reads. The base class goes the other way and
 * builds read_pieces on read, so a source that built read on the inherited read_pieces would
 * recurse without end. Failures come back as text, and the one object behind disk_files has no
 * fields to guard.
 */
#include "mail/compose/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brimlet::mail::compose {
namespace {

std::string system_reason(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kChanged = "file changed while the message was built";
constexpr std::size_t kWholeReadPiece = 1 << 20;

class DiskFiles final : public FileSource {
 public:
  std::expected<std::uint64_t, std::string> size(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_reason(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<std::string, std::string> read(const std::string& path, std::uint64_t expected_size) const override {
    std::string bytes;
    bytes.reserve(expected_size);
    auto done = read_pieces(path, expected_size, kWholeReadPiece, [&](std::string_view piece) { bytes += piece; });
    if (!done) return std::unexpected(done.error());
    return bytes;
  }

  std::expected<void, std::string> read_pieces(const std::string& path, std::uint64_t expected_size,
                                               std::size_t piece,
                                               const std::function<void(std::string_view)>& sink) const override {
    // O_NONBLOCK: opening a FIFO that was swapped in after the size check must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(system_reason(errno));
    // Closes the descriptor on each return below, and also when `sink` throws.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the open descriptor, not the path, so the answer describes the very file the loop
    // reads even if the path now names another.
    if (::fstat(fd, &st) != 0) return std::unexpected(system_reason(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (static_cast<std::uint64_t>(st.st_size) != expected_size) return std::unexpected(std::string(kChanged));
    // At least one byte, so a `piece` of 0 still advances, and no more than the file holds. An
    // empty file gets an empty buffer, skips the loop and never reaches `sink`.
    const std::uint64_t buffer_size = std::min<std::uint64_t>(std::max<std::size_t>(piece, 1), expected_size);
    std::string buffer(static_cast<std::size_t>(buffer_size), '\0');
    std::uint64_t left = expected_size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
      std::size_t done = 0;
      // One read may return fewer bytes than asked for, so the piece is filled before `sink` sees
      // it.
      while (done < want) {
        ssize_t n = ::read(fd, buffer.data() + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_reason(errno));
        if (n == 0) return std::unexpected(std::string(kChanged));
        done += static_cast<std::size_t>(n);
      }
      // The next round overwrites this buffer; a sink that needs the bytes later has to copy them,
      // as `read` does by appending.
      sink(std::string_view(buffer.data(), want));
      left -= want;
    }
    char extra;
    // The size from fstat may be stale by now: one byte past the expected count shows that the
    // file grew, though `sink` already has every piece.
    ssize_t more = ::read(fd, &extra, 1);
    if (more > 0) return std::unexpected(std::string(kChanged));
    return {};
  }
};

}  // namespace

std::expected<void, std::string> FileSource::read_pieces(const std::string& path, std::uint64_t expected_size,
                                                         std::size_t piece,
                                                         const std::function<void(std::string_view)>& sink) const {
  auto bytes = read(path, expected_size);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view all = *bytes;
  const std::size_t step = std::max<std::size_t>(piece, 1);
  for (std::size_t at = 0; at < all.size(); at += step) sink(all.substr(at, step));
  return {};
}

const FileSource& disk_files() {
  static const DiskFiles files;
  return files;
}

}  // namespace brimlet::mail::compose
