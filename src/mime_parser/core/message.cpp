#include "mime_parser/core/message.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mime_parser/decoders/decoders.h"

namespace brimlet::mime_parser {

// ---- values

std::optional<std::string_view> HeaderValue::as_text() const {
  if (auto t = std::get_if<Text>(&v_)) return t->view();
  if (auto l = std::get_if<std::vector<Text>>(&v_)) {
    if (l->empty()) return std::nullopt;
    return l->back().view();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> HeaderValue::as_text_list() const {
  if (auto t = std::get_if<Text>(&v_)) return std::vector<std::string_view>{t->view()};
  if (auto l = std::get_if<std::vector<Text>>(&v_)) {
    std::vector<std::string_view> out;
    out.reserve(l->size());
    for (const auto& x : *l) out.push_back(x.view());
    return out;
  }
  return std::nullopt;
}

HeaderValue HeaderValue::into_owned() const {
  switch (kind()) {
    case Kind::Address:
      return HeaderValue(std::get<mime_parser::Address>(v_).into_owned());
    case Kind::Text:
      return HeaderValue(std::get<Text>(v_).into_owned());
    case Kind::TextList: {
      std::vector<Text> l;
      for (const auto& t : std::get<std::vector<Text>>(v_)) l.push_back(t.into_owned());
      return HeaderValue(std::move(l));
    }
    case Kind::ContentType:
      return HeaderValue(std::get<mime_parser::ContentType>(v_).into_owned());
    default:
      return *this;  // DateTime, Received (owned) and Empty
  }
}

Addr Addr::into_owned() const {
  Addr a;
  if (name) a.name = name->into_owned();
  if (address) a.address = address->into_owned();
  return a;
}

Group Group::into_owned() const {
  Group g;
  if (name) g.name = name->into_owned();
  for (const auto& a : addresses) g.addresses.push_back(a.into_owned());
  return g;
}

std::vector<const Addr*> Address::iter() const {
  std::vector<const Addr*> out;
  if (kind == Kind::List) {
    for (const auto& a : list) out.push_back(&a);
  } else {
    for (const auto& g : groups)
      for (const auto& a : g.addresses) out.push_back(&a);
  }
  return out;
}

const Addr* Address::first() const {
  if (kind == Kind::List) return list.empty() ? nullptr : &list.front();
  for (const auto& g : groups)
    if (!g.addresses.empty()) return &g.addresses.front();
  return nullptr;
}

Address Address::into_owned() const {
  Address a;
  a.kind = kind;
  for (const auto& x : list) a.list.push_back(x.into_owned());
  for (const auto& g : groups) a.groups.push_back(g.into_owned());
  return a;
}

bool ContentType::has_attribute(std::string_view name) const {
  if (!params) return false;
  for (const auto& [k, v] : *params)
    if (k.view() == name) return true;
  return false;
}

std::optional<std::string_view> ContentType::attribute(std::string_view name) const {
  if (!params) return std::nullopt;
  for (const auto& [k, v] : *params)
    if (k.view() == name) return v.view();
  return std::nullopt;
}

ContentType ContentType::into_owned() const {
  ContentType c;
  c.main_type = main_type.into_owned();
  if (subtype) c.subtype = subtype->into_owned();
  if (params) {
    c.params.emplace();
    for (const auto& [k, v] : *params) c.params->emplace_back(k.into_owned(), v.into_owned());
  }
  return c;
}

bool DateTime::is_valid() const {
  return year >= 1900 && year <= 3000 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
         minute <= 59 && second <= 59 && zone_hours <= 23 && zone_minutes <= 59;
}

std::string DateTime::to_rfc3339() const {
  char buf[64];
  if (zone_hours == 0 && zone_minutes == 0) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned(year), unsigned(month), unsigned(day),
                  unsigned(hour), unsigned(minute), unsigned(second));
  } else {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u%c%02u:%02u", unsigned(year), unsigned(month),
                  unsigned(day), unsigned(hour), unsigned(minute), unsigned(second), zone_negative ? '-' : '+',
                  unsigned(zone_hours), unsigned(zone_minutes));
  }
  return buf;
}

bool Received::is_empty() const {
  return !from_host && !from_ip && !from_reverse_name && !by_host && !for_address && !with_protocol &&
         !tls_version && !tls_cipher && !id && !ident && !helo_host && !greeting && !via && !date;
}

Header Header::into_owned() const {
  Header h;
  h.name = name.into_owned();
  h.value = value.into_owned();
  h.line_start = line_start;
  h.value_start = value_start;
  h.value_end = value_end;
  return h;
}

// ---- parts

PartType PartType::nested(Message m) {
  PartType p;
  p.kind = Kind::NestedMessage;
  p.message = std::make_shared<Message>(std::move(m));
  return p;
}

std::string_view MessagePart::contents() const {
  switch (body.kind) {
    case PartType::Kind::Text:
    case PartType::Kind::Html:
    case PartType::Kind::Bytes:
    case PartType::Kind::InlineBytes:
      return body.data.view();
    case PartType::Kind::NestedMessage:
      return body.message ? body.message->raw_message() : std::string_view();
    case PartType::Kind::Multipart:
      return {};
  }
  return {};
}

const Header* MessagePart::last_header(HeaderNameId id) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->name.id == id) return &*it;
  return nullptr;
}

const HeaderValue* MessagePart::header_value(HeaderNameId id) const {
  const Header* h = last_header(id);
  return h ? &h->value : nullptr;
}

const ContentType* MessagePart::content_type() const {
  const HeaderValue* v = header_value(HeaderNameId::ContentType);
  return v ? v->as_content_type() : nullptr;
}

const ContentType* MessagePart::content_disposition() const {
  const HeaderValue* v = header_value(HeaderNameId::ContentDisposition);
  return v ? v->as_content_type() : nullptr;
}

std::optional<std::string_view> MessagePart::content_id() const {
  const HeaderValue* v = header_value(HeaderNameId::ContentId);
  return v ? v->as_text() : std::nullopt;
}

std::optional<std::string_view> MessagePart::attachment_name() const {
  if (const ContentType* d = content_disposition()) {
    if (auto f = d->attribute("filename")) return f;
  }
  if (const ContentType* c = content_type()) return c->attribute("name");
  return std::nullopt;
}

MessagePart MessagePart::into_owned() const {
  MessagePart p;
  p.headers.reserve(headers.size());
  for (const auto& h : headers) p.headers.push_back(h.into_owned());
  p.body.kind = body.kind;
  p.body.data = body.data.into_owned();
  if (body.message) p.body.message = std::make_shared<Message>(body.message->into_owned());
  p.body.children = body.children;
  p.transfer_encoding = transfer_encoding;
  p.decode_failed = decode_failed;
  p.header_start = header_start;
  p.body_start = body_start;
  p.body_end = body_end;
  return p;
}

// ---- message

namespace {

// A plain body is mostly long runs without a byte its HTML form changes: they are scanned eight bytes at a time
// (the compiler would look at one byte per step), which made up most of the conversion of a long body.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of every byte of `word` that equals `c`, and no other bit.
std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kEveryByte * c);
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

struct BreaksAndBrackets {
  std::size_t breaks = 0, brackets = 0;
};

BreaksAndBrackets count_breaks_and_brackets(std::string_view t) {
  BreaksAndBrackets n;
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    const std::uint64_t word = load_word(t.data() + i);
    n.breaks += static_cast<std::size_t>(std::popcount(bytes_equal(word, '\n')));
    n.brackets += static_cast<std::size_t>(std::popcount(bytes_equal(word, '<')));
  }
  for (; i < t.size(); ++i) {
    n.breaks += t[i] == '\n';
    n.brackets += t[i] == '<';
  }
  return n;
}

// The first CR, LF or '<' at or after `from`.
std::size_t next_change(std::string_view t, std::size_t from) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + 8 <= t.size(); from += 8) {
      const std::uint64_t word = load_word(t.data() + from);
      const std::uint64_t hits = bytes_equal(word, '\r') | bytes_equal(word, '\n') | bytes_equal(word, '<');
      if (hits != 0) return from + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
  }
  for (; from < t.size(); ++from) {
    const char c = t[from];
    if (c == '\r' || c == '\n' || c == '<') return from;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> Message::subject() const {
  if (parts.empty()) return std::nullopt;
  const HeaderValue* v = parts[0].header_value(HeaderNameId::Subject);
  return v ? v->as_text() : std::nullopt;
}

const Address* Message::from() const {
  if (parts.empty()) return nullptr;
  const HeaderValue* v = parts[0].header_value(HeaderNameId::From);
  return v ? v->as_address() : nullptr;
}

const DateTime* Message::date() const {
  if (parts.empty()) return nullptr;
  const HeaderValue* v = parts[0].header_value(HeaderNameId::Date);
  return v ? v->as_datetime() : nullptr;
}

std::optional<Text> Message::body_text(std::size_t i) const {
  if (i >= text_body_parts.size() || text_body_parts[i] >= parts.size()) return std::nullopt;
  const PartType& b = parts[text_body_parts[i]].body;
  if (b.kind == PartType::Kind::Text) return Text::borrowed(b.data.view());
  if (b.kind == PartType::Kind::Html) return Text::owned(html_to_text(b.data.view()));
  return std::nullopt;
}

std::optional<Text> Message::body_html(std::size_t i) const {
  if (i >= html_body_parts.size() || html_body_parts[i] >= parts.size()) return std::nullopt;
  const PartType& b = parts[html_body_parts[i]].body;
  if (b.kind == PartType::Kind::Html) return Text::borrowed(b.data.view());
  if (b.kind == PartType::Kind::Text) {
    std::string out;
    std::string_view t = b.data.view();
    // Room for every line break and bracket as it will be written, so a long body is never moved while growing.
    const auto counted = count_breaks_and_brackets(t);
    out.reserve(t.size() + 4 * counted.breaks + 3 * counted.brackets + 26);
    out += "<html><body>";
    // Runs between the bytes that change are copied whole: a long plain body is mostly such runs.
    std::size_t pos = 0;
    while (pos < t.size()) {
      const std::size_t next = next_change(t, pos);
      if (next == std::string_view::npos) {
        out.append(t.substr(pos));
        break;
      }
      out.append(t.substr(pos, next - pos));
      if (t[next] == '\n') out += "<br/>";
      else if (t[next] == '<') out += "&lt;";
      pos = next + 1;
    }
    out += "</body></html>";
    return Text::owned(std::move(out));
  }
  return std::nullopt;
}

std::string_view Message::raw_message() const {
  if (parts.empty()) return {};
  const MessagePart& p = parts[0];
  std::string_view raw = raw_bytes.view();
  if (p.body_end > raw.size() || p.body_end < p.header_start) return {};
  return raw.substr(p.header_start, p.body_end - p.header_start);
}

void detail::TrimOnRelease::release() {
  if (!armed_) return;
  armed_ = false;
  ::malloc_trim(0);
}

Message Message::into_owned() const {
  Message m;
  m.html_body_parts = html_body_parts;
  m.text_body_parts = text_body_parts;
  m.attachment_parts = attachment_parts;
  m.raw_bytes = raw_bytes.into_owned();
  m.parts.reserve(parts.size());
  for (const auto& p : parts) m.parts.push_back(p.into_owned());
  return m;
}

}  // namespace brimlet::mime_parser
