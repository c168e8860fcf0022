/*
 * Packs a list of files into one ZIP through libarchive, writing to a descriptor that the
 * user-file writer supplies. write_attachments_zip passes that writer a fill callback, which runs
 * write_once until an attempt finishes; write_once names the members and add_member streams each
 * one. A member that fails before its header is simply left out, while one that fails later spoils
 * the output, so the file is emptied and written again without it. The results keep one slot per
 * item, in the order given.
 */
#include "commands/mail/attachment_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "commands/mail/os_error.h"
#include "commands/mail/save_names.h"
#include "logging/log.h"
#include "user_files/user_file.h"
#include "mail/inline/disk.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::size_t kChunk = 65536;
// The bound itself is refused too, so the largest member accepted is 4,294,967,294 bytes.
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

// Used only to compare names, never to write them. The root locale keeps the outcome independent
// of the user's language, where for instance Turkish lowers "I" differently.
std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
  folded.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}


// Frees the handle on every way out of write_once, including the early returns that never reach
// archive_write_close.
struct Archive {
  archive* a = archive_write_new();
  ~Archive() {
    if (a) archive_write_free(a);
  }
  std::string error() const {
    const char* text = archive_error_string(a);
    return text ? text : "archive error";
  }
};

struct Entry {
  archive_entry* e = archive_entry_new();
  ~Entry() { archive_entry_free(e); }
};

// The split decides what happens next: skipped means nothing was written for this member and the
// attempt can go on, read_failed means the archive may hold part of it and must be restarted.
enum class Member { packed, skipped, read_failed };

// One member: opened, checked, streamed.
Member add_member(archive* a, const fs::path& source, const std::string& entry_name, std::time_t modified) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type and size are then
  // taken from the descriptor, so they describe the very file that is read.
  const int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    logging::warn(kTarget, "[save_attachments_as_zip] source could not be opened: {}", errno_text(errno));
    return Member::skipped;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) >= kZip32Limit) {
    logging::warn(kTarget, "[save_attachments_as_zip] source is not a regular file under 4 GiB, skipped");
    ::close(fd);
    return Member::skipped;
  }
  Entry entry;
  archive_entry_set_pathname_utf8(entry.e, entry_name.c_str());
  archive_entry_set_filetype(entry.e, AE_IFREG);
  archive_entry_set_perm(entry.e, 0644);
  // The header announces the size before the data, so the bytes read must match it exactly. For
  // 70,000 bytes the reads give 65,536 and 4,464; one byte more or fewer makes the member
  // read_failed.
  archive_entry_set_size(entry.e, st.st_size);
  archive_entry_set_mtime(entry.e, modified, 0);
  if (archive_write_header(a, entry.e) != ARCHIVE_OK) {
    logging::warn(kTarget, "[save_attachments_as_zip] entry could not be created: {}", archive_error_string(a));
    ::close(fd);
    return Member::read_failed;
  }
  std::vector<char> buffer(kChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::warn(kTarget, "[save_attachments_as_zip] reading failed: {}", errno_text(errno));
      ::close(fd);
      return Member::read_failed;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > static_cast<std::uint64_t>(st.st_size)) {
      logging::warn(kTarget, "[save_attachments_as_zip] reading failed: the file grew while it was packed");
      ::close(fd);
      return Member::read_failed;
    }
    if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
      logging::warn(kTarget, "[save_attachments_as_zip] writing failed: {}", archive_error_string(a));
      ::close(fd);
      return Member::read_failed;
    }
  }
  ::close(fd);
  if (copied != static_cast<std::uint64_t>(st.st_size)) {
    logging::warn(kTarget, "[save_attachments_as_zip] reading failed: the file shrank while it was packed");
    return Member::read_failed;
  }
  return Member::packed;
}

// When failed_member is set, the results are incomplete and the caller drops them.
struct Attempt {
  std::vector<AttachmentSaveResult> results;
  std::optional<std::size_t> failed_member;  // restart without it
};

std::expected<Attempt, std::string> write_once(int fd, const std::vector<std::pair<fs::path, std::string>>& items,
                                               const std::set<std::size_t>& excluded, std::time_t modified) {
  Archive archive;
  if (archive_write_set_format_zip(archive.a) != ARCHIVE_OK ||
      archive_write_set_options(archive.a, "zip:compression=deflate,zip:compression-level=6,zip:hdrcharset=UTF-8,"
                                           "zip:!zip64") != ARCHIVE_OK ||
      archive_write_open_fd(archive.a, fd) != ARCHIVE_OK) {
    return std::unexpected(archive.error());
  }
  Attempt attempt;
  std::set<std::string> used;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [source, name] = items[i];
    if (excluded.contains(i)) {
      attempt.results.push_back({name, std::nullopt});
      continue;
    }
    std::string entry_name = name;
    // With "a.pdf" already packed, "A.PDF" lowers to the same key and moves to its next duplicate
    // name. The equality test inside ends the loop should the helper have no further name to
    // offer.
    while (used.contains(lower(entry_name))) {
      std::string next = next_duplicate_file_name(entry_name);
      if (next == entry_name) break;
      entry_name = std::move(next);
    }
    const Member member = add_member(archive.a, source, entry_name, modified);
    if (member == Member::read_failed) {
      // An entry already begun cannot be taken back: the archive is written again without it.
      attempt.failed_member = i;
      return attempt;
    }
    if (member == Member::skipped) {
      attempt.results.push_back({name, std::nullopt});
      continue;
    }
    // Taken only after the member is packed, so a skipped one leaves its name free for a later
    // item.
    used.insert(lower(entry_name));
    attempt.results.push_back({name, entry_name});
  }
  // Closing writes the ZIP's central directory, so its failure means an unreadable archive; the
  // destructor could not report that.
  if (archive_write_close(archive.a) != ARCHIVE_OK) return std::unexpected(archive.error());
  return attempt;
}

}  // namespace

std::expected<std::vector<AttachmentSaveResult>, user_files::WriteError> write_attachments_zip(
    const fs::path& archive_path, const std::vector<std::pair<fs::path, std::string>>& items, std::time_t modified) {
  std::vector<AttachmentSaveResult> results;
  const user_files::Fill fill = [&](int fd) -> std::expected<void, std::string> {
    std::set<std::size_t> excluded;
    // Ends after at most one attempt more than there are items, since each failure excludes
    // another index that write_once no longer tries.
    for (;;) {
      auto attempt = write_once(fd, items, excluded, modified);
      if (!attempt) return std::unexpected(attempt.error());
      if (!attempt->failed_member) {
        results = std::move(attempt->results);
        return {};
      }
      excluded.insert(*attempt->failed_member);
      // Both calls are needed: truncating leaves the file offset where it was, and the next
      // attempt would start behind a gap of zeros. The earlier Archive was freed when write_once
      // returned, so it cannot write after this.
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno_text(errno));
    }
  };
  auto written = user_files::write_user_file(archive_path, fill);
  if (!written) return std::unexpected(written.error());
  return results;
}

}  // namespace brimlet::commands::mail
