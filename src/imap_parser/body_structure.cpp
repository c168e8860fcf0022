// BODYSTRUCTURE (RFC 3501 body with its extension data).
#include "imap_parser/grammar.h"

namespace brimlet::imap_parser::detail {
namespace {

// Fields that text, message and basic parts have in common. body_fields fills them in wire order,
// and apply_fields then distributes them over the common and the single-part section of the
// result.
struct BodyFields {
  std::optional<Parameters> params;
  std::optional<Text> id;
  std::optional<Text> description;
  TransferEncoding transfer_encoding;
  std::uint32_t octets = 0;
};

// string SP string, both decoded leniently (invalid UTF-8 becomes U+FFFD).
St param_pair(Ctx& c, const char*& p, std::pair<Text, Text>& out) {
  const char* q = p;
  Bytes name, value;
  if (St st = string(c, q, name); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = string(c, q, value); st != St::ok) return st;
  // Decoded leniently because a strict check would turn one badly encoded parameter, such as a
  // file name, into a mismatch of the enclosing part. Both strings are read first, so an
  // incomplete pair makes no repaired copies.
  out = {lenient_utf8(c, name), lenient_utf8(c, value)};
  p = q;
  return St::ok;
}

// nil / "(" [param-pair *(SP param-pair)] ")"; servers send "()" for no parameters, which gives an empty list.
St body_fld_param(Ctx& c, const char*& p, std::optional<Parameters>& out) {
  const char* q = p;
  St st = nil(c, q);
  if (st == St::ok) {
    // NIL clears the optional, so a caller can tell it from "()", which gives a list that is
    // present but empty.
    out.reset();
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  if (st = byte(c, q, '('); st != St::ok) return st;
  Parameters params;
  if (q == c.end) return c.incomplete(1);
  // Any byte other than ')' has to start a complete pair. A first pair that does not fit therefore
  // fails the list instead of counting as an empty one.
  if (*q != ')') {
    std::pair<Text, Text> pair;
    if (st = param_pair(c, q, pair); st != St::ok) return st;
    params.push_back(pair);
    st = more_elements(c, q, ' ', params,
                       [&](const char*& r, std::pair<Text, Text>& more) { return param_pair(c, r, more); });
    if (st != St::ok) return st;
  }
  if (st = close_paren(c, q); st != St::ok) return st;
  out = std::move(params);
  p = q;
  return St::ok;
}

// Compares the encoding with the known names, ignoring case. The quotes are part of each name, so
// a longer word that merely starts like a known one does not match. A string such as "X-UUENCODE"
// becomes the kind other with its text kept.
St body_fld_enc(Ctx& c, const char*& p, TransferEncoding& out) {
  using K = TransferEncoding::Kind;
  static constexpr std::pair<std::string_view, K> kNames[] = {{"\"7BIT\"", K::seven_bit},
                                                             {"\"8BIT\"", K::eight_bit},
                                                             {"\"BINARY\"", K::binary},
                                                             {"\"BASE64\"", K::base64},
                                                             {"\"QUOTED-PRINTABLE\"", K::quoted_printable}};
  if (p == c.end) return c.incomplete(1);
  if (*p == '"') {
    for (const auto& [name, kind] : kNames) {
      const char* q = p;
      St st = keyword(c, q, name);
      if (st == St::ok) {
        out = TransferEncoding{kind, {}};
        p = q;
        return st;
      }
      // If the input ends inside a name that fits so far, the answer is incomplete, since the rest
      // may still make it a known encoding.
      if (st != St::mismatch) return st;
    }
  }
  // NIL, which servers send for unknown encodings, gives an empty "other" encoding.
  const char* q = p;
  St st = nil(c, q);
  if (st == St::ok) {
    out = TransferEncoding{K::other, {}};
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  Text other;
  if (st = string_utf8(c, p, other); st != St::ok) return st;
  out = TransferEncoding{K::other, other};
  return St::ok;
}

// Parameters, id, description, encoding and size, each separated by one space. What follows
// depends on the kind of part, so the callers read on from there.
St body_fields(Ctx& c, const char*& p, BodyFields& out) {
  const char* q = p;
  if (St st = body_fld_param(c, q, out.params); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring_utf8(c, q, out.id); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring_utf8(c, q, out.description); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = body_fld_enc(c, q, out.transfer_encoding); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  // count instead of number: a size sent as -1 becomes 0 and does not fail the part.
  if (St st = count(c, q, out.octets); st != St::ok) return st;
  p = q;
  return St::ok;
}

// nil / "(" string SP body-fld-param ")"
St body_fld_dsp(Ctx& c, const char*& p, std::optional<ContentDisposition>& out) {
  const char* q = p;
  St st = nil(c, q);
  if (st == St::ok) {
    out.reset();
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  // Filled apart from out, because optional_item treats a mismatch as an absent item. A half-read
  // disposition must not remain in the result.
  ContentDisposition d;
  if (st = byte(c, q, '('); st != St::ok) return st;
  if (st = string_utf8(c, q, d.disposition_type); st != St::ok) return st;
  if (st = sp(c, q); st != St::ok) return st;
  if (st = body_fld_param(c, q, d.params); st != St::ok) return st;
  if (st = close_paren(c, q); st != St::ok) return st;
  out = std::move(d);
  p = q;
  return St::ok;
}

// nstring (one tag) / "(" string *(SP string) ")"
St body_fld_lang(Ctx& c, const char*& p, std::optional<std::vector<Text>>& out) {
  // All forms end up as a list: "en" gives one tag, ("en" "fr") gives two, and NIL clears out.
  std::optional<Text> one;
  St st = nstring_utf8(c, p, one);
  if (st == St::ok) {
    if (one) {
      out = std::vector<Text>{*one};
    } else {
      out.reset();
    }
    return st;
  }
  if (st != St::mismatch) return st;
  const char* q = p;
  if (st = byte(c, q, '('); st != St::ok) return st;
  std::vector<Text> tags;
  Text t;
  if (st = string_utf8(c, q, t); st != St::ok) return st;
  tags.push_back(t);
  if (st = more_elements(c, q, ' ', tags, [&](const char*& r, Text& more) { return string_utf8(c, r, more); });
      st != St::ok)
    return st;
  if (st = close_paren(c, q); st != St::ok) return st;
  out = std::move(tags);
  p = q;
  return St::ok;
}

// Reads one extension value whose meaning is not known: a number, a string, NIL, or a list of such
// values. The input (1 ("a" NIL)) becomes a list of the number 1 and an inner list. NIL is stored
// as the kind string with no text.
St body_extension(Ctx& c, const char*& p, BodyExtension& out) {
  DepthGuard guard(c);
  // Lists recurse, so the guard limits how deep the input can drive the stack. The result is fatal
  // and not a mismatch, which keeps callers from trying further alternatives.
  if (!guard.ok()) return c.fatal(p, "body structure nested too deeply");
  std::uint32_t n;
  St st = number(c, p, n);
  if (st == St::ok) {
    out = BodyExtension{BodyExtension::Kind::number, n, {}, {}};
    return st;
  }
  if (st != St::mismatch) return st;
  std::optional<Text> s;
  st = nstring_utf8(c, p, s);
  if (st == St::ok) {
    out = BodyExtension{BodyExtension::Kind::string, 0, s, {}};
    return st;
  }
  if (st != St::mismatch) return st;
  const char* q = p;
  if (st = byte(c, q, '('); st != St::ok) return st;
  // Starts with one element that the first value is parsed into, so a list must hold at least one
  // value.
  std::vector<BodyExtension> list(1);
  if (st = body_extension(c, q, list.back()); st != St::ok) return st;
  auto another = [&](const char*& r, BodyExtension& more) { return body_extension(c, r, more); };
  if (st = more_elements(c, q, ' ', list, another); st != St::ok) return st;
  if (st = close_paren(c, q); st != St::ok) return st;
  out = BodyExtension{BodyExtension::Kind::list, 0, {}, std::move(list)};
  p = q;
  return St::ok;
}

// One optional extension item: SP item. Absent when no SP follows or the item does not fit (the input then stays
// before the SP and the next item is tried there).
template <typename F>
St optional_item(Ctx& c, const char*& p, F&& item) {
  if (p == c.end) return c.incomplete(1);
  if (*p != ' ') return St::ok;
  const char* r = p + 1;
  St st = item(r);
  if (st == St::ok) p = r;
  // Only a mismatch counts as absence. Incomplete has to go up, or an item that is still arriving
  // would be taken as left out.
  return st == St::mismatch ? St::ok : st;
}

// The items every extension ends with: disposition, language, location and then any number of extensions.
St extension_tail(Ctx& c, const char*& p, BodyStructure& out) {
  // An omitted disposition does not shift the rest. With ("en" "fr") in this place, body_fld_dsp
  // takes "en" as the type and fails at "fr", after which body_fld_lang reads the same bytes as
  // two languages.
  if (St st = optional_item(c, p, [&](const char*& r) { return body_fld_dsp(c, r, out.common.disposition); });
      st != St::ok)
    return st;
  if (St st = optional_item(c, p, [&](const char*& r) { return body_fld_lang(c, r, out.common.language); });
      st != St::ok)
    return st;
  if (St st = optional_item(c, p, [&](const char*& r) { return nstring_utf8(c, r, out.common.location); });
      st != St::ok)
    return st;
  // Collects the remaining values until no space follows or a value does not fit. In the second
  // case p stays before the space, and close_paren in body skips trailing spaces.
  for (;;) {
    if (p == c.end) return c.incomplete(1);
    if (*p != ' ') break;
    const char* r = p + 1;
    BodyExtension ext;
    St st = body_extension(c, r, ext);
    if (st == St::mismatch) break;
    if (st != St::ok) return st;
    out.extensions.push_back(std::move(ext));
    p = r;
  }
  return St::ok;
}

// Extension data of a single part starts with an MD5 string. All of it is optional, so the short
// BODY form passes through here with nothing set.
St ext_1part(Ctx& c, const char*& p, BodyStructure& out) {
  if (St st = optional_item(c, p, [&](const char*& r) { return nstring_utf8(c, r, out.single_part.md5); });
      st != St::ok)
    return st;
  return extension_tail(c, p, out);
}

// A multipart has its parameters, the boundary among them, here after the subtype. Single parts
// have theirs at the front, in body_fields.
St ext_mpart(Ctx& c, const char*& p, BodyStructure& out) {
  if (St st = optional_item(c, p, [&](const char*& r) { return body_fld_param(c, r, out.common.params); });
      st != St::ok)
    return st;
  return extension_tail(c, p, out);
}

// Moves the parameters out of f, so f is used up afterwards. The extension parsers that run next
// write other members of out, so neither step overwrites the other.
void apply_fields(BodyStructure& out, BodyFields& f) {
  out.common.params = std::move(f.params);
  out.single_part.id = f.id;
  out.single_part.description = f.description;
  out.single_part.transfer_encoding = f.transfer_encoding;
  out.single_part.octets = f.octets;
}

// A text part is a basic part with a line count after the size: ("TEXT" "PLAIN" NIL NIL NIL "7BIT"
// 340 12) gives 340 octets and 12 lines. The type is stored in upper case however it was sent,
// while the subtype is kept as sent.
St body_type_text(Ctx& c, const char*& p, BodyStructure& out) {
  const char* q = p;
  if (St st = keyword(c, q, "\"TEXT\""); st != St::ok) return st;
  out.kind = BodyStructure::Kind::text;
  out.common.media_type = "TEXT";
  BodyFields f;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = string_utf8(c, q, out.common.media_subtype); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = body_fields(c, q, f); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = count(c, q, out.lines); st != St::ok) return st;
  apply_fields(out, f);
  if (St st = ext_1part(c, q, out); st != St::ok) return st;
  p = q;
  return St::ok;
}

// An attached message: the usual fields, then its envelope, its own structure and a line count.
// The nested structure goes back through body, whose depth guard therefore also limits messages
// forwarded inside messages.
St body_type_msg(Ctx& c, const char*& p, BodyStructure& out) {
  const char* q = p;
  // Type and subtype are matched as one keyword with one space between them, so a part such as
  // "MESSAGE" "DELIVERY-STATUS" mismatches here and is read by body_type_basic.
  if (St st = keyword(c, q, "\"MESSAGE\" \"RFC822\""); st != St::ok) return st;
  out.kind = BodyStructure::Kind::message;
  out.common.media_type = "MESSAGE";
  out.common.media_subtype = "RFC822";
  BodyFields f;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = body_fields(c, q, f); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  out.envelope = std::make_unique<Envelope>();
  if (St st = envelope(c, q, *out.envelope); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  out.body = std::make_unique<BodyStructure>();
  if (St st = body(c, q, *out.body); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = count(c, q, out.lines); st != St::ok) return st;
  apply_fields(out, f);
  if (St st = ext_1part(c, q, out); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Takes a part of any type that starts with a string, such as "IMAGE" "PNG". A multipart starts
// with a parenthesis instead, fails at the first string and goes on to body_type_mpart.
St body_type_basic(Ctx& c, const char*& p, BodyStructure& out) {
  const char* q = p;
  out.kind = BodyStructure::Kind::basic;
  if (St st = string_utf8(c, q, out.common.media_type); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = string_utf8(c, q, out.common.media_subtype); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  BodyFields f;
  if (St st = body_fields(c, q, f); st != St::ok) return st;
  apply_fields(out, f);
  if (St st = ext_1part(c, q, out); st != St::ok) return st;
  p = q;
  return St::ok;
}

// One or more bodies with nothing between them, then the subtype, as in ((...)(...) "MIXED"). The
// server does not send the word MULTIPART in this form, so the type is filled in here.
St body_type_mpart(Ctx& c, const char*& p, BodyStructure& out) {
  const char* q = p;
  out.kind = BodyStructure::Kind::multipart;
  out.common.media_type = "MULTIPART";
  out.parts.emplace_back();
  if (St st = body(c, q, out.parts.back()); st != St::ok) return st;
  for (;;) {
    if (q == c.end) return c.incomplete(1);
    if (*q != '(') break;  // a body cannot start here; the list ends (as trying one would show)
    BodyStructure child;
    const char* r = q;
    St st = body(c, r, child);
    if (st == St::mismatch) break;
    if (st != St::ok) return st;
    out.parts.push_back(std::move(child));
    q = r;
  }
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = string_utf8(c, q, out.common.media_subtype); st != St::ok) return st;
  if (St st = ext_mpart(c, q, out); st != St::ok) return st;
  p = q;
  return St::ok;
}

}  // namespace

// Reads one parenthesised part by trying the four layouts in turn. It is the entry for nested
// parts as well, and each level takes a depth guard before it does anything else.
St body(Ctx& c, const char*& p, BodyStructure& out) {
  DepthGuard guard(c);
  if (!guard.ok()) return c.fatal(p, "body structure nested too deeply");
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  // The order matters. body_type_basic also accepts a text part, and would then store the line
  // count as a numeric extension and leave lines unset, so the two specific layouts come before
  // it.
  St (*const alternatives[])(Ctx&, const char*&, BodyStructure&) = {body_type_text, body_type_msg, body_type_basic,
                                                                    body_type_mpart};
  St st = St::mismatch;
  const char* r = q;
  for (auto alternative : alternatives) {
    // A new candidate and a reset r for each layout, so fields written by one that failed halfway
    // do not show up in the next.
    BodyStructure candidate;
    r = q;
    st = alternative(c, r, candidate);
    if (st == St::ok) {
      out = std::move(candidate);
      break;
    }
    // Incomplete stops the search, because the layout may still fit once more bytes arrive.
    if (st != St::mismatch) return st;
  }
  if (st != St::ok) return st;
  // The extension parsers stop quietly at what they cannot read, so leftover content is noticed
  // here, as a missing parenthesis.
  if (St s2 = close_paren(c, r); s2 != St::ok) return s2;
  p = r;
  return St::ok;
}

}  // namespace brimlet::imap_parser::detail

namespace brimlet::imap_parser {
// The input starts at the opening parenthesis, without the item name before it.
Outcome<BodyStructure> parse_body_structure(Bytes in) { return detail::run<BodyStructure>(in, detail::body); }
}  // namespace brimlet::imap_parser
