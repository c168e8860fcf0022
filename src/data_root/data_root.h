#pragma once
// The data folder of the active profile, set once at start after the database opened.
#include <filesystem>
#include <optional>

namespace brimlet::data_root {

// Sets the folder; a second call keeps the first value, logs a warning and answers false.
bool set(std::filesystem::path root);
std::optional<std::filesystem::path> get();

}  // namespace brimlet::data_root
