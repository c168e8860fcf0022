/*
 * Writes a file under a temporary name first and moves it to its final name once the content is
 * complete and synced. StagedFile::write fills the temporary file in the target's own folder;
 * replace then renames it over the name, while place_new takes the name only if it is free, and
 * both end in placed, which syncs the folder. Until then the destructor tries to remove the
 * temporary file. Once the folder is open, the steps of a StagedFile go through its descriptor, so
 * they stay in that folder even if its path changes. In a WriteError, true marks a refused target
 * and false a failed operation.
 */
#include "user_files/user_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace brimlet::user_files {
namespace fs = std::filesystem;
namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

WriteError failed(int err) { return WriteError{false, os_text(err)}; }
WriteError refused(std::string text) { return WriteError{true, std::move(text)}; }

// Accepts a single path component: a slash or ".." would lead out of the folder behind the
// descriptor, and a NUL would cut the name short in the system call.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What is at `name` in the folder, links not followed: nothing (or a link to replace), a regular file (its mode),
// or a refusal.
std::expected<std::optional<mode_t>, WriteError> regular_or_nothing(int dir_fd, std::string_view name, AtLink at_link) {
  if (!is_plain_name(name)) return std::unexpected(refused("no file name to write"));
  struct stat st {};
  const std::string text(name);
  if (::fstatat(dir_fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>{};
    return std::unexpected(failed(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (at_link == AtLink::replace) return std::optional<mode_t>{};
    return std::unexpected(refused(text + " is a link"));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(text + " is not a regular file"));
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640 becomes
  // 0640.
  return std::optional<mode_t>{st.st_mode & 07777};
}

// At most 226 bytes: a dot, 200 bytes of the name, a dot, 16 hex digits and ".partial". That stays
// under the usual limit of 255 on Linux.
std::string temporary_name(std::string_view name) {
  std::random_device seed;
  const std::uint64_t salt = (std::uint64_t{seed()} << 32) | seed();
  // Short enough beside a name near the length limit.
  const std::string_view kept = name.substr(0, std::min<std::size_t>(name.size(), 200));
  return fmt::format(".{}.{:016x}.partial", kept, salt);
}

// A bare name such as "a.txt" has an empty parent, which open would reject; "." names the working
// directory instead.
std::string folder_of(const fs::path& target) {
  const fs::path parent = target.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

// Whether a regular file or nothing is at the path (links not followed): a place a save may write.
std::expected<void, WriteError> check_writable_target(const fs::path& target, AtLink at_link) {
  const int dir_fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(failed(errno));
  auto there = regular_or_nothing(dir_fd, target.filename().native(), at_link);
  ::close(dir_fd);
  if (!there) return std::unexpected(there.error());
  return {};
}

}  // namespace

// write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6. After EINTR nothing was consumed, so the same bytes are offered again.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::uint64_t, std::string> copy_regular_file(int fd, const fs::path& source) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the open descriptor, so the file checked is the file copied, even if the path changes.
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_text(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::unexpected(std::string("not a regular file"));
  }
  std::uint64_t copied = 0;
  for (;;) {
    // Up to 1 MiB a round. With a null offset the kernel advances the read position of in, so each
    // round continues where the last one ended, and 0 means end of file.
    const ssize_t n = ::sendfile(fd, in, nullptr, 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(in);
      return std::unexpected(os_text(err));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return copied;
}

// The source path is captured by value but copied by reference: the caller's variable has to
// outlive the Fill, and it is set only after a complete copy.
Fill copy_of(const fs::path& source, std::uint64_t& copied) {
  return [source, &copied](int fd) -> std::expected<void, std::string> {
    auto bytes = copy_regular_file(fd, source);
    if (!bytes) return std::unexpected(bytes.error());
    copied = *bytes;
    return {};
  };
}

std::expected<StagedFile, WriteError> StagedFile::write(const fs::path& folder, std::string_view name,
                                                        const Fill& fill, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(refused("no file name to write"));
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(failed(errno));
  std::string temp = temporary_name(name);
  // O_EXCL makes the open fail if anything, even a link, already has this name, so an existing
  // file is never written into. The process umask still narrows mode.
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    ::close(dir_fd);
    return std::unexpected(failed(err));
  }
  // From here on staged owns both descriptors and the temporary file, so the early returns below
  // need no cleanup of their own.
  StagedFile staged(dir_fd, std::move(temp), fd);
  // fill has the descriptor on loan and must leave it open: it is still needed for the fsync, for
  // the fchmod in replace and for the close in finish.
  if (auto filled = fill(fd); !filled) return std::unexpected(WriteError{false, filled.error()});
  // The content has to be on disk before any rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return std::unexpected(failed(errno));
  return staged;
}

// The source is left with -1 and an empty name, so its destructor closes and deletes nothing that
// now belongs to the new object.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      temp_(std::exchange(other.temp_, std::string())),
      file_fd_(std::exchange(other.file_fd_, -1)) {}

StagedFile::~StagedFile() {
  if (file_fd_ >= 0) ::close(file_fd_);
  if (dir_fd_ < 0) return;
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  ::close(dir_fd_);
}

std::expected<void, WriteError> StagedFile::finish() {
  // The member becomes -1 before the result is known, so the destructor does not close the same
  // number again after an error, when it might already belong to another file.
  const int closed = ::close(std::exchange(file_fd_, -1));
  if (closed != 0) return std::unexpected(failed(errno));
  return {};
}

std::expected<void, WriteError> StagedFile::placed() {
  // Cleared before the fsync because the file already has its final name. An error from here
  // therefore means the new file is in place but its rename may not survive a crash.
  temp_.clear();
  // The rename itself reaches the disk: after a crash the name holds the new file, not the old one again.
  if (::fsync(dir_fd_) != 0) return std::unexpected(failed(errno));
  return {};
}

// Needs file_fd_ still open, so it cannot follow a place_new on the same object, which closes it.
std::expected<void, WriteError> StagedFile::replace(std::string_view name, AtLink at_link) {
  auto there = regular_or_nothing(dir_fd_, name, at_link);
  if (!there) return std::unexpected(there.error());
  // The file the user had keeps its permissions (a private file stays private).
  if (*there && ::fchmod(file_fd_, **there) != 0) return std::unexpected(failed(errno));
  // Closed only after the fchmod above, which works through the descriptor.
  if (auto finished = finish(); !finished) return finished;
  // A link or folder put in its place since the check is replaced or refused by the rename, never followed.
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, std::string(name).c_str()) != 0) {
    if (errno == EISDIR || errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) {
      return std::unexpected(refused(std::string(name) + " is not a regular file"));
    }
    return std::unexpected(failed(errno));
  }
  return placed();
}

// false means the name is taken; the temporary file is kept, so the caller can try again with
// another name. Only the first call finds the file open and closes it, hence the test of file_fd_.
std::expected<bool, WriteError> StagedFile::place_new(std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(refused("no file name to write"));
  const std::string text(name);
  if (file_fd_ >= 0) {
    if (auto finished = finish(); !finished) return std::unexpected(finished.error());
  }
  if (::renameat2(dir_fd_, temp_.c_str(), dir_fd_, text.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(failed(errno));
    // A file system without the no-replace rename: a hard link is created only where nothing is.
    if (::linkat(dir_fd_, temp_.c_str(), dir_fd_, text.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      return std::unexpected(failed(errno));
    }
    ::unlinkat(dir_fd_, temp_.c_str(), 0);
  }
  auto done = placed();
  if (!done) return std::unexpected(done.error());
  return true;
}

std::expected<void, WriteError> write_user_file(const fs::path& target, const Fill& fill, mode_t mode,
                                                AtLink at_link) {
  // Refused before anything is written: a planted link costs no temporary file.
  if (auto checked = check_writable_target(target, at_link); !checked) return checked;
  auto staged = StagedFile::write(folder_of(target), target.filename().native(), fill, mode);
  if (!staged) return std::unexpected(staged.error());
  // replace looks at the target again, since it may have changed while fill was running.
  return staged->replace(target.filename().native(), at_link);
}

std::expected<void, WriteError> write_user_file(const fs::path& target, std::string_view bytes, mode_t mode,
                                                AtLink at_link) {
  // bytes is only a view, which is enough because the fill has run by the time this function
  // returns.
  const Fill fill = [bytes](int fd) { return write_all(fd, bytes); };
  return write_user_file(target, fill, mode, at_link);
}

// The content is written once and only the name is retried. If "a.txt" is taken and next_name
// turns it into "a-1.txt", the same staged file is offered under that name, and the path returned
// carries the name that was free.
std::expected<fs::path, WriteError> write_new_user_file(const fs::path& target, const Fill& fill,
                                                        const std::function<std::string(std::string_view)>& next_name,
                                                        mode_t mode) {
  const std::string folder = folder_of(target);
  std::string name = target.filename().native();
  auto staged = StagedFile::write(folder, name, fill, mode);
  if (!staged) return std::unexpected(staged.error());
  for (;;) {
    auto placed = staged->place_new(name);
    if (!placed) return std::unexpected(placed.error());
    if (*placed) return target.parent_path() / name;
    std::string next = next_name(name);
    // A next_name with nothing more to offer returns its input, which ends the loop with the
    // EEXIST error instead of trying the same name forever.
    if (next == name) return std::unexpected(failed(EEXIST));
    name = std::move(next);
  }
}

}  // namespace brimlet::user_files
