#pragma once
// A picture the user chose on disk for a contact photo: only a regular file an open panel granted, labelled by
// its extension, at most 20 MiB (checked before reading).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

inline constexpr std::uint64_t kMaxImageFileBytes = 20'971'520;

struct ImageFileData {
  std::string base64, mime;
};

// The lower-cased extension of the file name: after its last dot, none for a leading dot alone.
std::string image_extension(std::string_view path);
std::optional<std::string> image_mime_for(std::string_view extension);

asio::awaitable<std::expected<ImageFileData, error::IpcError>> read_image_file(std::string path);

}  // namespace brimlet::commands::contacts
