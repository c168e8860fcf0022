#include "mail/imap_client/fetch_items.h"

#include <array>
#include <algorithm>
#include <cstdio>

#include "ascii/ascii.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {
namespace {

using imap_parser::AttributeValue;
using imap_parser::SectionSpec;
using imap_parser::SectionText;

template <typename T>
const T* first_item(const imap_parser::Response::Fetch* fetch) {
  for (const auto& attribute : fetch->attributes) {
    if (const auto* v = std::get_if<T>(&attribute.value)) return v;
  }
  return nullptr;
}

std::optional<std::string_view> data_of(const std::optional<imap_parser::Bytes>& data) {
  if (!data) return std::nullopt;
  return std::string_view(*data);
}

}  // namespace

std::optional<FetchItems> fetch_items(const imap_parser::Response& response) {
  const auto* fetch = std::get_if<imap_parser::Response::Fetch>(&response.value);
  if (!fetch) return std::nullopt;
  return FetchItems{fetch};
}

std::optional<FetchItems> fetch_items(const ImapResponse& response) {
  if (response.operator->() == nullptr) return std::nullopt;  // empty, or its bytes were taken
  return fetch_items(response.get());
}

std::optional<std::uint32_t> FetchItems::uid() const {
  const auto* v = first_item<AttributeValue::Uid>(fetch);
  return v ? std::optional(v->uid) : std::nullopt;
}

std::optional<std::uint64_t> FetchItems::size() const {
  const auto* v = first_item<AttributeValue::Rfc822Size>(fetch);
  return v ? std::optional(v->size) : std::nullopt;
}

std::optional<std::uint64_t> FetchItems::modseq() const {
  const auto* v = first_item<AttributeValue::ModSeq>(fetch);
  return v ? std::optional(v->value) : std::nullopt;
}

const std::vector<imap_parser::Text>* FetchItems::flags() const {
  const auto* v = first_item<AttributeValue::Flags>(fetch);
  return v ? &v->flags : nullptr;
}

std::optional<std::string_view> FetchItems::internal_date() const {
  const auto* v = first_item<AttributeValue::InternalDate>(fetch);
  return v ? std::optional<std::string_view>(v->date) : std::nullopt;
}

std::optional<std::string_view> FetchItems::whole_message() const {
  for (const auto& attribute : fetch->attributes) {
    if (const auto* b = std::get_if<AttributeValue::BodySection>(&attribute.value)) {
      if (!b->section && b->data) return data_of(b->data);
    } else if (const auto* r = std::get_if<AttributeValue::Rfc822>(&attribute.value)) {
      if (r->data) return data_of(r->data);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> FetchItems::header() const {
  for (const auto& attribute : fetch->attributes) {
    if (const auto* b = std::get_if<AttributeValue::BodySection>(&attribute.value)) {
      if (b->section && b->section->kind == SectionSpec::Kind::whole_message &&
          b->section->text == SectionText::header && b->data) {
        return data_of(b->data);
      }
    } else if (const auto* r = std::get_if<AttributeValue::Rfc822Header>(&attribute.value)) {
      if (r->data) return data_of(r->data);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> FetchItems::text() const {
  for (const auto& attribute : fetch->attributes) {
    if (const auto* b = std::get_if<AttributeValue::BodySection>(&attribute.value)) {
      if (b->section && b->section->kind == SectionSpec::Kind::whole_message &&
          b->section->text == SectionText::text && b->data) {
        return data_of(b->data);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> FetchItems::section(const std::vector<std::uint32_t>& path, bool mime) const {
  for (const auto& attribute : fetch->attributes) {
    const auto* b = std::get_if<AttributeValue::BodySection>(&attribute.value);
    if (!b || !b->section || b->section->kind != SectionSpec::Kind::part || b->section->parts != path) continue;
    bool is_mime = b->section->text == SectionText::mime;
    if (is_mime != mime || (!mime && b->section->text)) continue;
    // NIL for an existing section is an empty section.
    return b->data ? std::string_view(*b->data) : std::string_view();
  }
  return std::nullopt;
}

const imap_parser::BodyStructure* FetchItems::body_structure() const {
  const auto* v = first_item<AttributeValue::BodyStructure>(fetch);
  return v ? v->body.get() : nullptr;
}

std::string flag_text(std::string_view flag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSystem = {{
      {"\\Seen", "Seen"},
      {"\\Answered", "Answered"},
      {"\\Flagged", "Flagged"},
      {"\\Deleted", "Deleted"},
      {"\\Draft", "Draft"},
      {"\\Recent", "Recent"},
      {"\\*", "MayCreate"},
  }};
  for (const auto& [imap, text] : kSystem) {
    if (ascii::ieq(flag, imap)) {
      return std::string(text);
    }
  }
  std::string out = "Custom(\"";
  for (char c : flag) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::vector<std::string> flag_texts(const FetchItems& items) {
  std::vector<std::string> out;
  if (const auto* flags = items.flags()) {
    out.reserve(flags->size());
    for (auto flag : *flags) out.push_back(flag_text(flag));
  }
  return out;
}

std::optional<std::string> internal_date_rfc3339(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a space.
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  std::string_view day = s.substr(0, dash);
  std::string_view rest = s.substr(dash + 1);
  // Mon-yyyy hh:mm:ss +zzzz
  if (rest.size() != 23 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' || rest[14] != ':' ||
      rest[17] != ' ' || (rest[18] != '+' && rest[18] != '-')) {
    return std::nullopt;
  }
  const std::string month = ascii::lower(rest.substr(0, 3));
  int month_number = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month) month_number = static_cast<int>(i) + 1;
  }
  std::string_view year = rest.substr(4, 4), hh = rest.substr(9, 2), mm = rest.substr(12, 2),
                   ss = rest.substr(15, 2), zone = rest.substr(19, 4);
  if (!month_number || !digits(day) || !digits(year) || !digits(hh) || !digits(mm) || !digits(ss) ||
      !digits(zone)) {
    return std::nullopt;
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.*s-%02d-%02dT%.*s:%.*s:%.*s%c%.*s:%.*s", 4, year.data(), month_number,
                std::stoi(std::string(day)), 2, hh.data(), 2, mm.data(), 2, ss.data(), rest[18], 2, zone.data(), 2,
                zone.data() + 2);
  return std::string(buffer);
}

}  // namespace brimlet::mail::imap_client
