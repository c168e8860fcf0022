/*
 * Parses raw mail into a flat list of parts and derives from it a header record with preview, the
 * HTML and text bodies, the attachment list and the bytes of chosen attachments. The list built by
 * collect_attachments is the hub: the header record stores it and the extract functions look parts
 * up in it, so both depend on one filter and one order. The preview is computed before the header
 * record and passed in, which lets a full parse convert the first text body once and then hand it
 * on to the bodies. A message cut off after a prefix takes its own path, where open multiparts are
 * closed before parsing. The one piece of mutable state shared between calls is the atomic warning
 * sink.
 */
#include "mime_parser/mail/parser.h"
#include "mime_parser/mail/message_date.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "mime_parser/decoders/decoders.h"
#include "mime_parser/decoders/utf8.h"
#include "mime_parser/mail/ical.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mime_parser::mail {

namespace {

// Null until a sink is set, and warnings are dropped while it is null. It is atomic so that it can
// be replaced while another thread is parsing.
std::atomic<WarningSink> g_sink{nullptr};

// The pointer is loaded once into a local, so the null test and the call use the same value even
// if the sink is swapped in between.
void warn(std::string_view message) {
  if (WarningSink sink = g_sink.load()) sink(message);
}

// Appends s as a quoted JSON string. Bytes from 0x20 up, apart from the quote and the backslash,
// are copied as they are, so the output is valid UTF-8 only if s is.
void json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // The unsigned type matters: with a signed char, the bytes of a multi-byte character would be
  // negative and would fall into the control-character branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Part 0 is the root of the message; null means that the parse left no parts.
const MessagePart* root_of(const Message& msg) { return msg.parts.empty() ? nullptr : &msg.parts[0]; }

// Compares names without regard to ASCII case. When a header is repeated, `last` picks the final
// occurrence and otherwise the first one wins; null means there is none.
const Header* find_other_ci(const MessagePart& part, std::string_view name, bool last) {
  const Header* found = nullptr;
  for (const auto& h : part.headers) {
    if (ascii_ieq(h.name_str(), name)) {
      if (!last) return &h;
      found = &h;
    }
  }
  return found;
}

// "type/subtype" of a Content-Type ("octet-stream" when it has no subtype).
std::string mime_of(const ContentType& ct) {
  std::string m(ct.main_type.view());
  m.push_back('/');
  m += ct.subtype ? std::string(ct.subtype->view()) : std::string("octet-stream");
  return m;
}

// A missing Content-Type or a bare "text" without a subtype gives false, so callers may pass a
// null pointer.
bool is_text_body_type(const ContentType* ct) {
  if (!ct || ct->main_type.view() != "text" || !ct->subtype) return false;
  return ct->subtype->view() == "html" || ct->subtype->view() == "plain";
}

// The disposition is held in the same type as a Content-Type, so its main_type is the word
// "inline" or "attachment". The comparison is exact, and a part without the header matches
// nothing.
bool disposition_is(const MessagePart& p, std::string_view type) {
  const ContentType* d = p.content_disposition();
  return d && d->main_type.view() == type;
}

// Name of an attached message: its subject made safe as a file name, plus ".eml".
std::optional<std::string> nested_message_name(const Message& nested) {
  auto subject = nested.subject();
  if (!subject) return std::nullopt;
  std::string out;
  std::string_view s = *subject;
  bool cut = false;
  std::size_t i = 0;
  // The subject is handled as code points, so that the length limit below cannot cut through a
  // multi-byte character. decode_at moves i forward.
  std::vector<char32_t> cps;
  while (i < s.size()) cps.push_back(utf8::decode_at(s, i));
  std::u32string mapped;
  for (char32_t c : cps) {
    // White space and the characters Windows forbids in file names turn into an underscore. This
    // is tested before `drop`, so a tab or line feed leaves a separator instead of joining two
    // words.
    bool replace = is_unicode_ws(c) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                   c == '?' || c == '\\' || c == '|';
    // Removes control characters, zero-width characters, the byte order mark and the bidirectional
    // controls, which could make a name display in another order than it is stored.
    bool drop = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
                (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    if (replace) {
      // A run of replaced characters gives one underscore: "Fwd: a/b" becomes "Fwd_a_b", because
      // the blank after the colon finds an underscore already there.
      if (mapped.empty() || mapped.back() != U'_') mapped.push_back(U'_');
    } else if (!drop) {
      mapped.push_back(c);
    }
  }
  while (!mapped.empty() && mapped.front() == U'_') mapped.erase(mapped.begin());
  while (!mapped.empty() && mapped.back() == U'_') mapped.pop_back();
  // The limit counts code points. It is applied before trailing dots and underscores are stripped,
  // so a cut that lands on one of them still ends cleanly.
  if (mapped.size() > 150) {
    mapped.resize(150);
    cut = true;
  }
  while (!mapped.empty() && (mapped.back() == U'.' || mapped.back() == U'_')) mapped.pop_back();
  for (char32_t c : mapped) utf8::append(out, c);
  // The stem is checked without its extension because Windows reserves names such as CON even when
  // an extension follows. On nullopt the caller chooses a fallback name.
  if (out.empty() || is_windows_reserved_name(out)) return std::nullopt;
  // These bytes are the UTF-8 form of the ellipsis character, marking a shortened subject. It
  // comes after the dot stripping and the reserved-name check, so neither of them sees it.
  if (cut) out += "\xE2\x80\xA6";
  out += ".eml";
  return out;
}

// Reads a size announced in a header, used when a part has no content of its own. A missing header
// or anything but digits with an optional leading plus gives 0; for a repeated header the last one
// counts.
std::uint64_t placeholder_size(const MessagePart& p) {
  const Header* h = find_other_ci(p, "X-ZV-Placeholder-Size", true);
  if (!h) return 0;
  auto t = h->value.as_text();
  if (!t) return 0;
  std::string_view v = trim_ws(*t);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  constexpr std::uint64_t kCap = 1ULL << 40;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Testing before the multiplication keeps n from overflowing: n is at most 2^40 here, so n *
    // 10 + 9 stays far below 2^64. A letter after a very long number still makes the result 0.
    if (n > kCap) continue;  // already above the cap: keep reading digits only to validate
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The last multiplication may have gone past the cap, so the value is clamped here.
  return std::min(n, kCap);
}

}  // namespace

// Passing null turns warnings off. The sink is called on whichever thread is parsing, so it has to
// cope with concurrent calls if several threads do.
void set_warning_sink(WarningSink sink) { g_sink.store(sink); }

// ---------------------------------------------------------------- header record

bool is_ics_mime(std::optional<std::string_view> mime) {
  // The comparison is exact and lower-case, without parameters, which is the form mime_of builds
  // from the stored type. No MIME type means not a calendar.
  return mime && (*mime == "text/calendar" || *mime == "application/ics");
}

// A null address gives "[]", and a missing email or name is written as JSON null, for example
// [{"email":null,"name":"Team"}].
std::string addresses_json(const Address* address) {
  std::string out = "[";
  bool first = true;
  if (address) {
    for (const Addr* a : address->iter()) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"email\":";
      if (a->address) {
        json_string(out, a->address->view());
      } else {
        out += "null";
      }
      out += ",\"name\":";
      if (a->name) {
        json_string(out, a->name->view());
      } else {
        out += "null";
      }
      out.push_back('}');
    }
  }
  out.push_back(']');
  return out;
}

// Looks only at the root part and only at the first header of that name. If that one does not hold
// a text value the result is nullopt, even when a later duplicate would.
std::optional<std::string> header_text(const Message& msg, std::string_view name) {
  const MessagePart* root = root_of(msg);
  if (!root) return std::nullopt;
  const Header* h = find_other_ci(*root, name, false);
  if (!h) return std::nullopt;
  if (const Text* t = h->value.as_text_value()) return t->str();
  return std::nullopt;
}

// Only the first address of From is considered; if it has no email, later ones are not tried.
std::optional<std::string> from_email_of(const Message& msg) {
  const Address* from = msg.from();
  if (!from) return std::nullopt;
  const Addr* first = from->first();
  if (!first || !first->address) return std::nullopt;
  return first->address->str();
}

namespace {
// Declared ahead because callers above the definitions need them. bodies_of returns the HTML body
// first and the text body second.
ParsedHeader header_with_preview(const Message& msg, std::uint64_t raw_len, std::optional<std::string> preview);
std::optional<std::string> preview_from_first_text(const Message& msg, const std::optional<Text>& first_text);
std::pair<std::optional<std::string>, std::optional<std::string>> bodies_of(const Message& msg,
                                                                            std::optional<Text>* first_text);
}  // namespace

// For callers without a preview at hand; parse_all_with goes to header_with_preview directly so as
// not to convert the first text body twice.
ParsedHeader header_from_msg(const Message& msg, std::uint64_t raw_len) {
  return header_with_preview(msg, raw_len, preview_from_message(msg));
}

namespace {
// Fills the record from the root headers and the attachment list. Fields whose header is missing
// or of an unexpected kind stay unset, so a damaged message still gives a usable record.
ParsedHeader header_with_preview(const Message& msg, std::uint64_t raw_len, std::optional<std::string> preview) {
  ParsedHeader h;
  const MessagePart* root = root_of(msg);
  std::optional<std::string> from_email;
  // A From header without usable addresses gives "[]", while a missing one leaves from_addr unset.
  // The recipient fields below differ: they stay unset in both cases.
  if (root && root->last_header(HeaderNameId::From)) {
    const Address* from = msg.from();
    h.from_addr = addresses_json(from);
    if (from) {
      if (const Addr* first = from->first(); first && first->name) h.from_name = first->name->str();
    }
    from_email = from_email_of(msg);
  }
  auto address_field = [&](HeaderNameId id) -> std::optional<std::string> {
    if (!root) return std::nullopt;
    // When an address header is repeated, the last one is used.
    const Header* last = root->last_header(id);
    if (!last) return std::nullopt;
    if (const Address* a = last->value.as_address()) return addresses_json(a);
    return std::nullopt;
  };
  h.to_addr = address_field(HeaderNameId::To);
  h.cc_addr = address_field(HeaderNameId::Cc);
  h.bcc_addr = address_field(HeaderNameId::Bcc);
  h.reply_to = address_field(HeaderNameId::ReplyTo);
  if (const DateTime* d = msg.date())
    if (auto carried = time_carried(*d)) h.date = carried->to_rfc3339();
  h.preview = std::move(preview);
  if (root) {
    if (const HeaderValue* v = root->header_value(HeaderNameId::InReplyTo)) {
      // Only the first identifier of In-Reply-To is kept, whereas References keeps its whole list,
      // joined with single spaces.
      if (auto l = v->as_text_list(); l && !l->empty()) h.in_reply_to = std::string(l->front());
    }
    if (const HeaderValue* v = root->header_value(HeaderNameId::References)) {
      if (auto l = v->as_text_list()) {
        std::string joined;
        for (std::size_t i = 0; i < l->size(); ++i) {
          if (i) joined.push_back(' ');
          joined += (*l)[i];
        }
        h.references = std::move(joined);
      }
    }
  }

  // The part indexes are dropped but the order is kept, so entry n of h.attachments, counted from
  // 1, is the ordinal that extract_attachment_by_ordinal expects for the same raw message.
  auto attachments = collect_attachments(msg);
  h.attachments.reserve(attachments.size());
  for (auto& [idx, a] : attachments) h.attachments.push_back(std::move(a));
  if (!h.attachments.empty()) {
    // Inline images and calendar data are listed but do not count here: a mail with only a
    // referenced logo and an invitation reports no attachments.
    h.has_attachments = std::any_of(h.attachments.begin(), h.attachments.end(), [](const ParsedAttachment& a) {
      return !a.is_inline && !is_ics_mime(a.mime_type ? std::optional<std::string_view>(*a.mime_type) : std::nullopt);
    });
  } else if (root) {
    // With an empty list, a root declared multipart/mixed whose own contents are blank still
    // counts as having attachments. all_of is true for an empty body, so no content at all
    // qualifies as blank.
    std::string_view body = root->contents();
    bool blank = std::all_of(body.begin(), body.end(), [](char c) {
      return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    });
    const ContentType* ct = root->content_type();
    h.has_attachments = blank && ct && ct->main_type.view() == "multipart" && ct->subtype &&
                        ct->subtype->view() == "mixed";
  }

  // Authentication-Results verdicts.
  if (root) {
    // Servers add this header at the top, so the first occurrence is the one added last.
    if (const Header* ar = find_other_ci(*root, "Authentication-Results", false)) {
      if (const Text* t = ar->value.as_text_value()) {
        std::string text = ascii_lower_str(t->view());
        std::string found;
        // The result follows this fixed order, not that of the header: "dkim=pass header.d=x;
        // spf=fail" gives "spf=fail dkim=pass". For each method the first match with a value is
        // taken.
        for (std::string_view method : {"spf", "dkim", "dmarc"}) {
          std::string needle = std::string(method) + "=";
          std::size_t pos = 0;
          while (true) {
            std::size_t at = text.find(needle, pos);
            if (at == std::string::npos) break;
            // Moved on before the tests below, so that their `continue` looks for the next
            // occurrence and does not find the same one again.
            pos = at + 1;
            if (at > 0) {
              char b = text[at - 1];
              // A letter or digit in front means that the match is the tail of a longer word, as
              // in "xspf=", and not the method itself.
              if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) continue;
            }
            std::size_t k = at + needle.size();
            std::size_t vs = k;
            while (k < text.size() && text[k] >= 'a' && text[k] <= 'z') ++k;
            // No letters after the equals sign means no verdict here; a later occurrence may still
            // have one.
            if (k == vs) continue;
            if (!found.empty()) found.push_back(' ');
            found += needle;
            found += text.substr(vs, k - vs);
            break;
          }
        }
        if (!found.empty()) h.auth_results = std::move(found);
      }
    }
  }

  // Invitation type from the first calendar attachment.
  for (const auto& a : h.attachments) {
    // Only the first calendar entry decides; both ways past this line end in a break.
    // collect_attachments keeps at most one calendar part anyway.
    if (!is_ics_mime(a.mime_type ? std::optional<std::string_view>(*a.mime_type) : std::nullopt)) continue;
    if (!a.calendar_method) break;
    const std::string& method = *a.calendar_method;
    std::optional<std::string_view> sender;
    if (from_email) sender = *from_email;
    // Replies and counter-proposals are labelled from the attendees, so the event has to be
    // parsed. When the calendar content was too large to be kept, or holds no readable event,
    // invite_type stays unset.
    if (method == "REPLY" || method == "COUNTER") {
      if (a.calendar_content) {
        if (auto ev = parse_vevent(utf8::lossy(*a.calendar_content))) {
          h.invite_type = invite_type_label(method, &ev->attendees, sender);
        }
      }
    } else {
      h.invite_type = invite_type_label(method, nullptr, sender);
    }
    break;
  }

  // Priority.
  if (auto imp = header_text(msg, "Importance")) {
    std::string v = ascii_lower_str(trim_ws(*imp));
    // Any other value, such as "normal", leaves the priority unset, and X-Priority is then
    // consulted.
    if (v == "high" || v == "low") h.priority = v;
  }
  if (!h.priority) {
    if (auto xp = header_text(msg, "X-Priority")) {
      std::string_view v = trim_ws(*xp);
      if (!v.empty()) {
        // Only the first character is read, because the number is often followed by a word: "1
        // (Highest)" gives high, and "3" leaves the priority unset.
        if (v[0] == '1' || v[0] == '2') h.priority = "high";
        if (v[0] == '4' || v[0] == '5') h.priority = "low";
      }
    }
  }

  if (root) {
    if (const HeaderValue* v = root->header_value(HeaderNameId::MessageId)) {
      if (auto t = v->as_text()) h.message_id = std::string(*t);
    }
  }
  if (auto s = msg.subject()) h.subject = std::string(*s);
  h.size = raw_len;
  return h;
}
}  // namespace

// Input that cannot be parsed gives a record with nothing but the size filled in, so the caller
// cannot tell it from an empty message by a missing result.
ParsedHeader parse_header(std::string_view raw) {
  auto msg = MessageParser::default_().parse_(raw, kDefaultDepth, false);
  if (!msg) {
    ParsedHeader h;
    h.size = raw.size();
    return h;
  }
  return header_from_msg(*msg, raw.size());
}

// The nullopt here stands for an exception only; a plain parse failure still returns the size-only
// record.
std::optional<ParsedHeader> parse_header_safe(std::string_view raw) {
  try {
    return parse_header(raw);
  } catch (...) {
    return std::nullopt;
  }
}

ParsedMessage parse_all_with(std::string_view raw) {
  ParsedMessage out;
  auto msg = MessageParser::default_().parse_(raw, kDefaultDepth, false);
  if (!msg) {
    out.header.size = raw.size();
    return out;
  }
  // The first text body is converted once (from HTML, for a message without a plain part): the preview and the
  // text body both start from it.
  std::optional<Text> first_text = msg->body_text(0);
  out.header = header_with_preview(*msg, raw.size(), preview_from_first_text(*msg, first_text));
  // This has to follow the header step, because it moves the text out of first_text, which the
  // preview still needed to read.
  auto bodies = bodies_of(*msg, &first_text);
  out.body_html = std::move(bodies.first);
  out.body_text = std::move(bodies.second);
  for (std::size_t idx : msg->attachment_parts) {
    if (idx >= msg->parts.size()) continue;
    const MessagePart& p = msg->parts[idx];
    auto cid = p.content_id();
    // Attachment parts with a Content-ID are collected whatever their type, and without checking
    // whether the HTML refers to them.
    if (!cid) continue;
    // Strips only angle brackets from both ends, "<logo>" to "logo", and leaves white space and
    // case alone, unlike trim_cid.
    std::string_view bare = *cid;
    while (!bare.empty() && (bare.front() == '<' || bare.front() == '>')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '<' || bare.back() == '>')) bare.remove_suffix(1);
    if (bare.empty()) continue;
    InlineImageData img;
    img.content_id = std::string(bare);
    if (auto n = p.attachment_name()) img.filename = std::string(*n);
    if (const ContentType* ct = p.content_type()) img.mime_type = mime_of(*ct);
    img.bytes = part_bytes(msg->raw_bytes.view(), p);
    out.inline_images.push_back(std::move(img));
  }
  return out;
}

// ---------------------------------------------------------------- preview and invitation type

std::optional<std::string> normalize_preview(std::string_view text) {
  // Squeezes runs of white space to one blank, drops them at both ends and stops at 200 code
  // points, the blanks included. Text made only of white space gives nullopt, which lets callers
  // try another source.
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Remembers where the character starts, so that its original bytes are copied instead of being
    // encoded again.
    std::size_t at = i;
    char32_t c = utf8::decode_at(text, i);
    if (is_unicode_ws(c)) {
      // The blank is only noted here and written when another character follows, which drops white
      // space at the start and at the end.
      if (chars > 0) pending_space = true;
      continue;
    }
    if (chars >= 200) break;
    if (pending_space) {
      out.push_back(' ');
      ++chars;
      pending_space = false;
      // The blank itself may fill the last place: after 199 characters it is number 200, the loop
      // ends, and the trimming below removes it again.
      if (chars >= 200) break;
    }
    out.append(text.substr(at, i - at));
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {
// A text body that holds only white space counts as missing, so the preview then comes from the
// first HTML body.
std::optional<std::string> preview_from_first_text(const Message& msg, const std::optional<Text>& first_text) {
  if (first_text) {
    if (auto p = normalize_preview(first_text->view())) return p;
  }
  if (auto h = msg.body_html(0)) return normalize_preview(html_to_text(h->view()));
  return std::nullopt;
}
}  // namespace

std::optional<std::string> preview_from_message(const Message& msg) {
  return preview_from_first_text(msg, msg.body_text(0));
}

// Applies the same order of choice to bodies already extracted as strings, without a parsed
// message.
std::optional<std::string> preview_from_body_parts(const std::optional<std::string>& text,
                                                   const std::optional<std::string>& html) {
  if (text) {
    if (auto p = normalize_preview(*text)) return p;
  }
  if (html) return normalize_preview(html_to_text(*html));
  return std::nullopt;
}

// Returns the first calendar part, or null. Nested messages and multiparts are skipped as
// containers, whatever type they declare. The pointer refers into `parts` and lives no longer than
// that vector.
const MessagePart* find_ics_part(const std::vector<MessagePart>& parts) {
  for (const auto& p : parts) {
    auto k = p.body.kind;
    if (k == PartType::Kind::NestedMessage || k == PartType::Kind::Multipart) continue;
    const ContentType* ct = p.content_type();
    if (!ct) continue;
    std::string mime = mime_of(*ct);
    if (is_ics_mime(mime)) return &p;
  }
  return nullptr;
}

std::optional<CalendarPrefix> find_ics_part_in_prefix(const std::vector<MessagePart>& parts) {
  const MessagePart* p = find_ics_part(parts);
  if (!p) return std::nullopt;
  std::optional<std::string> method;
  if (const ContentType* ct = p->content_type()) {
    // The method parameter of the Content-Type wins; the METHOD line inside the calendar data is
    // searched only when it is missing. Without either, the part is of no use and nullopt is
    // returned.
    if (auto m = ct->attribute("method")) method = ascii_upper(*m);
  }
  std::string_view content = p->contents();
  if (!method) method = parse_ical_method(utf8::lossy(content));
  if (!method) return std::nullopt;
  // The content is copied because `content` is only a view into the parsed message, which the
  // result may outlive.
  return CalendarPrefix{std::move(*method), std::string(content)};
}

std::optional<std::string> compute_invite_type_from_prefix(const std::optional<CalendarPrefix>& part,
                                                           std::optional<std::string_view> sender) {
  if (!part) return std::nullopt;
  const std::string& method = part->method;
  // These two methods need no attendee data, so a calendar part cut off in the middle is enough to
  // label them.
  if (method == "CANCEL" || method == "REQUEST") return invite_type_label(method, nullptr, sender);
  if (method == "REPLY" || method == "COUNTER") {
    std::string text = utf8::lossy(part->content);
    // Without the closing line the calendar data was cut off and its attendee list may be
    // incomplete, so no label is given rather than one based on part of the list.
    if (text.find("END:VCALENDAR") == std::string::npos) return std::nullopt;
    auto ev = parse_vevent(text);
    if (!ev) return std::nullopt;
    return invite_type_label(method, &ev->attendees, sender);
  }
  return std::nullopt;
}

// Derives preview, invitation type and attachment flag from the header and only the first part of
// the body. The two are joined, open multiparts are closed, and the result is parsed as an
// ordinary message. An empty prefix returns the defaults.
PrefixDerived derive_from_header_and_text(std::string_view header, std::string_view text_prefix) {
  PrefixDerived out;
  if (text_prefix.empty()) return out;
  try {
    std::string buf;
    buf.reserve(header.size() + text_prefix.size() + 64);
    buf.append(header);
    auto ends_with = [&](std::string_view suffix) {
      return buf.size() >= suffix.size() && std::string_view(buf).substr(buf.size() - suffix.size()) == suffix;
    };
    // The header must end in exactly the blank line that starts the body: one ending in a single
    // CRLF gets one more, and one without any line end gets two.
    if (!ends_with("\r\n\r\n")) {
      if (!ends_with("\r\n")) buf += "\r\n";
      buf += "\r\n";
    }
    buf.append(text_prefix);

    // Close the multiparts the prefix has cut off.
    std::vector<std::string> boundaries;
    std::size_t pos = 0;
    // Searches the whole buffer and not just the top header, since the boundaries of inner
    // multiparts are declared in part headers further down.
    while (auto hit = find_ascii_ci(buf, pos, "content-type:")) {
      // 13 is the length of "content-type:".
      std::size_t field_start = *hit + 13;
      std::size_t field_end = field_start;
      while (true) {
        std::size_t lf = buf.find('\n', field_end);
        if (lf == std::string::npos) {
          field_end = buf.size();
          break;
        }
        // A line starting with a blank or tab continues the folded header, so the boundary may
        // stand there. Setting field_end past this line feed makes the next search move on.
        if (lf + 1 < buf.size() && (buf[lf + 1] == ' ' || buf[lf + 1] == '\t')) {
          field_end = lf + 1;
          continue;
        }
        field_end = lf;
        break;
      }
      std::string_view field = std::string_view(buf).substr(field_start, field_end - field_start);
      std::size_t fpos = 0;
      while (auto b = find_ascii_ci(field, fpos, "boundary=")) {
        // 9 is the length of "boundary=".
        std::size_t v = *b + 9;
        std::string value;
        // A quoted value may contain blanks and semicolons and runs to the closing quote. The line
        // end also stops it, so a missing quote cannot swallow the lines that follow.
        if (v < field.size() && field[v] == '"') {
          std::size_t e = v + 1;
          while (e < field.size() && field[e] != '"' && field[e] != '\r' && field[e] != '\n') ++e;
          value = std::string(field.substr(v + 1, e - v - 1));
          fpos = e;
        } else {
          std::size_t e = v;
          while (e < field.size() && field[e] != ';' && field[e] != ' ' && field[e] != '\t' && field[e] != '\r' &&
                 field[e] != '\n') {
            ++e;
          }
          value = std::string(field.substr(v, e - v));
          fpos = e;
        }
        // fpos has already moved past this value, so skipping an empty one cannot loop forever.
        if (value.empty()) continue;
        if (std::find(boundaries.begin(), boundaries.end(), value) == boundaries.end()) {
          boundaries.push_back(std::move(value));
        }
      }
      pos = field_end;
    }
    // Outer boundaries are normally declared before inner ones, so closing in reverse order ends
    // the inner multipart first: with A around B, "--B--" is written before "--A--".
    for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it) {
      // The prefix may stop in the middle of a line, and a delimiter is recognised only at the
      // start of one.
      buf += "\r\n--";
      buf += *it;
      buf += "--\r\n";
    }

    auto msg = MessageParser::default_().parse_(buf, kDefaultDepth, false);
    if (!msg) return out;
    auto sender = from_email_of(*msg);
    std::optional<std::string_view> sender_view;
    if (sender) sender_view = *sender;
    out.invite_type = compute_invite_type_from_prefix(find_ics_part_in_prefix(msg->parts), sender_view);

    // The flag is worked out only when a calendar part is present; in other cases it keeps its
    // default. The tests largely follow those of collect_attachments and should be kept in step
    // with them.
    if (find_ics_part(msg->parts)) {
      bool any = false;
      auto in_list = [](const std::vector<std::size_t>& l, std::size_t i) {
        return std::find(l.begin(), l.end(), i) != l.end();
      };
      for (std::size_t i = 0; i < msg->parts.size() && !any; ++i) {
        const MessagePart& p = msg->parts[i];
        bool is_body = in_list(msg->text_body_parts, i) || in_list(msg->html_body_parts, i);
        if (is_body) {
          // A part listed as a body counts as an attachment only when it holds inline bytes and
          // has no Content-ID.
          any = p.body.kind == PartType::Kind::InlineBytes && !p.content_id();
          continue;
        }
        if (p.body.kind == PartType::Kind::NestedMessage || p.body.kind == PartType::Kind::Multipart) continue;
        const ContentType* ct = p.content_type();
        if (!ct) {
          any = true;
          continue;
        }
        if (is_text_body_type(ct) && !p.attachment_name() && !disposition_is(p, "attachment")) continue;
        if (ct->main_type.view() == "multipart") continue;
        // A Content-ID on an inline part or an image is enough to leave it out here.
        // collect_attachments also asks whether the HTML refers to it.
        if (disposition_is(p, "inline") && p.content_id()) continue;
        if (p.content_id() && ct->main_type.view() == "image") continue;
        if (is_ics_mime(mime_of(*ct))) continue;
        any = true;
      }
      out.has_attachments = any;
    }
    out.preview = preview_from_message(*msg);
  } catch (...) {
    warn("[Parser] prefix 파생 패닉 — 이 메시지는 preview·invite_type 없이 저장한다");
    // A fresh object is returned, so fields filled before the exception are not passed on half
    // complete.
    return PrefixDerived{};
  }
  return out;
}

// ---------------------------------------------------------------- bodies and attachments

std::vector<std::size_t> body_positions(const std::vector<MessagePart>& parts, const std::vector<std::size_t>& list) {
  // Returns positions within `list`, not part indexes, because body_html and body_text take
  // positions. Of a multipart/alternative only one branch is used: with plain parts 1 and 2 as its
  // children and list {1, 2}, the result is {0}.
  std::vector<char> has_body(parts.size(), 0);
  for (std::size_t idx : list) {
    if (idx < parts.size() && parts[idx].body.is_text_or_html()) has_body[idx] = 1;
  }
  // Runs backwards so that children are settled before their multipart, which relies on a child
  // having a higher index than its parent.
  for (std::size_t i = parts.size(); i-- > 0;) {
    const PartType& b = parts[i].body;
    if (b.kind != PartType::Kind::Multipart) continue;
    for (std::size_t c : b.children) {
      if (c < parts.size() && has_body[c]) {
        has_body[i] = 1;
        break;
      }
    }
  }
  std::vector<char> used(parts.size(), 0);
  std::vector<char> visited(parts.size(), 0);
  std::vector<std::size_t> stack;
  if (!parts.empty()) stack.push_back(0);
  while (!stack.empty()) {
    std::size_t i = stack.back();
    stack.pop_back();
    // The visited marks stop a part from being handled twice, even if the child lists should refer
    // back to an earlier part.
    if (i >= parts.size() || visited[i]) continue;
    visited[i] = 1;
    const MessagePart& p = parts[i];
    if (p.body.kind != PartType::Kind::Multipart) {
      if (has_body[i]) used[i] = 1;
      continue;
    }
    const ContentType* ct = p.content_type();
    bool alternative = ct && ct->subtype && ct->subtype->view() == "alternative";
    const auto& ch = p.body.children;
    if (alternative) {
      // The first child that leads to a body from `list` stands for the whole group. As has_body
      // depends on the list, the HTML and the text call may choose different branches.
      for (std::size_t c : ch) {
        if (c < parts.size() && has_body[c]) {
          stack.push_back(c);
          break;
        }
      }
    } else {
      for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
    }
  }
  // Positions come out in the order of `list`, whatever order the walk took.
  std::vector<std::size_t> out;
  for (std::size_t pos = 0; pos < list.size(); ++pos) {
    if (list[pos] < parts.size() && used[list[pos]]) out.push_back(pos);
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> body_from_msg(const Message& msg) {
  return bodies_of(msg, nullptr);
}

namespace {
// `first_text`, when given, is the first text body already taken from the message (it is handed over).
std::pair<std::optional<std::string>, std::optional<std::string>> bodies_of(const Message& msg,
                                                                            std::optional<Text>* first_text) {
  // Several bodies of one kind are joined with a line feed. A result stays unset when no position
  // yields a body, which keeps it distinct from an empty body.
  std::optional<std::string> html, text;
  for (std::size_t pos : body_positions(msg.parts, msg.html_body_parts)) {
    if (auto h = msg.body_html(pos)) {
      if (html) {
        html->push_back('\n');
        html->append(h->view());
      } else {
        html = std::move(*h).take_string();  // a converted body is handed over, not copied
      }
    }
  }
  for (std::size_t pos : body_positions(msg.parts, msg.text_body_parts)) {
    // Position 0 takes over the text converted earlier, leaving *first_text moved from; other
    // positions are fetched from the message.
    auto t = pos == 0 && first_text ? std::move(*first_text) : msg.body_text(pos);
    if (t) {
      if (text) {
        text->push_back('\n');
        text->append(t->view());
      } else {
        text = std::move(*t).take_string();
      }
    }
  }
  return {std::move(html), std::move(text)};
}
}  // namespace

namespace {

// Decodes quoted-printable to raw bytes, or returns nullopt at the first malformed escape so that
// the caller can fall back. Once a carriage return has been seen, later line breaks are written as
// CRLF, otherwise as a bare line feed.
std::optional<std::string> redecode_qp(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  bool crlf = false;
  // Length of the output up to the last byte that must survive. At a line break the output is cut
  // back to it, which removes blanks that stood unencoded at the end of the line.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      std::size_t j = i + 1;
      if (j + 1 < in.size() + 1 && j < in.size() && hex_value(static_cast<unsigned char>(in[j])) >= 0) {
        if (j + 1 >= in.size() || hex_value(static_cast<unsigned char>(in[j + 1])) < 0) return std::nullopt;
        out.push_back(static_cast<char>((hex_value(static_cast<unsigned char>(in[j])) << 4) |
                                        hex_value(static_cast<unsigned char>(in[j + 1]))));
        // An encoded byte is kept even when it is a blank, so "a=20" before a line break retains
        // its space while a bare trailing blank is lost.
        keep = out.size();
        i = j + 1;
        continue;
      }
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t' || in[j] == '\f')) ++j;
      // An equals sign followed by optional blanks and a line end is a soft break: it joins the
      // lines and writes nothing. At the end of the input it is accepted in the same way.
      if (j < in.size() && in[j] == '\r') {
        crlf = true;
        ++j;
      }
      if (j >= in.size()) {
        i = j;
        continue;
      }
      if (in[j] == '\n') {
        i = j;
        continue;
      }
      return std::nullopt;
    }
    if (c == '\r') {
      crlf = true;
      continue;
    }
    if (c == '\n') {
      out.resize(keep);
      if (crlf) out.push_back('\r');
      out.push_back('\n');
      keep = out.size();
      continue;
    }
    out.push_back(c);
    if (c != ' ' && c != '\t' && c != '\f') keep = out.size();
  }
  return out;
}

// Decodes base64 and skips white space between symbols. A character that is neither a symbol,
// white space nor padding gives nullopt, apart from byte 0xFF, which ends the input.
std::optional<std::string> redecode_base64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : in) {
    if (c == 0xFF) break;
    int v = kBase64Table[c];
    if (v >= 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      // Four values of six bits fill three bytes: 19, 22, 5 and 46 make 77, 97 and 110. The casts
      // keep the low eight bits of each shift.
      if (++pending == 4) {
        out.push_back(static_cast<char>(bits >> 16));
        out.push_back(static_cast<char>(bits >> 8));
        out.push_back(static_cast<char>(bits));
        bits = 0;
        pending = 0;
      }
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') {
      // Padding flushes an incomplete group. Two symbols hold 12 bits, of which the lower 4 are
      // dropped; three hold 18 bits and give two bytes. A second equals sign finds nothing
      // pending, and decoding may then go on with a new group.
      if (pending == 1 || pending == 2) {
        out.push_back(static_cast<char>(pending == 1 ? (bits << 2) : (bits >> 4)));
      } else if (pending == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
      }
      bits = 0;
      pending = 0;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

}  // namespace

// A part with a Content-Type returns its decoded contents. A text part without one is decoded
// again from its range in raw, with contents() as the fallback if that fails, so raw must be the
// buffer the message was parsed from.
std::string part_bytes(std::string_view raw, const MessagePart& part) {
  if (part.content_type()) return std::string(part.contents());
  // The offsets are checked before use, since substr throws when the start lies beyond the end.
  if (part.body.is_text_or_html() && part.body_start <= part.body_end && part.body_end <= raw.size()) {
    std::string_view range = raw.substr(part.body_start, part.body_end - part.body_start);
    std::optional<std::string> r;
    switch (part.transfer_encoding) {
      case TransferEncoding::None:
        r = std::string(range);
        break;
      case TransferEncoding::QuotedPrintable:
        r = redecode_qp(range);
        break;
      case TransferEncoding::Base64:
        r = redecode_base64(range);
        break;
    }
    if (r) return std::move(*r);
  }
  return std::string(part.contents());
}

// White space is trimmed again after the brackets are removed, so " < logo > " becomes "logo".
std::string trim_cid(std::string_view id) {
  std::string_view s = trim_unicode_ws(id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return std::string(trim_unicode_ws(s));
}

// Gathers the references of all HTML bodies once, so that later questions are plain set lookups.
HtmlCidHaystack::HtmlCidHaystack(const Message& msg) {
  for (std::size_t i = 0; i < msg.html_body_parts.size(); ++i) {
    if (auto h = msg.body_html(i)) collect_cid_refs(h->view(), refs_);
  }
}

// The identifier gets the same trimming and lower-casing as the stored references; changing one
// side alone would make lookups fail. An empty identifier matches nothing.
bool HtmlCidHaystack::references(std::string_view content_id) const {
  std::string t = trim_cid(content_id);
  if (t.empty()) return false;
  return refs_.count(unicode_lower(t)) > 0;
}

// Adds the identifiers that the HTML refers to with "cid:" after an equals sign or inside
// url(...). They are unescaped, trimmed and lower-cased: src="cid:Logo%2D1" adds "logo-1".
// Mentions in running text are not counted.
void collect_cid_refs(std::string_view html, std::unordered_set<std::string>& set) {
  std::size_t from = 0;
  while (auto hit = find_ascii_ci(html, from, "cid:")) {
    std::size_t at = *hit;
    std::size_t value_start = at + 4;
    // A hit that is rejected below resumes the search just after its "cid:".
    from = value_start;
    // What stands before the hit.
    std::string_view before = html.substr(0, at);
    while (!before.empty() && is_ascii_ws(before.back())) before.remove_suffix(1);
    enum { NoQuote, Double, Single, Entity } quote = NoQuote;
    std::string entity;
    if (!before.empty() && (before.back() == '"' || before.back() == '\'')) {
      quote = before.back() == '"' ? Double : Single;
      before.remove_suffix(1);
    } else {
      // The quote can itself be written as a character reference, as in a style attribute that
      // holds url(&quot;cid:a&quot;).
      for (std::string_view e : {"&quot;", "&#34;", "&#39;", "&apos;"}) {
        if (before.size() >= e.size() && ascii_ieq(before.substr(before.size() - e.size()), e)) {
          quote = Entity;
          entity = std::string(e);
          before.remove_suffix(e.size());
          break;
        }
      }
    }
    if (quote != NoQuote) {
      while (!before.empty() && is_ascii_ws(before.back())) before.remove_suffix(1);
    }
    bool counts = !before.empty() && before.back() == '=';
    if (!counts) {
      std::string_view b = before;
      if (!b.empty() && b.back() == '(') {
        b.remove_suffix(1);
        while (!b.empty() && is_ascii_ws(b.back())) b.remove_suffix(1);
        counts = b.size() >= 3 && ascii_ieq(b.substr(b.size() - 3), "url");
      }
    }
    if (!counts) continue;
    std::size_t end = html.size();
    if (quote == NoQuote) {
      std::size_t i = value_start;
      while (i < html.size()) {
        char c = html[i];
        if (is_ascii_ws(c) || c == '"' || c == '\'' || c == ')' || c == '>') break;
        ++i;
      }
      end = i;
    } else if (quote == Double || quote == Single) {
      char q = quote == Double ? '"' : '\'';
      std::size_t e = html.find(q, value_start);
      // With no closing quote the value ends at the next '>', or at the end of the HTML if there
      // is none.
      if (e == std::string_view::npos) e = html.find('>', value_start);
      end = e == std::string_view::npos ? html.size() : e;
    } else {
      auto e = find_ascii_ci(html, value_start, entity);
      std::size_t e2 = html.find_first_of("\"'>", value_start);
      std::size_t a = e ? *e : std::string_view::npos;
      // The value ends at the matching reference or at a literal quote or '>', whichever comes
      // first. npos is the largest value, so min ignores an end that was not found.
      end = std::min(a, e2);
      if (end == std::string_view::npos) end = html.size();
    }
    std::string_view value = html.substr(value_start, end - value_start);
    from = end;
    // Character references.
    std::string v;
    // Character references are resolved before percent escapes, the order in which HTML and then
    // the URL are read: "a&#37;20b" first becomes "a%20b" and then "a b".
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '&') {
        v.push_back(value[i]);
        continue;
      }
      std::size_t semi = value.find(';', i + 1);
      // A reference has at most eight characters between '&' and ';'. Anything longer is treated
      // as a plain ampersand, and reading goes on with the character after it.
      if (semi == std::string_view::npos || semi - i > 9) {
        v.push_back('&');
        continue;
      }
      std::string name = ascii_lower_str(value.substr(i + 1, semi - i - 1));
      std::optional<char32_t> cp;
      if (name == "lt") cp = U'<';
      else if (name == "gt") cp = U'>';
      else if (name == "amp") cp = U'&';
      else if (name == "quot") cp = U'"';
      else if (name == "apos") cp = U'\'';
      else if (name.size() > 1 && name[0] == '#') {
        std::string_view num = std::string_view(name).substr(1);
        int base = 10;
        if (!num.empty() && num[0] == 'x') {
          base = 16;
          num.remove_prefix(1);
        }
        if (!num.empty() && num[0] == '+') num.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !num.empty();
        for (char c : num) {
          int d = base == 16 ? hex_value(static_cast<unsigned char>(c)) : (c >= '0' && c <= '9' ? c - '0' : -1);
          // Stopping once n exceeds the Unicode range also keeps the multiplication below from
          // overflowing.
          if (d < 0 || n > 0x10FFFF) {
            ok = false;
            break;
          }
          n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        // A surrogate or a value beyond Unicode leaves the '&' as it is.
        if (ok && n <= 0x10FFFF && !(n >= 0xD800 && n <= 0xDFFF)) cp = static_cast<char32_t>(n);
      }
      if (!cp) {
        v.push_back('&');
        continue;
      }
      utf8::append(v, *cp);
      i = semi;
    }
    // Percent-decoding.
    std::string bytes;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // An escape needs two hex digits after the percent sign; an incomplete one such as "%4" at
      // the end is copied as it stands.
      if (v[i] == '%' && i + 2 < v.size() && hex_value(static_cast<unsigned char>(v[i + 1])) >= 0 &&
          hex_value(static_cast<unsigned char>(v[i + 2])) >= 0) {
        bytes.push_back(static_cast<char>((hex_value(static_cast<unsigned char>(v[i + 1])) << 4) |
                                          hex_value(static_cast<unsigned char>(v[i + 2]))));
        i += 2;
      } else {
        bytes.push_back(v[i]);
      }
    }
    std::string id = trim_cid(utf8::lossy(bytes));
    if (!id.empty()) set.insert(unicode_lower(id));
  }
}

// Lists the attachments with their part indexes. The position in the result is the ordinal used
// for extraction, so a change to the filters or the order changes which part an ordinal means.
std::vector<std::pair<std::size_t, ParsedAttachment>> collect_attachments(const Message& msg) {
  struct Item {
    std::size_t index;
    ParsedAttachment a;
    bool body;
    bool calendar;
  };
  // Built at the first part that asks: gathering the references means rendering every HTML body, and most
  // messages have no part with a Content-ID.
  std::optional<HtmlCidHaystack> haystack;
  auto referenced = [&](std::string_view content_id) {
    if (!haystack) haystack.emplace(msg);
    return haystack->references(content_id);
  };
  std::vector<char> in_body(msg.parts.size(), 0);
  for (std::size_t i : msg.html_body_parts)
    if (i < in_body.size()) in_body[i] = 1;
  for (std::size_t i : msg.text_body_parts)
    if (i < in_body.size()) in_body[i] = 1;

  std::vector<Item> items;
  for (std::size_t i = 0; i < msg.parts.size(); ++i) {
    const MessagePart& p = msg.parts[i];
    bool body = in_body[i];
    // Parts shown as a body are left out, except for inline bytes without a Content-ID, which
    // nothing in the HTML could refer to.
    if (body && !(p.body.kind == PartType::Kind::InlineBytes && !p.content_id())) continue;
    if (p.body.kind == PartType::Kind::Multipart) continue;
    const ContentType* ct = p.content_type();
    auto name = p.attachment_name();
    bool attachment_disp = disposition_is(p, "attachment");
    // An unnamed plain or HTML text not marked as an attachment is taken as message text, even if
    // the parser did not list it as a body.
    if (is_text_body_type(ct) && !name && !attachment_disp) continue;
    if (ct && ct->main_type.view() == "multipart") continue;

    ParsedAttachment a;
    auto cid = p.content_id();
    if (cid) {
      bool inline_disp = disposition_is(p, "inline");
      bool image = ct && ct->main_type.view() == "image";
      // Inline needs both a fitting part and an actual reference in the HTML, so an image that is
      // never referred to remains an ordinary attachment. The cheap tests come first and avoid
      // building the reference set without need.
      a.is_inline = (inline_disp || image) && referenced(*cid);
      a.content_id = std::string(*cid);
    }
    std::optional<std::string> mime;
    if (ct) mime = mime_of(*ct);
    bool calendar = is_ics_mime(mime ? std::optional<std::string_view>(*mime) : std::nullopt);
    if (name) {
      a.filename = std::string(*name);
    } else if (calendar) {
      a.filename = "meeting.ics";
    } else if (p.body.kind == PartType::Kind::NestedMessage && p.body.message) {
      // The subject may yield no usable name; "Unknown" then stands in if the part has a
      // Content-Type, otherwise the file name stays unset.
      a.filename = nested_message_name(*p.body.message);
      if (!a.filename && ct) a.filename = "Unknown";
    } else if (ct) {
      a.filename = "Unknown";
    }
    a.mime_type = mime;
    std::string_view contents = p.contents();
    if (calendar) {
      if (ct) {
        if (auto m = ct->attribute("method")) a.calendar_method = ascii_upper(*m);
      }
      if (!a.calendar_method) a.calendar_method = parse_ical_method(utf8::lossy(contents));
      // Calendar data above the limit is left out of the record, while its size and method are
      // still reported.
      if (contents.size() <= kCalendarContentMax) a.calendar_content = std::string(contents);
    }
    a.size = contents.size();
    if (a.size == 0) a.size = placeholder_size(p);
    items.push_back(Item{i, std::move(a), body, calendar});
  }

  // Exactly one calendar attachment remains: the first with its own name, else the first.
  std::size_t keep = items.size();
  for (std::size_t k = 0; k < items.size(); ++k) {
    // "meeting.ics" is the name given above to unnamed calendar parts, so a part that really bears
    // this name is treated as unnamed too.
    if (items[k].calendar && items[k].a.filename && *items[k].a.filename != "meeting.ics") {
      keep = k;
      break;
    }
  }
  if (keep == items.size()) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (items[k].calendar) {
        keep = k;
        break;
      }
    }
  }
  std::vector<Item> kept;
  kept.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (items[k].calendar && k != keep) continue;
    kept.push_back(std::move(items[k]));
  }
  // Attachments outside the body come first and body parts last, with part order kept inside both
  // groups: parts 1 (body), 3 and 4 are listed as 3, 4, 1.
  std::stable_sort(kept.begin(), kept.end(), [](const Item& x, const Item& y) { return !x.body && y.body; });
  std::vector<std::pair<std::size_t, ParsedAttachment>> out;
  out.reserve(kept.size());
  for (auto& it : kept) out.emplace_back(it.index, std::move(it.a));
  return out;
}

namespace {

// part_bytes of a part of a parse the caller is done with: decoded bytes are handed over, not copied.
std::string take_part_bytes(std::string_view raw, MessagePart& part) {
  const bool data = part.body.kind != PartType::Kind::NestedMessage && part.body.kind != PartType::Kind::Multipart;
  // This empties the part's data, so the part must not be read again afterwards.
  if (part.content_type() && data) return std::move(part.body.data).take_string();
  return part_bytes(raw, part);
}

}  // namespace

// Ordinals start at 1, so ordinal 2 is list[1]. Zero, an ordinal past the end and a failed parse
// all give nullopt.
std::optional<std::string> extract_attachment_by_ordinal(std::string_view raw, std::size_t ordinal) {
  auto msg = MessageParser::default_().parse_(raw, kDefaultDepth, false);
  if (!msg || ordinal == 0) return std::nullopt;
  auto list = collect_attachments(*msg);
  if (ordinal > list.size()) return std::nullopt;
  return take_part_bytes(raw, msg->parts[list[ordinal - 1].first]);
}

// Parses once for several ordinals. The outer nullopt means that the parse failed; a bad ordinal
// gives an empty entry in its own place, so results line up with the request.
std::optional<std::vector<std::optional<std::string>>> extract_attachments_by_ordinals(
    std::string_view raw, const std::vector<std::uint64_t>& ordinals) {
  auto msg = MessageParser::default_().parse_(raw, kDefaultDepth, false);
  if (!msg) return std::nullopt;
  const auto list = collect_attachments(*msg);
  std::vector<std::optional<std::string>> out;
  out.reserve(ordinals.size());
  for (const std::uint64_t ordinal : ordinals) {
    if (ordinal == 0 || ordinal > list.size() || list[ordinal - 1].first >= msg->parts.size()) {
      out.emplace_back();
      continue;
    }
    // The bytes are copied here and not moved out, since the same ordinal may be requested twice.
    out.emplace_back(part_bytes(raw, msg->parts[list[ordinal - 1].first]));
  }
  return out;
}

// Matches the listed name exactly, including generated ones, and ignores inline parts. As names
// can repeat, `skip` says how many matches to pass over: 1 returns the second.
std::optional<std::string> extract_attachment_by_filename(std::string_view raw, std::string_view filename,
                                                          std::size_t skip) {
  auto msg = MessageParser::default_().parse_(raw, kDefaultDepth, false);
  if (!msg) return std::nullopt;
  for (const auto& [idx, a] : collect_attachments(*msg)) {
    if (a.is_inline || !a.filename || *a.filename != filename) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    return take_part_bytes(raw, msg->parts[idx]);
  }
  return std::nullopt;
}

bool is_windows_reserved_name(std::string_view stem) {
  std::string_view s = trim_unicode_ws(std::string_view(stem.data(), stem.size()));
  // Only trailing white space is removed; a leading blank makes the stem a different name.
  s = std::string_view(stem.data(), static_cast<std::size_t>(s.data() + s.size() - stem.data()));
  // Upper-casing makes the test independent of ASCII case: "com1 " is reserved, while "COM10" is
  // not, since only one digit may follow.
  std::string u = ascii_upper(s);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  if (u.size() < 4) return false;
  std::string_view head = std::string_view(u).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view rest = std::string_view(u).substr(3);
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  // Windows also reserves the superscript digits one, two and three after COM and LPT; these are
  // their UTF-8 bytes.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

}  // namespace brimlet::mime_parser::mail
