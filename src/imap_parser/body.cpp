// FETCH data items (RFC 3501 msg-att, CONDSTORE MODSEQ, the Gmail X-GM items), section specifiers and envelopes.
#include <array>

#include "imap_parser/grammar.h"

namespace brimlet::imap_parser::detail {
namespace {

// "(" [astring *(SP astring)] [SP] ")": the header field names of HEADER.FIELDS.
St header_list(Ctx& c, const char*& p, std::vector<Bytes>& names) {
  // Parsing runs on the copy q, and p moves only after the closing parenthesis, so on a mismatch
  // the caller can try another production from the same place. The productions below follow the
  // same pattern.
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  names.clear();
  Bytes name;
  St st = astring(c, q, name);
  // A mismatch on the first name means the list may be empty, as in "()", and the parenthesis
  // check decides. Incomplete and fatal go straight up, since neither says that the name is
  // absent.
  if (st == St::ok) {
    names.push_back(name);
    st = more_elements(c, q, ' ', names, [&](const char*& r, Bytes& more) { return astring(c, r, more); });
    if (st != St::ok) return st;
  } else if (st != St::mismatch) {
    return st;
  }
  if (St s2 = close_paren(c, q); s2 != St::ok) return s2;
  p = q;
  return St::ok;
}

// "HEADER.FIELDS" [".NOT"] SP header-list / "HEADER" / "TEXT"
St section_msgtext(Ctx& c, const char*& p, SectionText& out, std::optional<HeaderFieldList>& fields) {
  const char* q = p;
  // HEADER.FIELDS goes before HEADER because the shorter word is its prefix. In the other order
  // HEADER would match and leave ".FIELDS" unread, and the section would then fail at its closing
  // bracket.
  St st = keyword(c, q, "HEADER.FIELDS");
  if (st == St::ok) {
    HeaderFieldList list;
    // A mismatch here just means the list is not negated: keyword leaves q in place, and the space
    // before the list is read next.
    St s2 = keyword(c, q, ".NOT");
    if (s2 == St::incomplete || s2 == St::fatal) return s2;
    list.negated = s2 == St::ok;
    s2 = sp(c, q);
    if (s2 == St::ok) s2 = header_list(c, q, list.names);
    if (s2 == St::ok) {
      out = SectionText::header;
      fields = std::move(list);
      p = q;
      return St::ok;
    }
    if (s2 != St::mismatch) return s2;
  } else if (st != St::mismatch) {
    return st;
  }
  // When the field list does not fit, the attempt starts over from p with plain HEADER.
  q = p;
  st = keyword(c, q, "HEADER");
  if (st == St::ok) {
    out = SectionText::header;
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  st = keyword(c, q, "TEXT");
  if (st == St::ok) {
    out = SectionText::text;
    p = q;
  }
  return st;
}

// "[" [section-spec] "]"
St section(Ctx& c, const char*& p, std::optional<SectionSpec>& out) {
  const char* q = p;
  if (St st = byte(c, q, '['); st != St::ok) return st;
  // For "[]" neither a text keyword nor a number matches, so out stays empty and the bracket check
  // succeeds. That is the form for the entire message.
  out.reset();
  SectionText text;
  std::optional<HeaderFieldList> fields;
  St st = section_msgtext(c, q, text, fields);
  if (st == St::ok) {
    out.emplace();
    out->kind = SectionSpec::Kind::whole_message;
    out->text = text;
    out->fields = std::move(fields);
  } else if (st != St::mismatch) {
    return st;
  } else {
    std::uint32_t n;
    st = number(c, q, n);
    if (st == St::ok) {
      out.emplace();
      out->kind = SectionSpec::Kind::part;
      out->parts.push_back(n);
      // number succeeds only when a byte follows the digits, so *q can be read without an end
      // check. In "[1.2.MIME]" the loop collects 1 and 2, then stops with q on the dot before
      // MIME, because no number follows that dot.
      while (*q == '.') {
        const char* r = q + 1;
        st = number(c, r, n);
        if (st == St::mismatch) break;
        if (st != St::ok) return st;
        out->parts.push_back(n);
        q = r;
      }
      // A dot that is followed by no known word leaves q on the dot, so "[1.FOO]" is refused at
      // the closing bracket.
      if (*q == '.') {
        const char* r = q + 1;
        st = section_msgtext(c, r, text, fields);
        // MIME is accepted only after a part number. A bare "[MIME]" matches neither alternative
        // above and fails at the bracket.
        if (st == St::mismatch) {
          st = keyword(c, r, "MIME");
          // Set before the outcome of keyword is known, which does no harm because text is copied
          // to out only on ok.
          text = SectionText::mime;
        }
        if (st == St::ok) {
          out->text = text;
          out->fields = std::move(fields);
          q = r;
        } else if (st != St::mismatch) {
          return st;
        }
      }
    } else if (st != St::mismatch) {
      return st;
    }
  }
  if (St s2 = byte(c, q, ']'); s2 != St::ok) return s2;
  p = q;
  return St::ok;
}

// Reads the content form of BODY: a section, an optional origin in angle brackets, a space and the
// data. For "BODY[1]<0> {5}" followed by a line end and five bytes, the origin is 0 and the data
// is those five bytes. The structure forms "BODY (" and "BODYSTRUCTURE" fail here at the missing
// '[' with p unmoved, so known_item can go on to them.
St body_section(Ctx& c, const char*& p, AttributeValue& out) {
  const char* q = p;
  if (St st = keyword(c, q, "BODY"); st != St::ok) return st;
  AttributeValue::BodySection v;
  if (St st = section(c, q, v.section); st != St::ok) return st;
  // The closing bracket may be the last byte received, and whether an origin follows cannot be
  // told before the next one arrives.
  if (q == c.end) return c.incomplete(1);
  // The origin is read on r, so a malformed one leaves q on the '<' and the space check below
  // reports the mismatch.
  if (*q == '<') {
    const char* r = q + 1;
    std::uint32_t origin;
    St st = number(c, r, origin);
    if (st == St::ok) st = byte(c, r, '>');
    if (st == St::ok) {
      v.origin = origin;
      q = r;
    } else if (st != St::mismatch) {
      return st;
    }
  }
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, v.data); st != St::ok) return st;
  out.value = std::move(v);
  p = q;
  return St::ok;
}

// Four strings in fixed order, each of which may be NIL. They go into out as they are read, so
// after a failure out can hold part of an address and must not be used.
St address(Ctx& c, const char*& p, Address& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  if (St st = nstring(c, q, out.name); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.adl); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.mailbox); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.host); st != St::ok) return st;
  if (St st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// nil / "(" 1*(address [SP]) ")"; the empty "()" that some servers send gives an empty list.
St address_list(Ctx& c, const char*& p, std::optional<std::vector<Address>>& out) {
  const char* q = p;
  St st = nil(c, q);
  if (st == St::ok) {
    out.reset();
    p = q;
    return st;
  }
  if (st != St::mismatch) return st;
  if (st = byte(c, q, '('); st != St::ok) return st;
  std::vector<Address> list;
  // Probes for an empty list on a copy. If the probe fails, q is still at the first address, and
  // an input that ends here is reported as incomplete by the address parser below.
  if (const char* r = q; close_paren(c, r) == St::ok) {
    out = std::move(list);
    p = r;
    return St::ok;
  }
  // One object serves for the whole list. A successful parse sets or clears all four fields, so
  // nothing of the previous address remains in the next.
  Address a;
  if (st = address(c, q, a); st != St::ok) return st;
  list.push_back(a);
  for (;;) {
    if (q == c.end) return c.incomplete(1);
    // The space between addresses is optional, so "(...)(...)" and "(...) (...)" both give two
    // entries.
    if (*q == ' ') ++q;
    const char* r = q;
    st = address(c, r, a);
    if (st == St::mismatch) break;
    if (st != St::ok) return st;
    list.push_back(a);
    q = r;
  }
  if (st = close_paren(c, q); st != St::ok) return st;
  out = std::move(list);
  p = q;
  return St::ok;
}

// "(" mod-sequence ")"; the "(-1)" some servers send for a mailbox without mod-sequences reads as 0.
St mod_seq(Ctx& c, const char*& p, std::uint64_t& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  const bool negative = q < c.end && *q == '-';
  if (negative) ++q;
  if (St st = number64(c, q, out); st != St::ok) return st;
  // The digits after the sign are read only to get past them. Any negative number gives 0, not
  // just -1.
  if (negative) out = 0;
  if (St st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// "<kw>" then the value production; returns the keyword's outcome when it does not match.
template <typename F>
St item(Ctx& c, const char*& p, std::string_view kw, F&& value) {
  const char* q = p;
  if (St st = keyword(c, q, kw); st != St::ok) return st;
  // The value is read from q as well, so if it does not fit, p is still before the keyword and the
  // caller can try another item name.
  if (St st = value(q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Names that known_item handles. unknown_item refuses them, so a known item with a bad value is
// reported instead of being skipped as something unknown. A name added to known_item belongs here
// too.
constexpr std::array<std::string_view, 14> kKnownItems = {
    "BODY",        "BODYSTRUCTURE", "ENVELOPE",    "INTERNALDATE", "FLAGS",       "MODSEQ",     "RFC822",
    "RFC822.HEADER", "RFC822.SIZE", "RFC822.TEXT", "UID",          "X-GM-LABELS", "X-GM-MSGID", "X-GM-THRID"};

// attribute recognises this reason by comparing pointers, not text, so unknown_item has to pass
// this very constant.
constexpr const char* kMalformedItem = "malformed FETCH data item";


// An item this parser does not know: name [section] [<partial>] SP value, skipped whole. A known item name whose
// value did not fit stays a mismatch.
St unknown_item(Ctx& c, const char*& p, AttributeValue& out) {
  // '[' and '<' are atom characters in the class table, so the name scan has to stop at them
  // explicitly. Otherwise the section would become part of the name that is compared with the
  // known ones.
  const char* q = p;
  while (q < c.end && is(kAtomChar, *q) && *q != '[' && *q != '<') ++q;
  if (q == c.end) return c.incomplete(1);
  if (q == p) return c.mismatch(p, "expected a FETCH data item");
  const std::string_view name(p, static_cast<std::size_t>(q - p));
  for (std::string_view known : kKnownItems) {
    if (equal_fold(name, known)) return c.mismatch(p, kMalformedItem);
  }
  if (*q == '[') {
    ++q;
    Bytes ignored;
    for (;;) {
      if (q == c.end) return c.incomplete(1);
      if (*q == ']') break;
      // Strings and literals inside the section are read as units, so a ']' within one does not
      // end the section.
      if (*q == '"' || *q == '{') {
        if (St st = string(c, q, ignored); st != St::ok) return st;
      } else if (*q == '\r' || *q == '\n') {
        return c.mismatch(q, "unterminated section");
      } else {
        ++q;
      }
    }
    ++q;
  }
  if (q == c.end) return c.incomplete(1);
  if (*q == '<') {
    while (q < c.end && *q != '>' && *q != ' ' && *q != '\r') ++q;
    if (q == c.end) return c.incomplete(1);
    if (St st = byte(c, q, '>'); st != St::ok) return st;
  }
  // The stored name includes the section and the partial range: "FOO[1]<0> (a b)" gives the name
  // "FOO[1]<0>" and the value "(a b)".
  const std::string_view full_name(p, static_cast<std::size_t>(q - p));
  if (St st = sp(c, q); st != St::ok) return st;
  AttributeValue::Unknown v;
  if (St st = skip_value(c, q, v.value); st != St::ok) return st;
  v.name = full_name;
  out.value = v;
  p = q;
  return St::ok;
}

// Chooses by the first letter, then by the full keyword. The space at the end of each keyword
// keeps names apart that share a beginning: "RFC822 " does not match "RFC822.SIZE 44", so the
// RFC822 forms can be tried one after another. A mismatch makes attribute try the generic skip.
St known_item(Ctx& c, const char*& p, AttributeValue& out) {
  if (p == c.end) return c.incomplete(4);
  switch (lower(*p)) {
    case 'b': {
      St st = body_section(c, p, out);
      if (st != St::mismatch) return st;
      // Shared by both structure keywords. The tree is built in its own object and moved into out
      // only on success, so a failed attempt leaves out unchanged.
      auto structure_item = [&](const char*& q) {
        auto structure = std::make_unique<BodyStructure>();
        St s = body(c, q, *structure);
        if (s == St::ok) out.value = AttributeValue::BodyStructure{std::move(structure)};
        return s;
      };
      st = item(c, p, "BODYSTRUCTURE ", structure_item);
      if (st != St::mismatch) return st;
      // "BODY (...)": the non-extensible form, the same structure without extension data.
      return item(c, p, "BODY ", structure_item);
    }
    case 'e':
      return item(c, p, "ENVELOPE ", [&](const char*& q) {
        auto env = std::make_unique<Envelope>();
        St s = envelope(c, q, *env);
        if (s == St::ok) out.value = AttributeValue::Envelope{std::move(env)};
        return s;
      });
    case 'i':
      return item(c, p, "INTERNALDATE ", [&](const char*& q) {
        std::optional<Text> date;
        St s = nstring_utf8(c, q, date);
        // NIL is not a date-time; it gives an empty date rather than failing the whole response.
        if (s == St::ok) out.value = AttributeValue::InternalDate{date.value_or(Text{})};
        return s;
      });
    case 'f':
      return item(c, p, "FLAGS ", [&](const char*& q) {
        AttributeValue::Flags v;
        St s = flag_list(c, q, v.flags);
        if (s == St::ok) out.value = std::move(v);
        return s;
      });
    case 'm':
      return item(c, p, "MODSEQ ", [&](const char*& q) {
        AttributeValue::ModSeq v;
        St s = mod_seq(c, q, v.value);
        if (s == St::ok) out.value = v;
        return s;
      });
    case 'r': {
      St st = item(c, p, "RFC822 ", [&](const char*& q) {
        AttributeValue::Rfc822 v;
        St s = nstring(c, q, v.data);
        if (s == St::ok) out.value = v;
        return s;
      });
      if (st != St::mismatch) return st;
      st = item(c, p, "RFC822.HEADER ", [&](const char*& q) {
        // One additional space before the value is accepted for this item.
        if (q < c.end && *q == ' ') ++q;
        AttributeValue::Rfc822Header v;
        St s = nstring(c, q, v.data);
        if (s == St::ok) out.value = v;
        return s;
      });
      if (st != St::mismatch) return st;
      st = item(c, p, "RFC822.SIZE ", [&](const char*& q) {
        AttributeValue::Rfc822Size v;
        // Read as 64 bits, so a size above 4294967295 is kept, whereas number would refuse it.
        St s = number64(c, q, v.size);
        if (s == St::ok) out.value = v;
        return s;
      });
      if (st != St::mismatch) return st;
      return item(c, p, "RFC822.TEXT ", [&](const char*& q) {
        AttributeValue::Rfc822Text v;
        St s = nstring(c, q, v.data);
        if (s == St::ok) out.value = v;
        return s;
      });
    }
    case 'u':
      return item(c, p, "UID ", [&](const char*& q) {
        AttributeValue::Uid v;
        St s = number(c, q, v.uid);
        if (s == St::ok) out.value = v;
        return s;
      });
    case 'x': {
      St st = item(c, p, "X-GM-LABELS ", [&](const char*& q) {
        AttributeValue::GmailLabels v;
        St s = gmail_labels(c, q, v.labels);
        if (s == St::ok) out.value = std::move(v);
        return s;
      });
      if (st != St::mismatch) return st;
      st = item(c, p, "X-GM-MSGID ", [&](const char*& q) {
        AttributeValue::GmailMessageId v;
        St s = number64(c, q, v.id);
        if (s == St::ok) out.value = v;
        return s;
      });
      if (st != St::mismatch) return st;
      return item(c, p, "X-GM-THRID ", [&](const char*& q) {
        AttributeValue::GmailThreadId v;
        St s = number64(c, q, v.id);
        if (s == St::ok) out.value = v;
        return s;
      });
    }
    default:
      return c.mismatch(p, "expected a FETCH data item");
  }
}

}  // namespace

// Reads labels that are either flags or quoted strings. flag goes first and mismatches on a quote
// without moving, which leaves the quoted form to try. The list (\Inbox "My label") gives \Inbox,
// with its backslash, and My label without quotes. A quoted label with invalid UTF-8 is a
// mismatch.
St gmail_labels(Ctx& c, const char*& p, std::vector<Text>& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  out.clear();
  auto label = [&](const char*& r, Text& t) {
    St st = flag(c, r, t);
    if (st != St::mismatch) return st;
    return quoted_utf8(c, r, t);
  };
  Text t;
  St st = label(q, t);
  if (st == St::ok) {
    out.push_back(t);
    st = more_elements(c, q, ' ', out, label);
    if (st != St::ok) return st;
  } else if (st != St::mismatch) {
    return st;
  }
  if (q == c.end) return c.incomplete(1);
  // Takes a single space before the parenthesis, unlike close_paren, which skips any number.
  if (*q == ' ') ++q;
  if (St s2 = byte(c, q, ')'); s2 != St::ok) return s2;
  p = q;
  return St::ok;
}

// Ten fields in fixed order, shared by the ENVELOPE item and by attached messages in a body
// structure. NIL leaves a field empty, but a missing field is a mismatch. The strings stay raw
// bytes here and are not checked for UTF-8.
St envelope(Ctx& c, const char*& p, Envelope& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  if (St st = nstring(c, q, out.date); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.subject); st != St::ok) return st;
  // The array follows the order on the wire. The six lists look alike, so a changed order would
  // file addresses under the wrong header without any parse error.
  for (auto* list : {&out.from, &out.sender, &out.reply_to, &out.to, &out.cc, &out.bcc}) {
    if (St st = sp(c, q); st != St::ok) return st;
    if (St st = address_list(c, q, *list); st != St::ok) return st;
  }
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.in_reply_to); st != St::ok) return st;
  if (St st = sp(c, q); st != St::ok) return st;
  if (St st = nstring(c, q, out.message_id); st != St::ok) return st;
  if (St st = close_paren(c, q); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Parses one data item, first as a known one and then as an unknown one to skip. Incomplete and
// fatal end the attempt at once, so an item that is still arriving is not mistaken for an unknown
// one.
St attribute(Ctx& c, const char*& p, AttributeValue& out) {
  St st = known_item(c, p, out);
  if (st != St::mismatch) return st;
  // The fallback records its own failure over these two, so they are saved before it runs.
  const char* at = c.fail_at;
  const char* why = c.reason;
  st = unknown_item(c, p, out);
  // A known item that does not fit reports where it failed, not where the fallback gave up.
  if (st == St::mismatch && c.reason == kMalformedItem) {
    c.mismatch(at, why);
  }
  return st;
}

}  // namespace brimlet::imap_parser::detail

namespace brimlet::imap_parser {
Outcome<AttributeValue> parse_attribute(Bytes in) { return detail::run<AttributeValue>(in, detail::attribute); }
Outcome<Envelope> parse_envelope(Bytes in) { return detail::run<Envelope>(in, detail::envelope); }
}  // namespace brimlet::imap_parser
