// The attachment mark and the first calendar part of a message, read from its IMAP BODYSTRUCTURE before any body
// is downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::mime_parser::mail::list_metadata {

// What the walk reads of one BODYSTRUCTURE part (the IMAP response parser's structure maps onto it).
struct BodyPart {
  enum class Kind : std::uint8_t { Basic, Text, Message, Multipart };
  struct Disposition {
    std::string type;
    std::optional<std::vector<std::pair<std::string, std::string>>> params;
  };
  Kind kind = Kind::Basic;
  std::string media_type;  // non-multipart parts
  std::string subtype;
  std::optional<std::vector<std::pair<std::string, std::string>>> params;
  std::optional<std::string> body_id;
  std::uint32_t octets = 0;
  std::optional<Disposition> disposition;
  std::vector<BodyPart> children;  // multipart parts
};

struct CalendarPart {
  std::vector<std::uint32_t> section;
  std::optional<std::string> method;
  std::uint32_t octets = 0;
  friend bool operator==(const CalendarPart&, const CalendarPart&) = default;
};

struct Context {
  bool in_related = false;
  bool in_alternative = false;
  bool under_alternative = false;
  bool plain_open = true;
  bool html_open = true;
};

// Deeper structures than this are not walked further (outside data must not drive unbounded recursion).
inline constexpr std::size_t kMaxDepth = 64;

void walk(const BodyPart& part, const std::vector<std::uint32_t>& path, Context& ctx, bool& has_attachments,
          std::optional<CalendarPart>& calendar);
std::optional<std::string> parameter(const BodyPart& part, std::string_view key);

}  // namespace brimlet::mime_parser::mail::list_metadata
