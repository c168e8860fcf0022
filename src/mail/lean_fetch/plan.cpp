// The lean plan: walk the BODYSTRUCTURE once, keep every text and every part that reading may need, leave out
// large base64 attachments without a Content-ID.
#include <algorithm>
#include <cctype>

#include "imap_parser/types.h"
#include "ascii/ascii.h"
#include "mail/lean_fetch/lean_fetch.h"

namespace brimlet::mail::lean_fetch {
namespace {

using imap_parser::BodyStructure;

// The boundary characters of RFC 2046 (bchars); the boundary is later written verbatim into the synthesised
// message, so anything else could break its framing.
bool valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundaryLength || b.back() == ' ') return false;
  constexpr std::string_view extra = " '()+_,-./:=?";
  return std::all_of(b.begin(), b.end(), [&](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || extra.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> boundary_of(const BodyStructure& node) {
  if (!node.common.params) return std::nullopt;
  for (const auto& [name, value] : *node.common.params) {
    if (!ascii::ieq(name, "boundary")) continue;
    if (!valid_boundary(value)) return std::nullopt;  // a later parameter of the same name is not tried
    return std::string(value);
  }
  return std::nullopt;
}

SectionPath extended(const SectionPath& path, std::uint32_t index) {
  SectionPath out = path;
  out.push_back(index);
  return out;
}

}  // namespace

std::uint64_t base64_decoded_estimate(std::uint64_t octets) { return octets * 19 / 26; }

std::string path_text(const SectionPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(path[i]);
  }
  return out;
}

std::optional<LeanNode> walk(const BodyStructure& node, const SectionPath& path, bool is_root,
                             std::vector<SectionPath>& body_paths, std::vector<SectionPath>& mime_paths,
                             std::uint64_t& skipped_octets, std::uint64_t& placeholder_count) {
  switch (node.kind) {
    case BodyStructure::Kind::multipart: {
      auto boundary = boundary_of(node);
      if (!boundary) return std::nullopt;
      LeanNode::Multipart multi{std::move(*boundary), {}, std::nullopt};
      if (!is_root) {
        mime_paths.push_back(path);
        multi.path = path;
      }
      for (std::size_t i = 0; i < node.parts.size(); ++i) {
        auto child = walk(node.parts[i], extended(path, static_cast<std::uint32_t>(i + 1)), false, body_paths,
                          mime_paths, skipped_octets, placeholder_count);
        if (!child) return std::nullopt;
        multi.children.push_back(std::move(*child));
      }
      return LeanNode{std::move(multi)};
    }
    case BodyStructure::Kind::text:
      body_paths.push_back(path);
      mime_paths.push_back(path);
      return LeanNode{LeanNode::Fetched{path}};
    case BodyStructure::Kind::message:
      // An attached message would need its own header and parts rebuilt; such messages are fetched whole.
      return std::nullopt;
    case BodyStructure::Kind::basic:
      break;
  }
  mime_paths.push_back(path);
  const auto& single = node.single_part;
  bool attachment = node.common.disposition && ascii::ieq(node.common.disposition->disposition_type, "attachment");
  std::string type = ascii::lower(node.common.media_type);
  std::string subtype = ascii::lower(node.common.media_subtype);
  bool exempt = type == "text" || (type == "application" && subtype == "ics");
  bool base64 = single.transfer_encoding.kind == imap_parser::TransferEncoding::Kind::base64;
  if (attachment && !single.id && !exempt && single.octets > 0 && base64) {
    skipped_octets += single.octets;
    placeholder_count += 1;
    return LeanNode{LeanNode::Placeholder{path, base64_decoded_estimate(single.octets)}};
  }
  body_paths.push_back(path);
  return LeanNode{LeanNode::Fetched{path}};
}

std::optional<LeanPlan> plan(const BodyStructure& structure) {
  if (structure.kind != BodyStructure::Kind::multipart) return std::nullopt;
  LeanPlan out;
  auto root = walk(structure, {}, true, out.body_paths, out.mime_paths, out.skipped_octets, out.placeholder_count);
  if (!root) return std::nullopt;
  if (out.placeholder_count == 0 || out.skipped_octets < kLeastSkippedOctets) return std::nullopt;
  out.root = std::move(*root);
  return out;
}

}  // namespace brimlet::mail::lean_fetch
