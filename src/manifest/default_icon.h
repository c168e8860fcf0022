#pragma once
// The icon of every window that sets none of its own: 32 x 32 pixels, RGBA, rows from the top (4096 bytes),
// decoded from the program's own PNG when the executable is built.
#include <span>

namespace brimlet::manifest {

inline constexpr std::size_t kDefaultIconSide = 32;
std::span<const unsigned char> default_window_icon();

}  // namespace brimlet::manifest
