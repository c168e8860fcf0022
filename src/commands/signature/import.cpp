/*
 * Turns a chosen file into sanitized signature HTML, or into an error that names the reason. The
 * checks run from cheap to costly: extension, file type, measured size, then a bounded read, the
 * UTF-8 check and the sanitizer. It blocks on file access, so coroutines should run it on a
 * blocking thread.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "commands/signature/bodies.h"
#include "ascii/ascii.h"
#include "mail/compose/limits.h"
#include "mail/signature/sanitize.h"

namespace brimlet::commands::signature {
namespace {

using error::IpcError;
namespace models = brimlet::mail::signature::models;

bool html_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  // Five characters including the dot: ".HTML" passes the caseless comparison, while ".htm" is
  // refused by its length.
  if (ext.size() != 5 || ext[0] != '.') return false;
  return ascii::ieq(std::string_view(ext).substr(1), "html");
}

bool import_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The first byte gives the sequence length. 0 marks bytes that cannot start one: continuation
    // bytes, 0xC0 and 0xC1 (overlong forms) and anything above 0xF4.
    std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // The second byte has a narrower range after four lead bytes: E0 and F0 exclude overlong
      // forms, ED excludes surrogates, and F4 excludes values above U+10FFFF. So ED A0 80 is
      // refused, while E2 82 AC passes as one three-byte step.
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 1 && b0 == 0xE0) lo = 0xA0;
      if (k == 1 && b0 == 0xED) hi = 0x9F;
      if (k == 1 && b0 == 0xF0) lo = 0x90;
      if (k == 1 && b0 == 0xF4) hi = 0x8F;
      if (b < lo || b > hi) return false;
    }
    i += n;
  }
  return true;
}

IpcError read_failed(std::string detail) {
  return IpcError::validation_with_detail("error.signature.import.read_failed", std::move(detail));
}

}  // namespace

Result<std::string> read_signature_file(const std::filesystem::path& path) {
  if (!html_extension(path)) return std::unexpected(IpcError::validation("error.signature.import.invalid_ext"));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(IpcError::internal_with_detail("error.internal.unknown", std::strerror(errno)));
  }
  // Only a regular file has a size to trust: a FIFO or a device would be read without end.
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_failed("not a regular file"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > models::kSignatureMaxBytes) {
    auto e = IpcError::validation("error.signature.import.too_large");
    e.params = IpcError::Params{{"size", brimlet::mail::compose::format_bytes(size)},
                                {"limit", brimlet::mail::compose::format_bytes(models::kSignatureMaxBytes)}};
    return std::unexpected(std::move(e));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(read_failed(std::strerror(errno)));
  // At most the limit and one byte more, so a file that grew since it was measured is still refused.
  std::string text(models::kSignatureMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case; only badbit
  // means the read itself failed. gcount then gives the true length.
  if (in.bad()) return std::unexpected(read_failed(std::strerror(errno)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > models::kSignatureMaxBytes) {
    auto e = IpcError::validation("error.signature.import.too_large");
    e.params = IpcError::Params{{"size", brimlet::mail::compose::format_bytes(text.size())},
                                {"limit", brimlet::mail::compose::format_bytes(models::kSignatureMaxBytes)}};
    return std::unexpected(std::move(e));
  }
  if (!import_valid_utf8(text)) return std::unexpected(read_failed("stream did not contain valid UTF-8"));
  return brimlet::mail::signature::sanitize::sanitize_signature_html(text);
}

}  // namespace brimlet::commands::signature
