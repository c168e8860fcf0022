#pragma once
// libetpan's IMAP response parser over the same bytes, read through an in-memory stream the way a libetpan
// session reads from its socket (mailimap_read_line, then mailimap_parse_response per command).
#include <cstddef>
#include <string_view>

namespace brimlet::bench {

struct PeerRun {
  bool ok = false;
  std::size_t responses = 0;  // untagged and tagged, as libetpan reports them
};

PeerRun libetpan_parse(std::string_view transcript, int commands);

}  // namespace brimlet::bench
