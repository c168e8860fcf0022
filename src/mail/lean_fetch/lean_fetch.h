#pragma once
// Which parts of a message a lean fetch downloads, and how the downloaded pieces become one MIME message again.
// Large base64 attachments that nobody needs for reading are left out: they keep their MIME header, gain a size
// line and have an empty body. Both steps are pure (no I/O, no state) so the body fetch can test its decisions
// without a server.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::imap_parser {
struct BodyStructure;
}

namespace brimlet::mail::lean_fetch {

// Part numbers as in IMAP (1 is the first part); the message root has the empty path.
using SectionPath = std::vector<std::uint32_t>;
using PieceMap = std::map<SectionPath, std::string>;

// A plan refuses to leave out less than this.
inline constexpr std::uint64_t kLeastSkippedOctets = 131'072;
inline constexpr std::size_t kMaxBoundaryLength = 70;
inline constexpr std::string_view kPlaceholderHeader = "X-ZV-Placeholder-Size";

struct LeanNode {
  struct Multipart {
    std::string boundary;
    std::vector<LeanNode> children;
    std::optional<SectionPath> path;  // absent for the message root
  };
  struct Fetched {
    SectionPath path;
  };
  struct Placeholder {
    SectionPath path;
    std::uint64_t size = 0;  // estimated decoded size
  };
  std::variant<Multipart, Fetched, Placeholder> form;
};

struct LeanPlan {
  std::vector<SectionPath> body_paths;  // content fetched, depth-first document order
  std::vector<SectionPath> mime_paths;  // MIME header fetched, pre-order (multipart before its children)
  LeanNode root;                        // always a Multipart without path
  std::uint64_t skipped_octets = 0;
  std::uint64_t placeholder_count = 0;
};

// Estimated decoded size of a base64 part of `octets` encoded bytes.
std::uint64_t base64_decoded_estimate(std::uint64_t octets);

std::optional<LeanPlan> plan(const imap_parser::BodyStructure& structure);

// One step of the plan; appends to the lists and counters. Fails (none) on a message/rfc822 part or a multipart
// without a usable boundary.
std::optional<LeanNode> walk(const imap_parser::BodyStructure& node, const SectionPath& path, bool is_root,
                             std::vector<SectionPath>& body_paths, std::vector<SectionPath>& mime_paths,
                             std::uint64_t& skipped_octets, std::uint64_t& placeholder_count);

// The whole message from its top-level header and the downloaded pieces; none when a piece is missing.
std::optional<std::string> synthesize(std::string_view header, const LeanNode& root, const PieceMap& mime_headers,
                                      const PieceMap& contents);
bool render_node(const LeanNode& node, const PieceMap& mime_headers, const PieceMap& contents, std::string& out);
void push_mime_block(std::string& out, std::string_view mime_header, std::optional<std::string_view> extra_line);
std::string_view trim_trailing_crlf(std::string_view bytes);

// "1.2.3" for {1, 2, 3}.
std::string path_text(const SectionPath& path);

}  // namespace brimlet::mail::lean_fetch
