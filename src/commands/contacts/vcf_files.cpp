#include "commands/contacts/vcf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "commands/mail/compose_grants.h"
#include "contacts/models.h"
#include "contacts/vcard/vcard.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/utf8.h"
#include "rt/blocking.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
namespace vcard = brimlet::contacts::vcard;
namespace models = brimlet::contacts::models;

IpcError read_failed(std::string detail) {
  return IpcError::internal_with_detail("error.file.read_failed", std::move(detail));
}
IpcError unsupported_encoding() { return IpcError::validation("error.contacts.import_unsupported_encoding"); }

std::expected<std::string, IpcError> read_granted(const std::string& path) {
  auto source = mail::granted_source_file(path);
  if (!source) {
    logging::warn(kTarget, "[contacts/import] path refused: {}", source.error());
    // A path the user never chose learns nothing more; a chosen one that cannot be read says why.
    if (source.error() == "not a file the user chose" || source.error() == "path holds a NUL" ||
        source.error() == "empty path") {
      return std::unexpected(IpcError::validation_with_detail("error.file.read_failed", "refused"));
    }
    return std::unexpected(read_failed(source.error()));
  }
  // Non-blocking: a FIFO put in the file's place after the check never holds the reader.
  const int fd = ::open(source->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failed(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(read_failed(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failed("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxVcfBytes) {
    return std::unexpected(IpcError::validation_with_detail(
        "error.contacts.import_file_too_large",
        "len=" + std::to_string(size) + " limit=" + std::to_string(kMaxVcfBytes)));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(read_failed(std::strerror(errno)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grew past the limit after the size was read is refused all the same.
    if (bytes.size() > kMaxVcfBytes) {
      return std::unexpected(IpcError::validation_with_detail(
          "error.contacts.import_file_too_large",
          "len=" + std::to_string(bytes.size()) + " limit=" + std::to_string(kMaxVcfBytes)));
    }
  }
  return bytes;
}

std::string decoded_with(std::string_view encoding, std::string_view bytes) {
  bool damaged = false;
  std::string text = mime_parser::charsets::decode_whatwg(encoding, bytes, &damaged);
  if (damaged) logging::warn(kTarget, "[contacts/import] {}: damaged bytes replaced by U+FFFD", encoding);
  return text;
}

bool ascii_ci_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> charset_label(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (!ascii_ci_equal(bytes.substr(i, 8), "CHARSET=")) continue;
    std::size_t end = i + 8;
    while (end < bytes.size() && std::string_view("\t\n\r :;").find(bytes[end]) == std::string_view::npos) ++end;
    std::string_view value = bytes.substr(i + 8, end - i - 8);
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, IpcError> decode_vcf_bytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return decoded_with("utf-8", bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decoded_with("utf-16le", bytes.substr(2));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decoded_with("utf-16be", bytes.substr(2));
  if (mime_parser::utf8::is_valid(bytes)) return std::string(bytes);
  auto label = charset_label(bytes);
  if (!label) return std::unexpected(unsupported_encoding());
  auto encoding = mime_parser::charsets::whatwg_lookup(*label);
  if (!encoding) return std::unexpected(unsupported_encoding());
  return decoded_with(*encoding, bytes);
}

asio::awaitable<std::expected<std::string, IpcError>> read_vcf_file(std::string path) {
  auto work = [path]() -> std::expected<std::string, IpcError> {
    auto bytes = read_granted(path);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_vcf_bytes(*bytes);
  };
  auto done = co_await rt::spawn_blocking(std::move(work));
  co_return done;
}

nlohmann::ordered_json preview_vcf_text(std::string_view text) {
  auto contacts = nlohmann::ordered_json::array();
  std::uint64_t failed = 0;
  const auto cards = vcard::split_vcards(text);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    auto parsed = vcard::parse_vcard_with_fallback_uid(cards[i], std::nullopt);
    if (!parsed) {
      logging::warn(kTarget, "[contacts/import] preview: card {} failed to parse, skipped", i);
      ++failed;
      continue;
    }
    models::ContactDetail detail;
    detail.id = "import-" + std::to_string(i);
    detail.uid = parsed->uid;
    detail.display_name = parsed->display_name;
    detail.categories = parsed->categories;
    if (parsed->photo) {
      detail.picture_url =
          "data:" + parsed->photo->mime + ";base64," + db::encryption::encode_base64(parsed->photo->bytes, true);
    } else {
      detail.picture_url = parsed->photo_url;
    }
    for (std::size_t j = 0; j < parsed->fields.size(); ++j) {
      const auto row = brimlet::contacts::fields::to_data_columns(parsed->fields[j]);
      models::RawContactData data{static_cast<std::int64_t>(j), detail.id, std::string(row.mime_type), row.data};
      detail.fields.collect(data);
    }
    contacts.push_back(models::to_json(detail));
  }
  logging::info(kTarget, "[IPC parse_vcf_file] contacts={} failed={}", contacts.size(), failed);
  return nlohmann::ordered_json{{"contacts", std::move(contacts)}, {"failed", failed}};
}

}  // namespace brimlet::commands::contacts
