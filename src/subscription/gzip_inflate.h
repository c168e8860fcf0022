#pragma once
// The bounded gzip decoder itself, free of the guard's result types so that the fuzz build can take it alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet::subscription::gzip_guard {

struct InflateOutcome {
  enum class Kind { Done, TooLarge, Decode };
  Kind kind = Kind::Done;
  std::uint64_t produced = 0;  // TooLarge: the bound plus one
  std::string message;         // Decode: the decoder's message
};

// Every gzip member in turn into `out`, which never grows past `limit` + 1 bytes; at that byte: TooLarge.
InflateOutcome inflate_gzip_members(std::string_view compressed, std::size_t limit, std::string& out);

}  // namespace brimlet::subscription::gzip_guard
