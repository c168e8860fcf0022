/*
 * Reads a granted .vcf file into text and turns such text into preview JSON. read_vcf_file runs
 * the grant check, the bounded read and the decoding as one job on a blocking thread, and a
 * failure in any of them refuses the whole file. preview_vcf_text works on text alone and is more
 * lenient: a card that cannot be parsed is logged and counted, and the rest are still shown.
 */
#include "commands/contacts/vcf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "commands/mail/compose_grants.h"
#include "contacts/models.h"
#include "contacts/vcard/text_decoding.h"
#include "contacts/vcard/vcard.h"
#include "db/encryption.h"
#include "logging/log.h"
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

// Checks run from the path to the open descriptor: grant, open, file type, size, and only then the
// content.
std::expected<std::string, IpcError> read_granted(const std::string& path) {
  auto source = mail::granted_source_file(path);
  if (!source) {
    // The log keeps the exact reason, which the answer may withhold. The texts compared below must
    // match granted_source_file's wording exactly; a reworded one would fall through to the
    // detailed answer.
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
  // Closes the descriptor on every return below, early errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The open descriptor is examined, not the path, so type and size belong to the very file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(read_failed(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failed("not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly 52,428,800 bytes passes; one byte more is refused before any memory is
  // reserved for it.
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
      // Neither an interrupted call nor a not-ready answer, possible under O_NONBLOCK, is a real
      // failure, so the read is tried again.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(read_failed(std::strerror(errno)));
    }
    // End of file decides when to stop, not the size read earlier, so a file that shrank just
    // gives fewer bytes.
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

}  // namespace

std::expected<std::string, IpcError> decode_vcf_bytes(std::string_view bytes) {
  auto text = vcard::decode_vcf_text(bytes);
  if (!text) return std::unexpected(unsupported_encoding());
  return std::move(*text);
}

asio::awaitable<std::expected<std::string, IpcError>> read_vcf_file(std::string path) {
  // File reading and decoding both block, so they run together off the coroutine's thread.
  auto work = [path]() -> std::expected<std::string, IpcError> {
    auto bytes = read_granted(path);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_vcf_bytes(*bytes);
  };
  auto done = co_await rt::spawn_blocking(std::move(work));
  co_return done;
}

// Each card is shaped like a stored contact's detail, so the result goes through the same to_json
// with no database behind it.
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
    // The id comes from the card's place in the file, failed cards included: if the second of
    // three fails, the ids are import-0 and import-2.
    detail.id = "import-" + std::to_string(i);
    detail.uid = parsed->uid;
    detail.display_name = parsed->display_name;
    detail.categories = parsed->categories;
    if (parsed->photo) {
      // An embedded photo travels inside the answer as a data: address, as there is no stored
      // picture to point to; otherwise the card's own photo address is used, if it has one.
      detail.picture_url =
          "data:" + parsed->photo->mime + ";base64," + db::encryption::encode_base64(parsed->photo->bytes, true);
    } else {
      detail.picture_url = parsed->photo_url;
    }
    for (std::size_t j = 0; j < parsed->fields.size(); ++j) {
      // Fields pass through their database column form and are gathered back from it, with the
      // index j standing in for a row id. It restarts at 0 for each card.
      const auto row = brimlet::contacts::fields::to_data_columns(parsed->fields[j]);
      models::RawContactData data{static_cast<std::int64_t>(j), detail.id, std::string(row.mime_type), row.data};
      detail.fields.collect(data);
    }
    contacts.push_back(models::to_json(detail));
  }
  // The log line must precede the return, which moves the contacts array away. Contacts plus
  // failed equals the number of cards split from the text.
  logging::info(kTarget, "[IPC parse_vcf_file] contacts={} failed={}", contacts.size(), failed);
  return nlohmann::ordered_json{{"contacts", std::move(contacts)}, {"failed", failed}};
}

}  // namespace brimlet::commands::contacts
