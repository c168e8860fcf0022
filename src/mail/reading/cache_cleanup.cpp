/*
 * Empties one message's attachment cache folder while keeping "original.eml" and whatever database
 * rows still refer to. clear_attachment_cache opens the folder step by step, asks storage for the
 * referenced paths, turns them into device and inode pairs, and then removes the entries that
 * match none of them. Deletion works relative to open descriptors, and path strings serve only for
 * messages. If the references cannot be established, nothing is deleted; a failure on a single
 * entry is logged and the rest go on.
 */
#include "mail/reading/cache_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mail/storage/redownload.h"

namespace brimlet::mail::reading {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using Identity = std::pair<dev_t, ino_t>;

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor, with -1 for none. Moving leaves -1 behind, so each descriptor is closed
// once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// O_NOFOLLOW covers only the last part of a path, so name has to be a single component for the
// no-link rule to hold.
Fd open_dir_at(int parent, const char* name) {
  return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, "." and ".." left out; the errno of a failed read otherwise.
std::expected<std::vector<std::string>, int> list_names(int dir_fd) {
  // closedir also closes the descriptor it was given, so a duplicate is handed over and dir_fd
  // stays open for the caller. Duplicates share one read position, hence the rewind.
  int copy = ::dup(dir_fd);
  if (copy < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  ::rewinddir(dir);
  // Names are collected in full before the callers delete anything, so no folder is changed while
  // it is being read.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(err);
      return names;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// Removes a folder and everything below it without following a link at any level; the first failure's text.
std::optional<std::string> remove_tree_at(int parent, const std::string& name) {
  std::optional<std::string> first;
  {
    Fd dir = open_dir_at(parent, name.c_str());
    if (!dir) return errno_text(errno);
    auto names = list_names(dir.get());
    if (!names) return errno_text(names.error());
    for (const auto& child : *names) {
      struct stat st {};
      std::optional<std::string> failed;
      // A link is not a directory under this flag, so it is unlinked itself and its target stays.
      // A failed child does not stop its siblings.
      if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        failed = remove_tree_at(dir.get(), child);
      } else if (::unlinkat(dir.get(), child.c_str(), 0) != 0) {
        failed = errno_text(errno);
      }
      if (failed && !first) first = failed;
    }
  }
  // Runs after the block has closed the folder. If a child could not be removed this fails as
  // well, but first keeps the earlier cause.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && !first) first = errno_text(errno);
  return first;
}

// Each referenced path and every folder above it; a part that does not exist ends that walk.
std::expected<std::set<Identity>, std::string> protected_identities(const std::vector<std::string>& paths) {
  std::set<Identity> out;
  for (const auto& text : paths) {
    std::filesystem::path p(text);
    while (true) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) break;
        return std::unexpected(p.string() + ": " + errno_text(errno));
      }
      // For a file a.png in m1/sub the set receives the file, sub, m1 and the folders above.
      // Comparing device and inode makes different spellings of a path, and hard links, match too.
      // The walk ends at the root, whose parent is itself, or when a relative path runs out.
      out.emplace(st.st_dev, st.st_ino);
      auto parent = p.parent_path();
      if (parent.empty() || parent == p) break;
      p = std::move(parent);
    }
  }
  return out;
}

}  // namespace

asio::awaitable<void> clear_attachment_cache(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                             std::string message_id) {
  if (!inline_images::is_plain_folder_name(message_id)) {
    logging::warn(kTarget, "[redownload] 캐시 디렉터리 열기 실패 msg={}: not a plain folder name", message_id);
    co_return;
  }
  // Each step from the data root is opened without following a link, so the folder listed is the message's own.
  Fd root(::open(data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd attachments = root ? open_dir_at(root.get(), "attachments") : Fd();
  Fd cache = attachments ? open_dir_at(attachments.get(), message_id.c_str()) : Fd();
  // A step after a failed one makes no system call, so errno still belongs to the first failure.
  // ENOENT just means there is no cache to clear.
  if (!cache) {
    if (errno != ENOENT)
      logging::warn(kTarget, "[redownload] 캐시 디렉터리 열기 실패 msg={}: {}", message_id, errno_text(errno));
    co_return;
  }
  const auto cache_path = data_root / "attachments" / message_id;

  auto referenced = co_await storage::redownload::paths_into_cache_of(pool, message_id);
  if (!referenced) {
    logging::warn(kTarget, "[redownload] 캐시 참조 조회 실패 — 정리 보류 msg={}: {}", message_id, referenced.error());
    co_return;
  }
  auto kept = protected_identities(*referenced);
  if (!kept) {
    logging::warn(kTarget, "[redownload] 참조 경로 확인 실패 — 정리 보류 msg={}: {}", message_id, kept.error());
    co_return;
  }

  auto names = list_names(cache.get());
  if (!names) {
    logging::warn(kTarget, "[redownload] 캐시 디렉터리 순회 실패 msg={}: {}", message_id, errno_text(names.error()));
    co_return;
  }
  for (const auto& name : *names) {
    if (name == "original.eml") continue;
    const auto shown = (cache_path / name).string();
    struct stat st {};
    if (::fstatat(cache.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      logging::warn(kTarget, "[redownload] 캐시 항목 확인 실패(보존) path={}: {}", shown, errno_text(errno));
      continue;
    }
    // One test per top-level entry is enough because the set includes parent folders. If sub/a.png
    // is referenced, all of sub stays, an unreferenced sub/b.png included.
    if (kept->contains({st.st_dev, st.st_ino})) {
      logging::info(kTarget, "[redownload] 다른 행이 참조하는 캐시 보존 path={}", shown);
      continue;
    }
    std::optional<std::string> failed;
    if (S_ISDIR(st.st_mode)) failed = remove_tree_at(cache.get(), name);
    else if (::unlinkat(cache.get(), name.c_str(), 0) != 0) failed = errno_text(errno);
    if (failed) logging::warn(kTarget, "[redownload] 캐시 파일 삭제 실패(고아로 남음) path={}: {}", shown, *failed);
  }
}

}  // namespace brimlet::mail::reading
