#pragma once
// Limits that a test or an administrator may move through the environment, read the same way everywhere.
#include <optional>

namespace brimlet::config {

// The whole number `name` holds; nullopt when it is unset, empty, not a whole number or below `lowest`, so that
// the caller keeps its default.
std::optional<long long> integer_from_environment(const char* name, long long lowest);

}  // namespace brimlet::config
