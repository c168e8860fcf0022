// Fuzzes the XML pull reader with what a CalDAV or CardDAV server may answer. Whatever the bytes, the reader ends
// (in an end of input or one error), every end tag closes the element opened last, nothing follows an error, and
// the text helpers' results are fixed points: sanitized text has nothing left to remove and repaired UTF-8 stays
// as it is. A document that declares a document type is refused, whatever it declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/xml_reader.h"

using namespace brimlet::caldav::client;

namespace {

// Whether a document type declaration comes before the root element (after the XML declaration, comments and
// processing instructions). Such a document must never read to its end.
bool declares_document_type(std::string_view text) {
  for (;;) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
      text.remove_prefix(1);
    std::string_view close;
    if (text.starts_with("<?")) {
      close = "?>";
    } else if (text.starts_with("<!--")) {
      close = "-->";
    } else {
      return text.starts_with("<!DOCTYPE");
    }
    const std::size_t end = text.find(close, 2);
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + close.size());
  }
}

void read_whole(std::string_view document, bool trim_text) {
  XmlPullReader reader(document, trim_text);
  std::vector<std::string> open;
  // Every event but the last consumes at least a byte of the document.
  const std::size_t most = document.size() + 2;
  for (std::size_t n = 0;; ++n) {
    if (n > most) std::abort();
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEvent::Kind::start:
        if (event.name.empty()) std::abort();
        open.push_back(event.name);
        break;
      case XmlEvent::Kind::end:
        if (open.empty() || open.back() != event.name) std::abort();
        open.pop_back();
        break;
      case XmlEvent::Kind::empty:
        if (event.name.empty()) std::abort();
        break;
      case XmlEvent::Kind::text:
        if (trim_text && event.text.empty()) std::abort();
        break;
      case XmlEvent::Kind::cdata:
        if (utf8_lossy(event.text) != event.text) std::abort();
        break;
      case XmlEvent::Kind::eof:
        // A document read to its end closed everything it opened.
        if (!open.empty() || declares_document_type(document)) std::abort();
        return;
      case XmlEvent::Kind::error:
        if (event.text.empty()) std::abort();
        // An error is final.
        if (reader.next().kind != XmlEvent::Kind::error) std::abort();
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_whole(input, true);
  read_whole(input, false);

  const auto [clean, removed] = sanitize_xml_text(input);
  if (clean.size() + removed != input.size()) std::abort();
  if (sanitize_xml_text(clean).second != 0) std::abort();
  const std::string repaired = utf8_lossy(input);
  if (utf8_lossy(repaired) != repaired) std::abort();
  return 0;
}
