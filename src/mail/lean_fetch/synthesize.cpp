// Rebuilding one MIME message from the lean fetch's pieces. Preambles and epilogues are not reproduced; content
// bytes stay in their transfer encoding.
#include "mail/lean_fetch/lean_fetch.h"

namespace brimlet::mail::lean_fetch {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool ends_with_crlf(const std::string& out) { return out.size() >= 2 && out.ends_with(kCrlf); }

const std::string* find(const PieceMap& map, const SectionPath& path) {
  auto it = map.find(path);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string_view trim_trailing_crlf(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  return bytes;
}

void push_mime_block(std::string& out, std::string_view mime_header, std::optional<std::string_view> extra_line) {
  out += trim_trailing_crlf(mime_header);
  if (extra_line) {
    out += kCrlf;
    out += *extra_line;
  }
  out += "\r\n\r\n";
}

bool render_node(const LeanNode& node, const PieceMap& mime_headers, const PieceMap& contents, std::string& out) {
  if (const auto* multi = std::get_if<LeanNode::Multipart>(&node.form)) {
    if (multi->path) {
      const std::string* mime = find(mime_headers, *multi->path);
      if (!mime) return false;
      push_mime_block(out, *mime, std::nullopt);
    }
    for (const LeanNode& child : multi->children) {
      out += "--";
      out += multi->boundary;
      out += kCrlf;
      if (!render_node(child, mime_headers, contents, out)) return false;
      if (!ends_with_crlf(out)) out += kCrlf;
    }
    out += "--";
    out += multi->boundary;
    out += "--\r\n";
    return true;
  }
  if (const auto* fetched = std::get_if<LeanNode::Fetched>(&node.form)) {
    const std::string* mime = find(mime_headers, fetched->path);
    const std::string* content = find(contents, fetched->path);
    if (!mime || !content) return false;
    push_mime_block(out, *mime, std::nullopt);
    out += *content;
    return true;
  }
  const auto& placeholder = std::get<LeanNode::Placeholder>(node.form);
  const std::string* mime = find(mime_headers, placeholder.path);
  if (!mime) return false;
  std::string line = std::string(kPlaceholderHeader) + ": " + std::to_string(placeholder.size);
  push_mime_block(out, *mime, line);
  return true;
}

std::optional<std::string> synthesize(std::string_view header, const LeanNode& root, const PieceMap& mime_headers,
                                      const PieceMap& contents) {
  std::string out;
  out += trim_trailing_crlf(header);
  out += "\r\n\r\n";
  if (!render_node(root, mime_headers, contents, out)) return std::nullopt;
  return out;
}

}  // namespace brimlet::mail::lean_fetch
