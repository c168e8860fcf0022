#pragma once
// A pull reader over one XML document from a server, as the multistatus readers need it: start tags with their
// attributes, end tags, empty elements, entity-decoded text and CDATA, end of input, or an error with its byte
// position. It never fetches anything, loads no DTD and expands no entity declared by the document: a document
// that carries a document type declaration is refused as a whole.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::caldav::client {

struct XmlEvent {
  enum class Kind { start, end, empty, text, cdata, eof, error };
  Kind kind = Kind::eof;
  std::string name;          // qualified, as written ("d:href")
  std::string namespace_uri;  // resolved from the document's declarations; empty when none
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;           // text, CDATA, or the error's description
  std::size_t position = 0;   // bytes consumed, for errors
};

class XmlPullReader {
 public:
  // `trim_text`: text is trimmed of surrounding white space and skipped when that leaves nothing.
  XmlPullReader(std::string_view document, bool trim_text);
  ~XmlPullReader();
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  XmlEvent next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Why the reader refuses the document (a document type declaration, nesting too deep, text that is no XML), or
// none when it reads to its end.
std::optional<std::string> refusal_of(std::string_view document);

// The part of a qualified name after its last ":" (namespaces are not resolved); "" for a name that is not UTF-8.
std::string_view local_name(std::string_view qualified);

// The text without the characters XML 1.0 does not allow (tab, line feed and carriage return stay); invalid
// UTF-8 sequences go too. Returns the number of bytes removed beside the text.
std::pair<std::string, std::size_t> sanitize_xml_text(std::string_view text);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brimlet::caldav::client
