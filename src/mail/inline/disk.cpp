/*
 * Puts inline images on disk so that a name appears in the folder only after its bytes are
 * flushed. ensure_inline_dir builds the folder chain, then a write goes to a ".partial" file,
 * through fsync, and on to a rename that refuses to replace. The rename itself lasts only once
 * sync_folder has flushed the folder: write_new_file does that per file, while a batch calls
 * write_new_file_unsynced_folder repeatedly and sync_folder once. Errors travel as text in
 * std::expected, so errno is read before another system call can change it.
 */
#include "mail/inline/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mail/inline/file_names.h"

namespace brimlet::mail::inline_images {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Creates one folder 0700; an existing folder is fine.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  // EEXIST is also reported when something other than a folder has the name, so the stat below
  // decides and gives ENOTDIR for it.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    return {};
  }
  return std::unexpected(errno_text(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The destructor has nowhere to report a failed close, so a writer that must know calls this.
  // Setting fd_ to -1 keeps the destructor from closing the same number twice.
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty; an interrupted call is repeated with the same bytes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Renames without replacing an existing file; file systems without RENAME_NOREPLACE get link and unlink.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean the flag or the call is not supported here. Any other code, such as
  // EEXIST for a taken name, is a real result and goes back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST when the target exists, so this path does not replace a file either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::filesystem::path attachments_root(const std::filesystem::path& data_root) { return data_root / "attachments"; }

std::expected<std::filesystem::path, std::string> ensure_inline_dir(const std::filesystem::path& data_root,
                                                                    std::string_view message_id) {
  if (!is_plain_folder_name(message_id)) return std::unexpected("invalid message id for an attachment folder");
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::path dir = attachments_root(data_root);
  // Each pass makes the folder reached so far and then appends the next step: "attachments" is
  // made first, then the message folder. "inline" is only appended by the last pass, so the call
  // after the loop makes it.
  for (const std::filesystem::path& step : {std::filesystem::path(message_id), std::filesystem::path("inline")}) {
    if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
    dir /= step;
  }
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> write_new_file_unsynced_folder(const std::filesystem::path& dir,
                                                                                 const std::string& name,
                                                                                 std::string_view bytes) {
  const std::filesystem::path target = dir / name;
  const std::filesystem::path temp = dir / (name + ".partial");
  // O_EXCL makes an already present temporary an error, so two writers cannot share one.
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  if (auto written = write_all(file.get(), bytes); !written) return std::unexpected(written.error());
  // The flush must come before the rename, or a crash could leave the final name on incomplete
  // bytes. If fsync fails, close_now is skipped and the destructor closes the file.
  if (::fsync(file.get()) != 0 || file.close_now() != 0) return std::unexpected(errno_text(errno));
  if (int err = rename_no_replace(temp, target); err != 0) return std::unexpected(errno_text(err));
  return target;
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir,
                                                                 const std::string& name, std::string_view bytes) {
  auto target = write_new_file_unsynced_folder(dir, name, bytes);
  if (!target) return target;
  if (auto synced = sync_folder(dir); !synced) return std::unexpected(synced.error());
  return target;
}

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of hyphenated text and the closing NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::string new_simple_uuid() {
  std::string id = new_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace brimlet::mail::inline_images
