#pragma once
// MIME parts of an outgoing message as a small tree, rendered once into the output buffer. Leaves keep their
// content unencoded until rendering, so nothing is ever encoded twice; an attached file is read only while it is
// rendered, piece by piece, so its bytes never exist whole beside their encoding.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/files.h"

namespace brimlet::mail::compose {

enum class Encoding { seven_bit, quoted_printable, base64 };

// A base64 leaf's content still in its file, measured at `size` bytes; `failure` leads the error when the file can
// no longer be read as measured.
struct FileContent {
  const FileSource* files = nullptr;
  std::string path;
  std::uint64_t size = 0;
  std::string failure;
};

struct Part {
  std::string headers;  // header lines without Content-Transfer-Encoding, each ending CRLF
  Encoding encoding = Encoding::seven_bit;
  std::string content;  // a leaf's content, unencoded
  std::optional<FileContent> file;  // instead of `content`
  std::string boundary;  // set for a multipart
  std::vector<Part> children;
};

// 7bit for short-lined ASCII; base64 when more than a third of the bytes are not printable ASCII (tab counts as
// printable, line ends do not); quoted-printable otherwise.
Encoding choose_text_encoding(std::string_view text);

// A text leaf: "Content-Type: <type>" with the chosen encoding.
Part text_part(std::string_view content_type, std::string text);

// A multipart with a fresh boundary from the cryptographic source that occurs in none of its 7bit leaves;
// `type_params` follows the boundary parameter (e.g. "; type=\"text/html\""). Fails only when the random source
// does.
std::expected<Part, std::string> multipart(std::string_view subtype, std::vector<Part> children,
                                           std::string_view type_params = {});

// Appends the part's Content-Transfer-Encoding (leaves), a blank line and its body; the leaves' content is
// released as it is written. The body does not end with a line break of its own. Fails only when a file leaf can
// no longer be read as measured.
std::expected<void, std::string> render(Part& part, std::string& out);
// About how many bytes render will append, to size the buffer once.
std::size_t render_size_hint(const Part& part);

// Lines of at most 76 base64 characters joined by CRLF, appended to `out`.
void append_base64_lines(std::string_view bytes, std::string& out);
void append_quoted_printable(std::string_view text, std::string& out);

}  // namespace brimlet::mail::compose
