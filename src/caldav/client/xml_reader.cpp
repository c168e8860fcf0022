/*
 * Wraps libxml2's streaming reader so that each call of next yields one event, and adds the UTF-8
 * and XML text helpers that go with it. The reader, its copy of the document and the first parse
 * error live in State, which libxml2's error callback also writes to. Events come in document
 * order until one eof or error; after that next gives only errors. refusal_of drives the same
 * reader to its end to test a document, and the helpers share utf8_sequence as their one test of
 * valid UTF-8.
 */
#include "caldav/client/xml_reader.h"

#include <libxml/xmlreader.h>

#include <optional>

namespace brimlet::caldav::client {
namespace {

std::string as_text(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : std::string(); }

// Length of the valid UTF-8 sequence at `i`, 0 when none; `code` receives its code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length, the first bits and the smallest code point that needs this
    // length. C3 A9 starts with 3, and the loop below makes it 3 * 64 + 0x29 = 0xE9.
    len = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid; the check also keeps the loop inside
  // the view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point are invalid although their bits
  // fit the pattern: C0 80 gives 0, below its minimum of 0x80, and ED A0 80 gives the surrogate
  // 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

bool xml_allowed(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x10000) return (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
  // No upper bound is needed, since utf8_sequence has already refused codes above 0x10FFFF.
  return true;
}

std::string xml_trim(std::string_view t) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = t.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(t.substr(first, t.find_last_not_of(kSpace) - first + 1));
}

}  // namespace

// The document is copied here so that parsing does not depend on the caller's view after the
// constructor. State sits on the heap at a fixed address, which the error handler keeps as its
// pointer.
struct XmlPullReader::State {
  std::string document;
  xmlTextReaderPtr reader = nullptr;
  bool trim_text = false;
  bool done = false;
  std::string error;

  static void on_error(void* self, xmlErrorPtr error) {
    auto* state = static_cast<State*>(self);
    // Only the first error is kept, since later ones are often just its consequences.
    if (state->error.empty() && error != nullptr && error->message != nullptr) {
      state->error = xml_trim(error->message);
      if (state->error.empty()) state->error = "malformed XML";
    }
  }

  // Sets done, so an error is final and the parser is not advanced again.
  XmlEvent fail(std::string text) {
    done = true;
    XmlEvent event;
    event.kind = XmlEvent::Kind::error;
    event.text = std::move(text);
    // libxml2 reports an unknown offset as a negative number, which becomes 0 here.
    event.position = reader ? static_cast<std::size_t>(std::max(0L, xmlTextReaderByteConsumed(reader))) : 0;
    return event;
  }
};

XmlPullReader::XmlPullReader(std::string_view document, bool trim_text) : state_(std::make_unique<State>()) {
  state_->document.assign(document);
  state_->trim_text = trim_text;
  // No network, no DTD loading, no entity substitution, no default attributes from a DTD.
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
  state_->reader = xmlReaderForMemory(state_->document.data(), static_cast<int>(state_->document.size()), nullptr,
                                      nullptr, options);
  if (state_->reader != nullptr) xmlTextReaderSetStructuredErrorHandler(state_->reader, &State::on_error, state_.get());
}

XmlPullReader::~XmlPullReader() {
  // The reader goes first, while the document and the error slot it points to still exist; state_
  // is destroyed after this body.
  if (state_->reader != nullptr) xmlFreeTextReader(state_->reader);
}

XmlEvent XmlPullReader::next() {
  auto& s = *state_;
  // A call after eof is an error too, so a loop has to stop at the first eof or error.
  if (s.done) return s.fail(s.error.empty() ? "read past the end" : s.error);
  if (s.reader == nullptr) return s.fail("the XML reader could not be set up");
  if (s.document.size() > static_cast<std::size_t>(INT32_MAX)) return s.fail("document too large");
  for (;;) {
    const int rc = xmlTextReaderRead(s.reader);
    if (rc == 0) {
      // The parser can reach the end after reporting an error it recovered from; such a document
      // still fails.
      if (!s.error.empty()) return s.fail(s.error);
      s.done = true;
      return XmlEvent{};
    }
    if (rc < 0) return s.fail(s.error.empty() ? "malformed XML" : s.error);
    const int type = xmlTextReaderNodeType(s.reader);
    switch (type) {
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return s.fail("document type declarations are refused");
      // Substitution is off, so a reference to a declared entity arrives as a node of its own.
      // Predefined ones such as "&amp;" are already decoded in the text and do not come here.
      case XML_READER_TYPE_ENTITY_REFERENCE:
      case XML_READER_TYPE_ENTITY:
        return s.fail("entity references are refused");
      case XML_READER_TYPE_ELEMENT: {
        XmlEvent event;
        // An empty element yields this one event and no end event, so a caller that tracks depth
        // must not count it as opened. It is asked for before the cursor moves to the attributes.
        event.kind = xmlTextReaderIsEmptyElement(s.reader) ? XmlEvent::Kind::empty : XmlEvent::Kind::start;
        event.name = as_text(xmlTextReaderConstName(s.reader));
        event.namespace_uri = as_text(xmlTextReaderConstNamespaceUri(s.reader));
        if (xmlTextReaderMoveToFirstAttribute(s.reader) == 1) {
          do {
            event.attributes.emplace_back(as_text(xmlTextReaderConstName(s.reader)),
                                          as_text(xmlTextReaderConstValue(s.reader)));
          } while (xmlTextReaderMoveToNextAttribute(s.reader) == 1);
          // Puts the cursor back on the element after the walk over its attributes.
          xmlTextReaderMoveToElement(s.reader);
        }
        return event;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        XmlEvent event;
        event.kind = XmlEvent::Kind::end;
        event.name = as_text(xmlTextReaderConstName(s.reader));
        event.namespace_uri = as_text(xmlTextReaderConstNamespaceUri(s.reader));
        return event;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        if (type != XML_READER_TYPE_TEXT && s.trim_text) continue;
        XmlEvent event;
        event.kind = XmlEvent::Kind::text;
        event.text = as_text(xmlTextReaderConstValue(s.reader));
        if (s.trim_text) {
          event.text = xml_trim(event.text);
          if (event.text.empty()) continue;
        }
        return event;
      }
      case XML_READER_TYPE_CDATA: {
        XmlEvent event;
        event.kind = XmlEvent::Kind::cdata;
        event.text = utf8_lossy(as_text(xmlTextReaderConstValue(s.reader)));
        // Unlike text, a CDATA section that trimming leaves empty is still returned.
        if (s.trim_text) event.text = xml_trim(event.text);
        return event;
      }
      default:
        continue;  // comments, processing instructions, the declaration
    }
  }
}

std::string_view local_name(std::string_view qualified) {
  char32_t code = 0;
  // The whole name is checked, so a bad byte in the prefix empties the result as well.
  for (std::size_t i = 0; i < qualified.size();) {
    const auto len = utf8_sequence(qualified, i, code);
    if (len == 0) return {};
    i += len;
  }
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::pair<std::string, std::size_t> sanitize_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto len = utf8_sequence(text, i, code);
    if (len == 0) {
      ++i;
      continue;
    }
    if (xml_allowed(code)) out.append(text.substr(i, len));
    i += len;
  }
  // Nothing is ever added to the output, so the difference in size is exactly the bytes dropped:
  // "a", 0x01, "b", 0xFF gives "ab" and 2.
  const std::size_t removed = text.size() - out.size();
  return {std::move(out), removed};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t code = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto len = utf8_sequence(bytes, i, code);
    if (len == 0) {
      // Each invalid byte gets its own U+FFFD: a lone E2 82 at the end becomes two of them.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::string> refusal_of(std::string_view document) {
  XmlPullReader reader(document, true);
  // Ends for every input, since next closes each document with eof or an error.
  for (;;) {
    auto event = reader.next();
    if (event.kind == XmlEvent::Kind::error) return std::move(event.text);
    if (event.kind == XmlEvent::Kind::eof) return std::nullopt;
  }
}

}  // namespace brimlet::caldav::client
