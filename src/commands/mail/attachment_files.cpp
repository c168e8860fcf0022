/*
 * Handles the files behind the attachment cache: it creates private folders per message, tells
 * whether a recorded path lies inside the attachments folder, stores bytes under a name not yet
 * taken and reads files up to a size cap. ensure_message_folder comes first, as the writing
 * functions expect the folder to exist. Both ways of claiming a name, placing a staged file and
 * reserving an empty one, walk the same candidate list and never replace an existing file.
 */
#include "commands/mail/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "commands/mail/os_error.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/file_names.h"
#include "mime_parser/decoders/utf8.h"
#include "user_files/user_file.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";


// Components with "." and empty ones dropped: the form both sides are compared in.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing slash shows up as an empty component, so "/a//b/./" and "/a/b" both give "/",
    // "a", "b".
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

// Creates one level and accepts a folder that already exists, whose mode is left as it is. mkdir
// also reports EEXIST for a file or a link, so the type is checked afterwards; lstat does not
// follow links, so even a link to a folder is refused.
std::expected<void, std::string> make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(dir.filename().string() + " is a link, not a folder");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  return {};
}

// Compares whole components, not text: "/data/attachments-old" begins with the text
// "/data/attachments" but is not inside it. A path equal to the root counts as inside, and an
// empty root contains every path.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool recorded_path_inside(const fs::path& data_root, const fs::path& path) {
  const fs::path root = brimlet::mail::inline_images::attachments_root(data_root);
  std::error_code root_ec, path_ec;
  // canonical follows links and fails if the path does not exist. When both sides resolve, their
  // comparison is final.
  const fs::path canonical_root = fs::canonical(root, root_ec);
  const fs::path canonical_path = fs::canonical(path, path_ec);
  if (!root_ec && !path_ec) return starts_with_components(canonical_path, canonical_root);
  // A path that cannot be resolved is compared with its ".." steps applied, so that "root/../x" is not inside.
  const fs::path recorded = path.lexically_normal();
  if (starts_with_components(recorded, root.lexically_normal())) return true;
  // canonical_root is empty after a failure, and an empty root would match every path.
  if (root_ec) return false;
  // Covers a deleted file that was recorded through the resolved root: if the data root is a link
  // to /mnt/d, "/mnt/d/attachments/m1/a.pdf" still counts as inside.
  return starts_with_components(recorded, canonical_root);
}

std::expected<fs::path, std::string> ensure_message_folder(const fs::path& data_root, std::string_view message_id) {
  // The id becomes a folder name, so anything that is not a plain name is refused before the disk
  // is touched.
  if (!brimlet::mail::inline_images::is_plain_folder_name(message_id)) {
    return std::unexpected(std::string("invalid message id for an attachment folder"));
  }
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path root = brimlet::mail::inline_images::attachments_root(data_root);
  // The attachments folder has to be made before the message's folder, because mkdir does not
  // create missing parents.
  if (auto made = make_private_folder(root); !made) return std::unexpected(made.error());
  const fs::path folder = root / std::string(message_id);
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  return folder;
}

// Splits at the last dot, which stays with the extension: "archive.tar.gz" gives "archive.tar" and
// ".gz". A leading dot does not count, so ".profile" has no extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

namespace {

// For "a.pdf" with tag 3 the order is "a.pdf", "a (3).pdf", "a (3-2).pdf" up to "a (3-9).pdf", and
// last a name with a new UUID, eleven in all.
std::vector<std::string> attachment_name_candidates(const std::string& name, const std::string& tag) {
  const auto [stem, ext] = split_extension(name);
  std::vector<std::string> candidates{name, stem + " (" + tag + ")" + ext};
  for (int n = 2; n <= 9; ++n) candidates.push_back(stem + " (" + tag + "-" + std::to_string(n) + ")" + ext);
  candidates.push_back(stem + " (" + brimlet::mail::inline_images::new_uuid() + ")" + ext);
  return candidates;
}

void note_aside(const fs::path& folder, const std::string& name, const std::string& chosen) {
  if (chosen == name) return;
  logging::info(kTarget, "[ATTACHMENT] cache file name collided, saved aside folder={} requested={} chosen={}",
                folder.filename().string(), name, chosen);
}

}  // namespace

// The bytes are written once to a staged file, which is then offered each candidate name in turn.
// A name that is taken is not an error and leads to the next one; any other failure ends the
// attempt.
std::expected<fs::path, std::string> write_attachment_file(const fs::path& folder, const std::string& name,
                                                           const std::string& tag, std::string_view bytes) {
  const user_files::Fill fill = [bytes](int fd) { return user_files::write_all(fd, bytes); };
  auto staged = user_files::StagedFile::write(folder, name, fill, 0600);
  if (!staged) return std::unexpected(staged.error().text);
  for (const auto& candidate : attachment_name_candidates(name, tag)) {
    auto placed = staged->place_new(candidate);
    if (!placed) return std::unexpected(placed.error().text);
    if (!*placed) continue;
    note_aside(folder, name, candidate);
    return folder / candidate;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists).message());
}

// O_EXCL makes the existence check and the creation a single step, so two callers cannot both get
// the same name. The caller owns the returned descriptor and must close it.
std::expected<ReservedFile, std::error_code> reserve_attachment_file(const fs::path& folder, const std::string& name,
                                                                     const std::string& tag) {
  for (const auto& candidate : attachment_name_candidates(name, tag)) {
    const fs::path path = folder / candidate;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      note_aside(folder, name, candidate);
      return ReservedFile{path, fd};
    }
    // Only a taken name is worth another try; an error such as a full disk would hit the other
    // candidates as well.
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<fs::path, std::error_code> unique_attachment_cache_path(const fs::path& folder, const std::string& name,
                                                                      const brimlet::mail::storage::Attachment& row) {
  // The empty file stays on disk after the descriptor is closed, and it is what keeps the name
  // reserved.
  auto reserved = reserve_attachment_file(folder, name, row.part_id.value_or(row.id));
  if (!reserved) return std::unexpected(reserved.error());
  ::close(reserved->fd);
  return reserved->path;
}

// Takes over the descriptor and closes it on success and on failure, so the caller must not use it
// again.
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    // write may accept only part of the data: if 4096 of 10000 bytes are taken, the loop goes on
    // with the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// stat follows links, so a link to a regular file also counts.
bool is_regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::uint64_t cap) {
  // Non-blocking so that opening a FIFO never waits for a writer; the type is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  // Refuses a large file before any memory is reserved for it; a file of exactly cap bytes is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return std::unexpected(std::string("file larger than ") + std::to_string(cap) + " bytes");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    // The file can grow after fstat, so the cap is checked again for each block before it is
    // appended.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return std::unexpected(std::string("file larger than ") + std::to_string(cap) + " bytes");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// File names on disk are raw bytes and need not be valid UTF-8, while the row and the log need
// text.
std::string lossy_path_text(const fs::path& path) { return mime_parser::utf8::lossy(path.native()); }

}  // namespace brimlet::commands::mail
