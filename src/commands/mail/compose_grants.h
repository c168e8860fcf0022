#pragma once
// Which local files the web UI may act on: the ones the user chose in a native panel or dropped onto a compose
// window (granted, for the life of the process; a save panel's answer for one save), and the ones inside the
// attachments folder. A page can name any
// path; only these ever reach an opener, a copy or an archive. A choice to read and a choice to write are kept
// apart: a file picked to be attached or imported was never offered to be replaced, so only a path a save panel
// answered may be written over.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::commands::mail {

// Records the path as passed and, when it resolves, its resolved form. Paths compare by components.
void grant_compose_paths(const std::filesystem::path& path);

// The path as passed is granted, or its resolved form is.
bool is_compose_path_granted(const std::filesystem::path& path);

// A path a save panel answered: the user chose to write there. Recorded as passed and, when it resolves, resolved.
void grant_save_path(const std::filesystem::path& path);

// Whether a save panel answered this path (as passed, or the resolved form of either). Read grants never count.
bool is_save_path_granted(const std::filesystem::path& path);

// Spends one answer of a save panel on a finished save: writing there again takes a new pick. A failed save keeps
// it, so the user can try again.
void consume_save_grant(const std::filesystem::path& path);

// Whether an already resolved path lies inside the resolved attachments folder of `data_root`; false without a
// data root or when that folder does not resolve.
bool is_under_attachments_root(const std::filesystem::path& resolved,
                               const std::optional<std::filesystem::path>& data_root);
// The same with the process's data root.
bool is_under_attachments_root(const std::filesystem::path& resolved);

// A file the page names for the program to read on its behalf (an import, a check of files before one): the path
// holds no NUL (a C path would end there and name another file), resolves to a regular file, and that file was
// granted, handed to the program from outside this run (an .eml opened with it), or lies in the attachments
// folder. The resolved path, or the reason it was refused (for logs; the page learns no more than "refused").
std::expected<std::filesystem::path, std::string> granted_source_file(std::string_view path);

// Files the program itself wrote for the user outside its own folders (a save into the download folder, a copy or
// an archive written where the user chose), by resolved path, for the life of the process: the only files an
// attachment's "saved to" record may name.
void note_saved_file(const std::filesystem::path& path);
bool is_saved_file(const std::filesystem::path& path);

// Forgets every grant and saved file; for tests that start from an empty set.
void reset_compose_grants_for_tests();

}  // namespace brimlet::commands::mail
