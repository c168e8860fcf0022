#pragma once
// The HTML5 tree builder spends time in proportion to the depth of the open elements and to the attributes of a
// tag for every token, so hostile markup (thousands of unclosed elements, one tag with thousands of attributes)
// makes its work grow with the square of the input. A light scan first bounds both: a start tag that would open
// past the depth bound is written as text, and attributes past the bound are left out of their tag, and so are
// event handlers, which the filter drops anyway. The scan's
// idea of depth never falls below the tree builder's (it closes an element only on its own end tag at the top,
// or where the parser plainly does too), so the bound holds for the parser. Safety does not rest on this scan:
// its output is parsed and filtered like any input.
#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::mail::signature::sanitize {

inline constexpr std::size_t kMaxOpenElements = 256;
inline constexpr std::size_t kMaxAttributesPerTag = 64;

std::string bounded_markup(std::string_view html);

}  // namespace brimlet::mail::signature::sanitize
