#pragma once
// The one way the program writes a file for the user (a save where the user picked, a copy into the download
// folder, an export, a report). The bytes go to a new file beside the target (created new, no link followed,
// synced), which is then renamed over the target: a crash leaves the old file or the new one, never half of
// either. A target that is a link, a folder or anything but a regular file is refused, so nothing outside the
// chosen place is ever written, whatever was planted there after the choice.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

namespace brimlet::user_files {

struct WriteError {
  // The target is a link, a folder or another non-regular file: nothing was written and nothing replaced.
  bool refused = false;
  std::string text;
};

// What a link at the target means. At a path the user picked it is refused: the pick was of that place, not of
// where a link planted since leads. At a name the program gives in its own private folder the new file replaces
// the link (never written through); a folder or pipe there is refused either way.
enum class AtLink { refuse, replace };

// Fills the new file through its descriptor (positioned at 0, empty); the failure's text.
using Fill = std::function<std::expected<void, std::string>(int fd)>;

// Writes all of `bytes` to the descriptor; the OS text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Copies the whole regular file at `source` (a pipe or device is refused, never waited on) to the descriptor;
// the number of bytes copied.
std::expected<std::uint64_t, std::string> copy_regular_file(int fd, const std::filesystem::path& source);

// A fill that copies the regular file at `source` and counts the bytes into `copied`.
Fill copy_of(const std::filesystem::path& source, std::uint64_t& copied);

// A complete, synced file under a temporary name in the target's folder, until it is placed under its name.
// Dropped unplaced, the temporary file is removed.
class StagedFile {
 public:
  // `mode` before the umask; a file it replaces passes on its own permission bits instead.
  static std::expected<StagedFile, WriteError> write(const std::filesystem::path& folder, std::string_view name,
                                                     const Fill& fill, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile();

  // Over the regular file of that name, or where nothing is; refused over anything else.
  std::expected<void, WriteError> replace(std::string_view name, AtLink at_link = AtLink::refuse);
  // Only where nothing is: false (and still staged) when the name is taken.
  std::expected<bool, WriteError> place_new(std::string_view name);

 private:
  StagedFile(int dir_fd, std::string temp_name, int file_fd)
      : dir_fd_(dir_fd), temp_(std::move(temp_name)), file_fd_(file_fd) {}
  std::expected<void, WriteError> finish();
  std::expected<void, WriteError> placed();
  int dir_fd_ = -1;
  std::string temp_;  // empty once placed
  int file_fd_ = -1;
};

// The whole file at `target`, replacing a regular file there.
std::expected<void, WriteError> write_user_file(const std::filesystem::path& target, const Fill& fill,
                                                mode_t mode = 0666, AtLink at_link = AtLink::refuse);
std::expected<void, WriteError> write_user_file(const std::filesystem::path& target, std::string_view bytes,
                                                mode_t mode = 0666, AtLink at_link = AtLink::refuse);

// The whole file at `target` or, while that name is taken, at the next name `next_name` gives (the same name
// back ends the search); never replaces anything. The path written.
std::expected<std::filesystem::path, WriteError> write_new_user_file(
    const std::filesystem::path& target, const Fill& fill,
    const std::function<std::string(std::string_view)>& next_name, mode_t mode = 0666);

}  // namespace brimlet::user_files
