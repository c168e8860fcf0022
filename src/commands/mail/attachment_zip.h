#pragma once
// One ZIP archive of several attachment files (Deflate level 6, UTF-8 names, no ZIP64). The archive is written to
// a temporary file beside the target and renamed over it only when complete, so a failed save never leaves a
// half-written archive under the chosen name.
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "user_files/user_file.h"

namespace brimlet::commands::mail {

struct AttachmentSaveResult {
  std::string file_name;
  std::optional<std::string> zip_entry_name;
};

// Streams each member in 64 KiB chunks. A member that cannot be opened, is not a regular file under 4 GiB, or
// fails mid-read is left out (its entry name null) and never takes a name; entry names are made unique ignoring
// case with the duplicate counter. The archive is written as the one writer of the user's files writes: a link or
// folder at the path is refused. The error when the archive itself cannot be made.
std::expected<std::vector<AttachmentSaveResult>, user_files::WriteError> write_attachments_zip(
    const std::filesystem::path& archive,
    const std::vector<std::pair<std::filesystem::path, std::string>>& items, std::time_t modified);

}  // namespace brimlet::commands::mail
