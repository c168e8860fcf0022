/*
 * Builds a message body bottom up and then writes it in one pass. Text leaves pick their encoding
 * from their bytes, and multipart takes finished children because its boundary has to be checked
 * against their content. render walks the tree depth first and empties it on the way, so a tree
 * can be rendered once, and render_size_hint is only meaningful before that. After a failed render
 * the output buffer keeps what was already appended.
 */
#include "mail/compose/parts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace brimlet::mail::compose {
namespace {

constexpr std::size_t kMaxSevenBitLine = 75;
constexpr std::size_t kBase64LineBytes = 57;  // 76 characters
constexpr std::size_t kQpLine = 76;
// A multiple of 57 is also a multiple of 3, so no piece but the last can end in padding or a short
// line.
constexpr std::size_t kFilePieceBytes = kBase64LineBytes * 4096;  // about 228 KiB, whole lines

bool printable(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::quoted_printable: return "quoted-printable";
    case Encoding::base64: return "base64";
    default: return "7bit";
  }
}

// Line ends of text become CRLF; bare CR and bare LF alike.
void append_crlf_text(std::string_view text, std::string& out) {
  // A CRLF pair is consumed as one line end, so "a\r\nb\rc" becomes "a\r\nb\r\nc" with no doubled
  // breaks.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
}

std::string crlf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  append_crlf_text(text, out);
  return out;
}

// Searches the content before its line ends are converted. That gives the same answer as searching
// the rendered text, since the boundary holds no line break.
bool contains_in_seven_bit(const Part& part, std::string_view needle) {
  if (part.children.empty()) return part.encoding == Encoding::seven_bit && part.content.find(needle) != std::string::npos;
  for (const auto& child : part.children)
    if (contains_in_seven_bit(child, needle)) return true;
  return false;
}

}  // namespace

// One pass gathers both decisions. `ascii` and `long_line` settle whether 7bit will do; `outside`
// matters only once it will not. Empty text comes out as 7bit.
Encoding choose_text_encoding(std::string_view text) {
  bool ascii = true;
  std::size_t outside = 0;
  std::size_t mark = 0;
  bool long_line = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // NUL is barred from 7bit along with the high bytes; other control characters are let through
    // but still count as `outside`.
    if (c >= 0x80 || c == 0) ascii = false;
    if (!printable(c)) ++outside;
    if (c == '\n') {
      if (i - mark > kMaxSevenBitLine) long_line = true;
      mark = i;
    }
  }
  // The last line may have no newline to trigger the check inside the loop.
  if (text.size() - mark > kMaxSevenBitLine) long_line = true;
  if (ascii && !long_line) return Encoding::seven_bit;
  // Quoted-printable spends three characters on an escaped byte where base64 spends four on three
  // bytes. Korean text, mostly three high bytes per syllable, goes to base64; English with a few
  // accents stays readable.
  return outside > text.size() / 3 ? Encoding::base64 : Encoding::quoted_printable;
}

Part text_part(std::string_view content_type, std::string text) {
  Part part;
  part.headers = "Content-Type: " + std::string(content_type) + "\r\n";
  part.encoding = choose_text_encoding(text);
  // Base64 carries the canonical form of the text, with CRLF line ends; the other two get theirs when written.
  part.content = part.encoding == Encoding::base64 ? crlf_text(text) : std::move(text);
  return part;
}

std::expected<Part, std::string> multipart(std::string_view subtype, std::vector<Part> children,
                                           std::string_view type_params) {
  Part part;
  part.children = std::move(children);
  // Draws again on a clash. The children are already in `part`, so the search covers the whole
  // subtree, nested multiparts included.
  while (true) {
    std::array<unsigned char, 16> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
      return std::unexpected(std::string("random source failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary = "=_";
    for (auto b : random) {
      boundary += kHex[b >> 4];
      boundary += kHex[b & 15];
    }
    // "=_" cannot occur in quoted-printable or base64 text; a 7bit leaf could hold anything, so it is checked.
    if (!contains_in_seven_bit(part, "--" + boundary)) {
      part.boundary = std::move(boundary);
      break;
    }
  }
  // The quotes are required: "=" may not appear in an unquoted MIME parameter value.
  part.headers = "Content-Type: multipart/" + std::string(subtype) + ";\r\n boundary=\"" + part.boundary + "\"" +
                 std::string(type_params) + "\r\n";
  return part;
}

void append_base64_lines(std::string_view bytes, std::string& out) {
  // Room for the 76 characters of a full line plus the NUL that EVP_EncodeBlock writes after them;
  // the count it returns leaves the NUL out.
  std::array<unsigned char, 80> line{};
  for (std::size_t at = 0; at < bytes.size(); at += kBase64LineBytes) {
    auto n = std::min(kBase64LineBytes, bytes.size() - at);
    int written = EVP_EncodeBlock(line.data(), reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                  static_cast<int>(n));
    // Breaks go between lines, never after the last: 58 bytes give 76 characters, CRLF, then 4
    // characters.
    if (at != 0) out += "\r\n";
    out.append(reinterpret_cast<const char*>(line.data()), static_cast<std::size_t>(written));
  }
}

void append_quoted_printable(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t column = 0;
  // Takes a literal or a whole "=XX" escape at a time, so a soft break cannot split an escape. At
  // column 73 an escape would reach 76 and leave no room for the "=", so it moves to the next
  // line.
  auto emit = [&](std::string_view piece) {
    // A soft break keeps each line within 76 characters, its "=" included.
    if (column + piece.size() > kQpLine - 1) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    // A blank at the end of a line is escaped as "=20" or "=09", because mail transport may strip
    // trailing whitespace.
    const bool line_end = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
    const bool literal = (c >= 0x21 && c <= 0x7E && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    if (literal) {
      char one = static_cast<char>(c);
      emit(std::string_view(&one, 1));
    } else {
      const char escaped[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(escaped, 3));
    }
  }
}

std::expected<void, std::string> render(Part& part, std::string& out) {
  out += part.headers;
  // The boundary, not the child list, marks a multipart.
  if (!part.boundary.empty()) {
    out += "\r\n";
    for (auto& child : part.children) {
      out += "--" + part.boundary + "\r\n";
      auto rendered = render(child, out);
      if (!rendered) return rendered;
      // This CRLF belongs to the delimiter that follows, not to the child, which is why a body
      // must not end with a break of its own.
      out += "\r\n";
    }
    out += "--" + part.boundary + "--";
    part.children.clear();
    return {};
  }
  out += "Content-Transfer-Encoding: ";
  out += encoding_name(part.encoding);
  out += "\r\n\r\n";
  // The body is written as base64 whatever `encoding` says, while the header above names
  // `encoding`; a part with a file must therefore be set to base64.
  if (part.file) {
    // Whole lines per piece, so the pieces' lines join exactly as one encoding of the whole file would.
    bool first = true;
    auto append = [&](std::string_view piece) {
      // append_base64_lines puts no break before its first line, so the join between two pieces is
      // added here.
      if (!first) out += "\r\n";
      append_base64_lines(piece, out);
      first = false;
    };
    const FileContent& file = *part.file;
    auto read = file.files->read_pieces(file.path, file.size, kFilePieceBytes, append);
    if (!read) return std::unexpected(file.failure + read.error());
    return {};
  }
  switch (part.encoding) {
    case Encoding::base64: append_base64_lines(part.content, out); break;
    case Encoding::quoted_printable: append_quoted_printable(part.content, out); break;
    default: append_crlf_text(part.content, out); break;
  }
  // Swapping with a temporary gives the memory back at once; clear() may keep the capacity.
  std::string().swap(part.content);
  return {};
}

// The fixed 64 bytes cover a leaf's encoding line and blank line, or a multipart's closing
// delimiter.
std::size_t render_size_hint(const Part& part) {
  std::size_t size = part.headers.size() + 64;
  if (!part.boundary.empty()) {
    for (const auto& child : part.children) size += render_size_hint(child) + part.boundary.size() + 8;
    return size;
  }
  // Rounds up to whole lines of 76 characters plus CRLF: 58 bytes count as two lines, 156 bytes.
  if (part.file) return size + (part.file->size + kBase64LineBytes - 1) / kBase64LineBytes * 78;
  switch (part.encoding) {
    case Encoding::base64: return size + (part.content.size() + kBase64LineBytes - 1) / kBase64LineBytes * 78;
    // A guess between plain text and the threefold growth of fully escaped text; the buffer can
    // still grow if it falls short.
    case Encoding::quoted_printable: return size + part.content.size() * 3 / 2;
    default: return size + part.content.size() + part.content.size() / 32;
  }
}

}  // namespace brimlet::mail::compose
