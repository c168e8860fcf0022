#pragma once
// A recorded-style transcript of a header sync, generated deterministically: the server's answers to
//   1 UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)
//   2 LIST "" "*"
//   3 UID SEARCH ...
// Tags are plain numbers, one command after the other.
#include <cstddef>
#include <string>

namespace brimlet::bench {

struct Transcript {
  std::string bytes;
  std::size_t responses = 0;  // untagged and tagged
  int commands = 0;
};

Transcript header_sync_transcript(int messages, int folders);

}  // namespace brimlet::bench
