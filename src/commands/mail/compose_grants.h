#pragma once
// Which local files the web UI may act on: the ones the user chose in a native panel or dropped onto a compose
// window (granted, for the life of the process), and the ones inside the attachments folder. A page can name any
// path; only these ever reach an opener, a copy or an archive.
#include <filesystem>
#include <optional>
#include <string>

namespace brimlet::commands::mail {

// Records the path as passed and, when it resolves, its resolved form. Paths compare by components.
void grant_compose_paths(const std::filesystem::path& path);

// The path as passed is granted, or its resolved form is.
bool is_compose_path_granted(const std::filesystem::path& path);

// Whether an already resolved path lies inside the resolved attachments folder of `data_root`; false without a
// data root or when that folder does not resolve.
bool is_under_attachments_root(const std::filesystem::path& resolved,
                               const std::optional<std::filesystem::path>& data_root);
// The same with the process's data root.
bool is_under_attachments_root(const std::filesystem::path& resolved);

// Forgets every grant; for tests that start from an empty set.
void reset_compose_grants_for_tests();

}  // namespace brimlet::commands::mail
