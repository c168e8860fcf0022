// Fuzzes the iCalendar reader with the text servers, feeds and invitation mails hand it. What reads must survive
// being written and read again: the second reading equals the first written one, and the written text is made of
// content lines of at most 75 octets, none holding a CR or LF of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caldav/ical/reader.h"
#include "caldav/ical/writer.h"

using namespace brimlet::caldav::ical;

namespace {

void check_lines(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) std::abort();  // every line ends in CRLF
    const std::string_view line(text.data() + at, end - at);
    if (line.size() > 75 || line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
      std::abort();
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto first = read_calendar(text, error);
  if (!first) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // The first writing may add DTSTAMP and UID; from then on reading and writing change nothing.
  const std::string written = render_calendar(*first);
  check_lines(written);
  auto second = read_calendar(written, error);
  if (!second) std::abort();
  const std::string rewritten = render_calendar(*second);
  check_lines(rewritten);
  auto third = read_calendar(rewritten, error);
  if (!third || !(*third == *second)) std::abort();
  return 0;
}
