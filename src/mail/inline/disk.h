#pragma once
// File-system steps of the inline layout, synchronous (callers run them on the blocking pool). Decrypted mail
// contents live beside an encrypted database, so folders are made 0700 and files 0600.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimlet::mail::inline_images {

// data root / "attachments"
std::filesystem::path attachments_root(const std::filesystem::path& data_root);

// data root / "attachments" / <message id> / "inline", created with every missing folder (0700). A message id that
// is not a plain folder name is refused before any path is built from it.
std::expected<std::filesystem::path, std::string> ensure_inline_dir(const std::filesystem::path& data_root,
                                                                    std::string_view message_id);

// Writes `bytes` to `dir/name` and makes them durable before the name appears: a temporary file (create-new,
// 0600) is written, flushed to disk, renamed to its final name without replacing anything, and the folder is
// flushed after the rename. A crash thus never leaves a truncated file under the final name; a leftover
// temporary keeps the inline-file shape, so the folder clean-up removes it.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir,
                                                                 const std::string& name, std::string_view bytes);
// The same without the folder's flush, for several files in one folder: the caller flushes the folder once
// (sync_folder) after the last rename and before it lets anything refer to the files.
std::expected<std::filesystem::path, std::string> write_new_file_unsynced_folder(const std::filesystem::path& dir,
                                                                                 const std::string& name,
                                                                                 std::string_view bytes);
std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);

// A fresh UUID v4: hyphenated lower case, or the 32 digits alone.
std::string new_uuid();
std::string new_simple_uuid();

}  // namespace brimlet::mail::inline_images
