#pragma once
// Copies of a stored message's attachment files for a compose window, so that editing or removing an attachment
// in the new message never touches the files the stored message still points at. Synchronous: callers run it on
// the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::mail::inline_images {

// One fresh folder root / "compose-<uuid>" per call, each copy in its own subfolder named after the source's
// position. For each source, in order: the source itself when it lies outside the root (the user's own file),
// the copy's path, or nothing when the source is missing, resolves outside the root, or cannot be copied.
std::vector<std::optional<std::filesystem::path>> stage_compose_attachments_in(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& sources);

}  // namespace brimlet::mail::inline_images
