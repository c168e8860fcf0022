#pragma once
// The fuzz targets built into the replay program: each harness's entry point under its target's name.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brimlet::fuzz_replay {

struct Target {
  std::string_view name;
  int (*test_one_input)(const std::uint8_t* data, std::size_t size);
};

const std::vector<Target>& targets();

}  // namespace brimlet::fuzz_replay
