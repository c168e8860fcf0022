#pragma once
// Semantic versions as the package and the update feed write them: parse and order (build metadata is ignored in
// the order; a pre-release sorts before its release, its identifiers compared as numbers or as text).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::manifest {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;
};

// Nothing when the text is not a semantic version (a leading "v" is not one either).
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace brimlet::manifest
