/*
 * Turns a picture path into base64 text and a MIME type. The extension is judged first, so an
 * unsupported name is refused before the disk is touched; the grant check and the read then run
 * together on a blocking thread. The MIME type rests on the name alone, as the bytes are never
 * inspected.
 */
#include "commands/contacts/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ascii/ascii.h"
#include "commands/mail/compose_grants.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "mime_parser/decoders/utf8.h"
#include "rt/blocking.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;

IpcError image_read_failed(const std::string& path, std::string_view why) {
  return IpcError::validation_with_detail("error.contacts.photo_read_failed", "file_path=" + path + " err=" + std::string(why));
}

// Only what an open panel granted, opened without blocking and checked again once open.
std::expected<std::string, IpcError> read_granted_image(const std::string& path) {
  auto source = mail::granted_source_file(path);
  if (!source) {
    logging::warn(kTarget, "[IPC read_image_file] path refused: {}", source.error());
    return std::unexpected(image_read_failed(path, "refused"));
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // below then refuses it.
  const int fd = ::open(source->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(image_read_failed(path, std::strerror(errno)));
  // Closes the descriptor on every return below, errors included.
  struct ImageFd {
    int fd;
    ~ImageFd() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(image_read_failed(path, std::strerror(errno)));
  // Asked of the open descriptor, not of the path, so a file swapped in after the open cannot
  // change the answer.
  if (!S_ISREG(st.st_mode)) return std::unexpected(image_read_failed(path, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxImageFileBytes) return std::unexpected(IpcError::photo_too_large(size, kMaxImageFileBytes));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(image_read_failed(path, std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is checked again per chunk; at most one 64 KiB
    // buffer beyond it is ever held.
    if (bytes.size() > kMaxImageFileBytes) return std::unexpected(IpcError::photo_too_large(bytes.size(), kMaxImageFileBytes));
  }
  return bytes;
}

}  // namespace

std::string image_extension(std::string_view path) {
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  const auto dot = name.rfind('.');
  // "a.b.PNG" gives "png", while "photo", ".png" and "photo." all give an empty extension, which
  // image_mime_for refuses.
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  // The extension is quoted in the error detail, so one that is not valid UTF-8 is dropped here.
  if (!mime_parser::utf8::is_valid(ext)) return {};
  return ascii::lower(ext);
}

// Expects the lower-cased form image_extension returns: "JPG" as it stands would match nothing.
std::optional<std::string> image_mime_for(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "bmp") return "image/bmp";
  return std::nullopt;
}

asio::awaitable<std::expected<ImageFileData, IpcError>> read_image_file(std::string path) {
  logging::debug(kTarget, "[IPC read_image_file] path={}", path);
  const std::string ext = image_extension(path);
  auto mime = image_mime_for(ext);
  if (!mime) co_return std::unexpected(IpcError::validation_with_detail("error.contacts.photo_unsupported_format", "ext=" + ext));
  auto work = [path]() { return read_granted_image(path); };
  auto bytes = co_await rt::spawn_blocking(std::move(work));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return ImageFileData{db::encryption::encode_base64(*bytes, true), std::move(*mime)};
}

}  // namespace brimlet::commands::contacts
