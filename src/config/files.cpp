/*
 * Replaces a file in one step: the bytes go to a temporary neighbour, are synced and renamed over
 * the target, and then the folder entry is synced. A crash before the rename leaves the old target
 * whole. Errors carry the stage, so a caller can tell whether the target had already changed. An
 * optional process-wide hook is called between the steps.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace brimlet::config {
namespace {

// Atomic because the hook may be set while another thread is writing; null means no hook.
std::atomic<WriteStepHook> g_hook{nullptr};

void step_reached(const std::filesystem::path& target, WriteStep step) {
  if (auto hook = g_hook.load()) hook(target, step);
}

WriteFailure before(std::string message) { return WriteFailure{SaveStage::before_rename, std::move(message)}; }

}  // namespace

std::string errno_text(int err) { return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"; }

void set_write_step_hook(WriteStepHook hook) noexcept { g_hook.store(hook); }

std::expected<void, int> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0) {
      int err = errno;
      // EEXIST is the normal case for parents already there. stat follows links, so a link to a
      // folder passes, while a plain file gives ENOTDIR. An existing folder keeps its mode.
      if (err == EEXIST) {
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(ENOTDIR);
      }
      return std::unexpected(err);
    }
  }
  return {};
}

std::expected<void, std::string> sync_parent_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("error.config.save_failed: directory sync: " + errno_text(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected("error.config.save_failed: directory sync: " + errno_text(err));
  return {};
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  auto ext = target.extension().string();
  auto path = target;
  // app_config.json becomes app_config.json.tmp; a name without an extension, such as salt,
  // becomes salt.config.tmp. Both stay in the target's folder, as rename cannot cross file
  // systems.
  if (ext.size() > 1) return path.replace_extension(ext.substr(1) + ".tmp");
  return path.replace_extension("config.tmp");
}

std::expected<void, WriteFailure> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto parent = target.parent_path();
  if (parent.empty()) return std::unexpected(before("error.config.save_failed: parent directory missing"));
  if (auto made = create_private_dirs(parent); !made) {
    return std::unexpected(before("error.config.save_failed: " + errno_text(made.error())));
  }
  const auto temp = temp_path_for(target);
  // A temporary file left by an interrupted run would make the O_EXCL open below fail; ENOENT
  // means there was none.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(before("error.config.save_failed: stale temp cleanup: " + errno_text(errno)));
  }
  // The copies hold the key-derivation salt: private to the user.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(before("error.config.save_failed: temp create: " + errno_text(errno)));
  auto fail = [&](std::string message) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(before(std::move(message)));
  };
  step_reached(target, WriteStep::temp_created);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("error.config.save_failed: temp write: " + errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  step_reached(target, WriteStep::temp_written);
  if (::fsync(fd) != 0) return fail("error.config.save_failed: temp sync: " + errno_text(errno));
  ::close(fd);
  // Keeps fail from closing the descriptor twice if the rename fails; the number might by then
  // belong to another file.
  fd = -1;
  step_reached(target, WriteStep::temp_synced);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("error.config.save_failed: atomic replace: " + errno_text(errno));
  }
  step_reached(target, WriteStep::renamed);
  // The temporary name is gone and the target is already new, so there is nothing to undo here.
  if (auto synced = sync_parent_directory(parent); !synced) {
    return std::unexpected(WriteFailure{SaveStage::after_rename_sync, synced.error()});
  }
  step_reached(target, WriteStep::dir_synced);
  return {};
}

}  // namespace brimlet::config
