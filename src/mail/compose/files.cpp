#include "mail/compose/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brimlet::mail::compose {
namespace {

std::string system_reason(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

constexpr std::string_view kNotRegular = "not a regular file";

class DiskFiles final : public FileSource {
 public:
  std::expected<std::uint64_t, std::string> size(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_reason(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<std::string, std::string> read(const std::string& path, std::uint64_t expected_size) const override {
    // O_NONBLOCK: opening a FIFO that was swapped in after the size check must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(system_reason(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(system_reason(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (static_cast<std::uint64_t>(st.st_size) != expected_size)
      return std::unexpected(std::string("file changed while the message was built"));
    std::string bytes(expected_size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_reason(errno));
      if (n == 0) return std::unexpected(std::string("file changed while the message was built"));
      done += static_cast<std::size_t>(n);
    }
    char extra;
    ssize_t more = ::read(fd, &extra, 1);
    if (more > 0) return std::unexpected(std::string("file changed while the message was built"));
    return bytes;
  }
};

}  // namespace

const FileSource& disk_files() {
  static const DiskFiles files;
  return files;
}

}  // namespace brimlet::mail::compose
