#pragma once
// A multipart/form-data body as a list of parts. A form is a description: the transport turns it into the
// library's form for each request it sends, and a file part opens its file only when the body is first read,
// so a form can be sent again (a redirect) and every form built for a retry reads the file anew.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::platform::http {

// Told after each piece of a file part whenever the whole percentage sent changes (0 to 100; 0 for an empty
// file), with the bytes sent so far. Called on the transport's driver thread: it must be short.
using UploadProgress = std::function<void(std::uint32_t percent, std::uint64_t bytes_sent)>;

// A file part is read in pieces of at most this many bytes.
inline constexpr std::size_t kFilePieceBytes = 8192;

// The whole percentage of `total` that `sent` bytes make, 0 to 100 (0 when total is 0); the product saturates
// instead of wrapping.
constexpr std::uint32_t upload_percent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 0;
  constexpr std::uint64_t kMax = 0x7FFF'FFFF'FFFF'FFFFull;
  const std::uint64_t scaled = sent > kMax / 100 ? kMax : sent * 100;
  const std::uint64_t percent = scaled / total;
  return static_cast<std::uint32_t>(percent > 100 ? 100 : percent);
}

struct FilePart {
  std::string path;
  std::uint64_t size = 0;  // declared length: the part's Content-Length within the form
  std::shared_ptr<const std::atomic<bool>> cancel{};  // set: the upload stops with `cancel_text`
  std::shared_ptr<const UploadProgress> progress{};
  std::string cancel_text = "업로드가 취소되었습니다";
};

struct FormPart {
  std::string name;
  std::string data;                      // the content of a text or in-memory part
  std::optional<FilePart> file;          // when set, the content is streamed from the file instead
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Form {
  std::vector<FormPart> parts;

  Form& text(std::string name, std::string value);
  Form& bytes(std::string name, std::string data, std::optional<std::string> file_name,
              std::optional<std::string> content_type);
  Form& file(std::string name, FilePart file, std::optional<std::string> file_name,
             std::optional<std::string> content_type);
};

}  // namespace brimlet::platform::http
