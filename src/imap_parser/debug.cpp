// Text forms of parsed values (tests, fuzzing, debugging) and the bounded excerpt of failure messages.
#include <cstdio>
#include <string>

#include "imap_parser/grammar.h"

namespace brimlet::imap_parser {
namespace {

// Inherits the call operators of all the lambdas passed in and merges them into one overload set,
// so std::visit picks the lambda whose parameter type matches the active alternative. The visitors
// below have no generic lambda, so an alternative added to a variant stops this file from
// compiling until it gets its own text form.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide: it lets overloaded{...} take its base types from the lambdas, whose types
// cannot be written out by hand.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Appends one byte as a four-character escape; a line feed becomes \x0a. The buffer holds the
// backslash, the x, two digits and the terminating zero. An unsigned char never needs more than
// two hex digits, so the text is never truncated.
void hex(std::string& out, unsigned char b) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", b);
  out += buf;
}

// Quotes a string for output. Quote marks get a backslash, control bytes and DEL go through hex(),
// and bytes from 0x80 up pass unchanged so UTF-8 stays readable. For example, a"b followed by a
// line feed gives "a\"b\x0a".
std::string q(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the b < 0x20 test; the
    // cast keeps such bytes out of the escape branch.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"') {
      out += "\\\"";
    } else if (b < 0x20 || b == 0x7F) {
      hex(out, b);
    } else {
      out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

// An absent value prints as bare NIL, which keeps it apart from an empty string ("") and from the
// text "NIL", both of which carry quotes.
std::string q(const std::optional<std::string_view>& s) { return s ? q(*s) : "NIL"; }
// The explicit string_view selects the first overload. A plain std::string converts equally well
// to all three parameter types, so the call would be ambiguous.
std::string q(const std::optional<std::string>& s) { return s ? q(std::string_view(*s)) : "NIL"; }

// Joins the results of f, called once per element in stored order, with commas inside square
// brackets. An empty vector gives [], so callers that put a name directly in front produce forms
// such as Flags[].
template <typename T, typename F>
std::string list(const std::vector<T>& v, F&& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += f(v[i]);
  }
  out += "]";
  return out;
}

std::string texts(const std::vector<Text>& v) {
  return list(v, [](Text t) { return q(t); });
}
std::string numbers(const std::vector<std::uint32_t>& v) {
  return list(v, [](std::uint32_t n) { return std::to_string(n); });
}
// A single item prints only its first number and any other kind prints both ends, so a single 5
// followed by the range 8 to 11 gives [5, 8:11].
std::string uid_set(const std::vector<UidSetItem>& v) {
  return list(v, [](const UidSetItem& i) {
    return i.kind == UidSetItem::Kind::single ? std::to_string(i.first)
                                              : std::to_string(i.first) + ":" + std::to_string(i.last);
  });
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a missing case. The final return covers a value outside the enumeration; the other enum
// printers here follow the same pattern.
std::string capability(const Capability& c) {
  switch (c.kind) {
    case Capability::Kind::imap4rev1: return "Imap4rev1";
    case Capability::Kind::imap4rev2: return "Imap4rev2";
    case Capability::Kind::auth: return "Auth(" + std::string(c.name) + ")";
    case Capability::Kind::atom: return "Atom(" + std::string(c.name) + ")";
  }
  return "?";
}

std::string status(Status s) {
  switch (s) {
    case Status::ok: return "Ok";
    case Status::no: return "No";
    case Status::bad: return "Bad";
    case Status::preauth: return "PreAuth";
    case Status::bye: return "Bye";
  }
  return "?";
}

// Codes without data print just their name, single values go in parentheses, and plain lists bring
// their own square brackets from list().
std::string code(const ResponseCode& rc) {
  using RC = ResponseCode;
  return std::visit(
      overloaded{
          [](const RC::Alert&) -> std::string { return "Alert"; },
          [](const RC::BadCharset& v) -> std::string {
            // A missing charset list prints as BadCharset(NIL) and a present but empty one as
            // BadCharset[]. The parentheses around the conditional are needed because + binds
            // tighter than ?:.
            return "BadCharset" + (v.charsets ? texts(*v.charsets) : std::string("(NIL)"));
          },
          [](const RC::Capabilities& v) -> std::string { return "Capabilities" + list(v.capabilities, capability); },
          [](const RC::HighestModSeq& v) -> std::string { return "HighestModSeq(" + std::to_string(v.value) + ")"; },
          [](const RC::Parse&) -> std::string { return "Parse"; },
          [](const RC::PermanentFlags& v) -> std::string { return "PermanentFlags" + texts(v.flags); },
          [](const RC::ReadOnly&) -> std::string { return "ReadOnly"; },
          [](const RC::ReadWrite&) -> std::string { return "ReadWrite"; },
          [](const RC::TryCreate&) -> std::string { return "TryCreate"; },
          [](const RC::UidNext& v) -> std::string { return "UidNext(" + std::to_string(v.value) + ")"; },
          [](const RC::UidValidity& v) -> std::string { return "UidValidity(" + std::to_string(v.value) + ")"; },
          [](const RC::Unseen& v) -> std::string { return "Unseen(" + std::to_string(v.value) + ")"; },
          [](const RC::AppendUid& v) -> std::string {
            return "AppendUid(" + std::to_string(v.uid_validity) + ", " + uid_set(v.uids) + ")";
          },
          [](const RC::CopyUid& v) -> std::string {
            // Source comes before destination. The two sets are printed independently, so a
            // difference in their lengths shows up in the text rather than being checked here.
            return "CopyUid(" + std::to_string(v.uid_validity) + ", " + uid_set(v.source) + ", " +
                   uid_set(v.destination) + ")";
          },
          [](const RC::UidNotSticky&) -> std::string { return "UidNotSticky"; },
          [](const RC::MetadataLongEntries& v) -> std::string {
            return "MetadataLongEntries(" + std::to_string(v.value) + ")";
          },
          [](const RC::MetadataMaxSize& v) -> std::string {
            return "MetadataMaxSize(" + std::to_string(v.value) + ")";
          },
          [](const RC::MetadataTooMany&) -> std::string { return "MetadataTooMany"; },
          [](const RC::MetadataNoPrivate&) -> std::string { return "MetadataNoPrivate"; },
          [](const RC::Modified& v) -> std::string { return "Modified(" + uid_set(v.set) + ")"; },
          [](const RC::NoModSeq&) -> std::string { return "NoModSeq"; },
          [](const RC::Closed&) -> std::string { return "Closed"; },
      },
      rc.value);
}

// Shared tail of the continuation, tagged and untagged status forms. Both parts are always
// written, with NIL for an absent one, so the layout does not depend on what the server sent.
std::string code_text(const std::optional<ResponseCode>& c, const std::optional<Text>& t) {
  return "code=" + (c ? code(*c) : std::string("NIL")) + ", text=" + q(t);
}

// An absent list gives NIL and an empty one []. Each address is a parenthesised group in the fixed
// order name, adl, mailbox, host.
std::string address_list(const std::optional<std::vector<Address>>& v) {
  if (!v) return "NIL";
  return list(*v, [](const Address& a) {
    return "(" + q(a.name) + " " + q(a.adl) + " " + q(a.mailbox) + " " + q(a.host) + ")";
  });
}

// Pairs keep their stored order and repeated keys are all shown. As with addresses, NIL means
// absent and [] means present but empty.
std::string params(const std::optional<Parameters>& p) {
  if (!p) return "NIL";
  return list(*p, [](const std::pair<Text, Text>& kv) { return "(" + q(kv.first) + " " + q(kv.second) + ")"; });
}

std::string encoding(const TransferEncoding& e) {
  switch (e.kind) {
    case TransferEncoding::Kind::seven_bit: return "7BIT";
    case TransferEncoding::Kind::eight_bit: return "8BIT";
    case TransferEncoding::Kind::binary: return "BINARY";
    case TransferEncoding::Kind::base64: return "BASE64";
    case TransferEncoding::Kind::quoted_printable: return "QUOTED-PRINTABLE";
    case TransferEncoding::Kind::other: return "Other(" + q(e.other) + ")";
  }
  return "?";
}

// Lists recurse and use parentheses and spaces instead of the brackets and commas of list(). A
// list of 1, "a" and a nested list holding 2 prints as (1 "a" (2)). The recursion goes as deep as
// the value is nested.
std::string extension(const BodyExtension& e) {
  switch (e.kind) {
    case BodyExtension::Kind::number: return std::to_string(e.number);
    case BodyExtension::Kind::string: return q(e.string);
    case BodyExtension::Kind::list: {
      std::string out = "(";
      for (std::size_t i = 0; i < e.list.size(); ++i) {
        if (i) out += " ";
        out += extension(e.list[i]);
      }
      return out + ")";
    }
  }
  return "?";
}

// The leading space belongs to the result, so callers can append it unconditionally: Search[2, 5]
// ModSeq(917) with a value, Search[2, 5] without.
std::string mod_seq(const std::optional<std::uint64_t>& v) {
  return v ? " ModSeq(" + std::to_string(*v) + ")" : "";
}

// Rebuilds the text between the brackets of a body section. An absent spec gives an empty string,
// so the caller prints Body[].
std::string section(const std::optional<SectionSpec>& s) {
  if (!s) return "";
  auto text = [](SectionText t) -> std::string {
    switch (t) {
      case SectionText::header: return "HEADER";
      case SectionText::mime: return "MIME";
      case SectionText::text: return "TEXT";
    }
    return "?";
  };
  // Reads s by reference and dereferences it, so it may run only after the empty check above. A
  // field list takes the place of the plain text name: names To and Cc give HEADER.FIELDS (To Cc),
  // or HEADER.FIELDS.NOT (To Cc) when negated.
  auto msgtext = [&]() -> std::string {
    if (!s->text) return "";
    if (!s->fields) return text(*s->text);
    std::string out = s->fields->negated ? "HEADER.FIELDS.NOT (" : "HEADER.FIELDS (";
    for (std::size_t i = 0; i < s->fields->names.size(); ++i) {
      if (i) out += " ";
      out += s->fields->names[i];
    }
    return out + ")";
  };
  // A whole-message section has no part path, so it returns before the path is built and no dot
  // precedes the name.
  if (s->kind == SectionSpec::Kind::whole_message) return msgtext();
  std::string out;
  for (std::size_t i = 0; i < s->parts.size(); ++i) {
    if (i) out += ".";
    out += std::to_string(s->parts[i]);
  }
  // The dot is added only when a text name follows: parts 1 and 2 with MIME give 1.2.MIME, and
  // without a text name just 1.2.
  if (s->text) out += "." + msgtext();
  return out;
}

// Known rights run together as in the protocol, and those of kind other are wrapped in braces so
// they stand out: l, r and an unrecognised 9 give "lr{9}".
std::string rights(const std::vector<AccessRight>& v) {
  std::string out = "\"";
  for (const AccessRight& r : v) {
    if (r.kind == AccessRight::Kind::other) {
      out += "{" + std::string(r.character) + "}";
    } else {
      out += r.character;
    }
  }
  return out + "\"";
}

std::string name_attribute(const NameAttribute& a) {
  using K = NameAttribute::Kind;
  switch (a.kind) {
    case K::no_inferiors: return "NoInferiors";
    case K::no_select: return "NoSelect";
    case K::marked: return "Marked";
    case K::unmarked: return "Unmarked";
    case K::all: return "All";
    case K::archive: return "Archive";
    case K::drafts: return "Drafts";
    case K::flagged: return "Flagged";
    case K::junk: return "Junk";
    case K::sent: return "Sent";
    case K::trash: return "Trash";
    case K::extension: return "Extension(" + q(a.extension) + ")";
  }
  return "?";
}

std::string status_item(const StatusItem& i) {
  using K = StatusItem::Kind;
  // The placeholder is kept when no case matches, so the item's value is still printed, as ?(12).
  const char* name = "?";
  switch (i.kind) {
    case K::highest_mod_seq: name = "HighestModSeq"; break;
    case K::messages: name = "Messages"; break;
    case K::recent: name = "Recent"; break;
    case K::uid_next: name = "UidNext"; break;
    case K::uid_validity: name = "UidValidity"; break;
    case K::unseen: name = "Unseen"; break;
  }
  return std::string(name) + "(" + std::to_string(i.value) + ")";
}

// Text form of mailbox data, reached through the MailboxData branch of to_string(Response). Search
// and Sort differ only in their name; both append the optional mod-sequence after the numbers.
std::string datum(const MailboxDatum& d) {
  using MD = MailboxDatum;
  return std::visit(
      overloaded{
          [](const MD::Exists& v) -> std::string { return "Exists(" + std::to_string(v.count) + ")"; },
          [](const MD::Flags& v) -> std::string { return "Flags" + texts(v.flags); },
          [](const MD::List& v) -> std::string {
            return "List{attributes=" + list(v.attributes, name_attribute) + ", delimiter=" + q(v.delimiter) +
                   ", name=" + q(v.name) + "}";
          },
          [](const MD::Search& v) -> std::string { return "Search" + numbers(v.numbers) + mod_seq(v.mod_seq); },
          [](const MD::Sort& v) -> std::string { return "Sort" + numbers(v.numbers) + mod_seq(v.mod_seq); },
          [](const MD::Status& v) -> std::string {
            return "Status{mailbox=" + q(v.mailbox) + ", items=" + list(v.items, status_item) + "}";
          },
          [](const MD::Recent& v) -> std::string { return "Recent(" + std::to_string(v.count) + ")"; },
          [](const MD::MetadataValues& v) -> std::string {
            return "MetadataValues{mailbox=" + q(v.mailbox) + ", values=" + list(v.values, [](const Metadata& m) {
                     return "(" + q(std::string_view(m.entry)) + " " + q(m.value) + ")";
                   }) +
                   "}";
          },
          [](const MD::MetadataEntries& v) -> std::string {
            return "MetadataEntries{mailbox=" + q(v.mailbox) + ", entries=" + texts(v.entries) + "}";
          },
          [](const MD::GmailLabels& v) -> std::string { return "GmailLabels" + texts(v.labels); },
          [](const MD::GmailMessageId& v) -> std::string { return "GmailMessageId(" + std::to_string(v.id) + ")"; },
          [](const MD::GmailThreadId& v) -> std::string { return "GmailThreadId(" + std::to_string(v.id) + ")"; },
      },
      d.value);
}

std::string quota_resource(const QuotaResource& r) {
  // Only a resource of kind other carries its own name, which is quoted. The result reads name,
  // usage, limit, for example Storage 10/512.
  std::string name = r.kind == QuotaResource::Kind::storage   ? "Storage"
                     : r.kind == QuotaResource::Kind::message ? "Message"
                                                              : "Other(" + q(r.other) + ")";
  return name + " " + std::to_string(r.usage) + "/" + std::to_string(r.limit);
}

}  // namespace

// Writes every field in a fixed order, including absent ones as NIL, so two envelopes can be
// compared position by position.
std::string to_string(const Envelope& e) {
  return "Envelope{date=" + q(e.date) + ", subject=" + q(e.subject) + ", from=" + address_list(e.from) +
         ", sender=" + address_list(e.sender) + ", reply_to=" + address_list(e.reply_to) + ", to=" +
         address_list(e.to) + ", cc=" + address_list(e.cc) + ", bcc=" + address_list(e.bcc) +
         ", in_reply_to=" + q(e.in_reply_to) + ", message_id=" + q(e.message_id) + "}";
}

// Recurses into the parts of a multipart and into the body of an embedded message, so one call
// prints the whole tree. Fields that exist for one kind only are read only in that kind's branch.
std::string to_string(const BodyStructure& b) {
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators. A new kind needs an entry here as well, otherwise the index runs past the array.
  static const char* const kKinds[] = {"Basic", "Text", "Message", "Multipart"};
  std::string out = kKinds[static_cast<int>(b.kind)];
  out += "(" + q(b.common.media_type) + "/" + q(b.common.media_subtype);
  // A multipart has no single-part fields and lists its children instead. Its parameters are left
  // out when absent, whereas the other kinds always print them, as NIL if need be.
  if (b.kind == BodyStructure::Kind::multipart) {
    out += " parts=" + list(b.parts, [](const BodyStructure& p) { return to_string(p); });
    if (b.common.params) out += " params=" + params(b.common.params);
  } else {
    const auto& s = b.single_part;
    out += " params=" + params(b.common.params) + " id=" + q(s.id) + " desc=" + q(s.description) +
           " enc=" + encoding(s.transfer_encoding) + " octets=" + std::to_string(s.octets);
    if (b.kind == BodyStructure::Kind::message) {
      // A missing envelope or body prints as ? instead of being dereferenced.
      out += " env=" + (b.envelope ? to_string(*b.envelope) : std::string("?"));
      out += " body=" + (b.body ? to_string(*b.body) : std::string("?"));
    }
    // Multiparts never get here, so this test leaves the line count to text and message parts.
    if (b.kind != BodyStructure::Kind::basic) out += " lines=" + std::to_string(b.lines);
    if (s.md5) out += " md5=" + q(s.md5);
  }
  // From here on the optional data applies to every kind and is omitted when absent, which keeps
  // the usual output short. A disposition without parameters still prints NIL inside its
  // parentheses.
  if (b.common.disposition) {
    out += " dsp=(" + q(b.common.disposition->disposition_type) + " " + params(b.common.disposition->params) + ")";
  }
  if (b.common.language) out += " lang=" + texts(*b.common.language);
  if (b.common.location) out += " loc=" + q(b.common.location);
  if (!b.extensions.empty()) out += " ext=" + list(b.extensions, extension);
  return out + ")";
}

std::string to_string(const AttributeValue& a) {
  using AV = AttributeValue;
  return std::visit(
      overloaded{
          [](const AV::BodySection& v) -> std::string {
            std::string out = "Body[" + section(v.section) + "]";
            // Tests for presence, not for a nonzero value, so a partial fetch from offset 0 still
            // prints <0>, as in Body[1.MIME]<0> "abc".
            if (v.origin) out += "<" + std::to_string(*v.origin) + ">";
            return out + " " + q(v.data);
          },
          [](const AV::BodyStructure& v) -> std::string { return "BodyStructure " + (v.body ? to_string(*v.body) : std::string("?")); },
          [](const AV::Envelope& v) -> std::string { return v.envelope ? to_string(*v.envelope) : "Envelope?"; },
          [](const AV::Flags& v) -> std::string { return "Flags" + texts(v.flags); },
          [](const AV::InternalDate& v) -> std::string { return "InternalDate(" + q(v.date) + ")"; },
          [](const AV::ModSeq& v) -> std::string { return "ModSeq(" + std::to_string(v.value) + ")"; },
          [](const AV::Rfc822& v) -> std::string { return "Rfc822(" + q(v.data) + ")"; },
          [](const AV::Rfc822Header& v) -> std::string { return "Rfc822Header(" + q(v.data) + ")"; },
          [](const AV::Rfc822Size& v) -> std::string { return "Rfc822Size(" + std::to_string(v.size) + ")"; },
          [](const AV::Rfc822Text& v) -> std::string { return "Rfc822Text(" + q(v.data) + ")"; },
          [](const AV::Uid& v) -> std::string { return "Uid(" + std::to_string(v.uid) + ")"; },
          [](const AV::GmailLabels& v) -> std::string { return "GmailLabels" + texts(v.labels); },
          [](const AV::GmailMessageId& v) -> std::string { return "GmailMessageId(" + std::to_string(v.id) + ")"; },
          [](const AV::GmailThreadId& v) -> std::string { return "GmailThreadId(" + std::to_string(v.id) + ")"; },
          [](const AV::Unknown& v) -> std::string { return "Unknown(" + q(v.name) + " " + q(v.value) + ")"; },
      },
      a.value);
}

// Entry point for a complete response. It writes the outer frame and leaves nested values to
// code_text, datum and the other to_string overloads.
std::string to_string(const Response& r) {
  using R = Response;
  return std::visit(
      overloaded{
          [](const R::Capabilities& v) -> std::string { return "Capabilities" + list(v.capabilities, capability); },
          [](const R::Continuation& v) -> std::string { return "Continuation{" + code_text(v.code, v.text) + "}"; },
          [](const R::TaggedStatus& v) -> std::string {
            return "TaggedStatus{tag=" + q(std::string_view(v.tag)) + ", status=" + status(v.status) + ", " +
                   code_text(v.code, v.text) + "}";
          },
          [](const R::UntaggedStatus& v) -> std::string {
            return "UntaggedStatus{status=" + status(v.status) + ", " + code_text(v.code, v.text) + "}";
          },
          [](const R::Expunge& v) -> std::string { return "Expunge(" + std::to_string(v.number) + ")"; },
          [](const R::Vanished& v) -> std::string {
            // The explicit std::string makes the first + a string concatenation; two character
            // pointers cannot be added.
            return std::string("Vanished{earlier=") + (v.earlier ? "true" : "false") + ", uids=" +
                   list(v.uids, [](const UidRange& u) {
                     // Always prints both ends, so a range of one UID appears as 7:7, unlike the
                     // single items of uid_set.
                     return std::to_string(u.first) + ":" + std::to_string(u.last);
                   }) +
                   "}";
          },
          [](const R::Fetch& v) -> std::string {
            // The message number comes first and the attributes follow in stored order, for
            // example Fetch(12)[Uid(5), Rfc822Size(300)].
            return "Fetch(" + std::to_string(v.number) + ")" +
                   list(v.attributes, [](const AttributeValue& a) { return to_string(a); });
          },
          [](const R::MailboxData& v) -> std::string { return datum(v.datum); },
          [](const R::Quota& v) -> std::string {
            return "Quota{root=" + q(v.root) + ", resources=" + list(v.resources, quota_resource) + "}";
          },
          [](const R::QuotaRoot& v) -> std::string {
            return "QuotaRoot{mailbox=" + q(v.mailbox) + ", roots=" + texts(v.roots) + "}";
          },
          [](const R::Id& v) -> std::string {
            // Id(NIL) means there was no field list; an empty list falls through and gives Id{}.
            if (!v.fields) return "Id(NIL)";
            std::string out = "Id{";
            bool first = true;
            for (const auto& [k, val] : *v.fields) {
              if (!first) out += ", ";
              first = false;
              out += q(k) + ": " + q(val);
            }
            return out + "}";
          },
          [](const R::Acl& v) -> std::string {
            return "Acl{mailbox=" + q(v.mailbox) + ", entries=" + list(v.entries, [](const AclEntry& e) {
                     return "(" + q(e.identifier) + " " + rights(e.rights) + ")";
                   }) +
                   "}";
          },
          [](const R::ListRights& v) -> std::string {
            return "ListRights{mailbox=" + q(v.mailbox) + ", identifier=" + q(v.identifier) +
                   ", required=" + rights(v.required) + ", optional=" + rights(v.optional) + "}";
          },
          [](const R::MyRights& v) -> std::string {
            return "MyRights{mailbox=" + q(v.mailbox) + ", rights=" + rights(v.rights) + "}";
          },
          [](const R::Unknown& v) -> std::string {
            // Number is NIL when the response had none, which keeps that case apart from a number
            // of 0.
            return "Unknown{number=" + (v.number ? std::to_string(*v.number) : std::string("NIL")) +
                   ", name=" + q(v.name) + ", data=" + q(v.data) + "}";
          },
      },
      r.value);
}

// Takes a window of at most max bytes around position, shrinks it to token and character
// boundaries, then escapes control characters so the result fits on one line. An ellipsis marks
// each side where input was left out.
std::string excerpt(Bytes input, std::size_t position, std::size_t max) {
  // A position past the end counts as the end, so the arithmetic below stays within the input.
  if (position > input.size()) position = input.size();
  std::size_t start = 0;
  std::size_t end = input.size();
  // Centres the window, then shifts it left if it hits the end. With 1000 bytes and max 100,
  // position 500 gives 450 to 550, position 20 gives 0 to 100, and position 990 first gives 940 to
  // 1000 and is widened to 900 to 1000. Since the input is longer than max here, end - max cannot
  // wrap below zero.
  if (input.size() > max) {
    start = position > max / 2 ? position - max / 2 : 0;
    end = std::min(input.size(), start + max);
    if (end - start < max) start = end - max;
  }
  // Cut at token boundaries so that no address or credential is split in two and the log redaction sees it whole.
  auto boundary = [](char ch) { return ch == ' ' || ch == '\r' || ch == '\n' || ch == '(' || ch == ')'; };
  // Moves the start right by at most 32 bytes until the byte before it is a boundary. In "FLAGS
  // SIZE" a start of 2 moves to 6, the S of SIZE. If no boundary turns up in that span, the start
  // stays where it was.
  if (start > 0) {
    std::size_t s = start;
    while (s < end && s < start + 32 && !boundary(input[s - 1])) ++s;
    if (s < end && boundary(input[s - 1])) start = s;
  }
  // Mirror image for the end, moving left; input[e] is the first byte left out. In "FLAGS SIZE" an
  // end of 8 moves to 5, leaving FLAGS. The loop compares e + 32 with end because end - 32 would
  // wrap around for a small unsigned end. Requiring e > start keeps the window from becoming
  // empty.
  if (end < input.size()) {
    std::size_t e = end;
    while (e > start && e + 32 > end && !boundary(input[e])) --e;
    if (e > start && boundary(input[e])) end = e;
  }
  // Whole UTF-8 characters only.
  while (start < end && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) ++start;
  // The context is given the address of store, so both are locals that live until the loop below
  // has finished reading text.
  detail::Ctx c;
  TextStore store;
  c.store = &store;
  const Text text = detail::lenient_utf8(c, input.substr(start, end - start));
  std::string out;
  if (start > 0) out += "…";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Escaping lengthens the text, a line feed to two characters and other control bytes to four,
    // so the output has its own cap. With max 100 it stops once 116 bytes are written, the leading
    // ellipsis included, but only at a byte that starts a character, so a multi-byte character is
    // never cut.
    if (out.size() >= max + 16 && (b & 0xC0) != 0x80) break;
    // Line breaks get their short familiar escapes ahead of the general control-byte test, which
    // would otherwise print them as \x0d and \x0a.
    if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F) {
      hex(out, b);
    } else {
      out.push_back(ch);
    }
  }
  // Depends on where the window ends, so an input that fits within max gets no ellipsis on either
  // side.
  if (end < input.size()) out += "…";
  return out;
}

}  // namespace brimlet::imap_parser
