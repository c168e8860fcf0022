#pragma once
// The values the IMAP response parser produces. Every text is a std::string_view: a view into the received bytes,
// or into the TextStore that travels with a parsed response when the parser had to make new text (a quoted string
// whose escapes were undone, text with invalid UTF-8 replaced, the fixed media types of body structures). The
// received bytes and the TextStore must outlive the values that refer to them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::imap_parser {

// Raw bytes of the input, of any value (a literal may carry NUL, CR and LF).
using Bytes = std::string_view;
// Bytes checked to be valid UTF-8 (or made valid by replacement where the grammar is lenient).
using Text = std::string_view;

// Owned text made while parsing. Views into it stay valid when the store is moved.
class TextStore {
 public:
  Text keep(std::string text);
  bool empty() const { return blocks_.empty(); }

 private:
  std::vector<std::unique_ptr<std::string>> blocks_;
};

// One member of a UID set (UIDPLUS): a single UID or an inclusive range with first <= last.
struct UidSetItem {
  enum class Kind : std::uint8_t { range, single };
  Kind kind = Kind::single;
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // equals first for a single UID
  bool operator==(const UidSetItem&) const = default;
};

// An inclusive UID range of a VANISHED response.
struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const UidRange&) const = default;
};

// ---- FETCH data items -------------------------------------------------------------------------------------

enum class SectionText : std::uint8_t { header, mime, text };

// The field names of a HEADER.FIELDS or HEADER.FIELDS.NOT section, as sent.
struct HeaderFieldList {
  bool negated = false;  // HEADER.FIELDS.NOT
  std::vector<Bytes> names;
};

// The section inside BODY[...]. kind whole_message: HEADER, HEADER.FIELDS[.NOT] (...), TEXT (text never mime);
// kind part: part numbers with an optional section text. HEADER.FIELDS sections have text header and keep their
// field list, so that two of them in one FETCH response can be told apart.
struct SectionSpec {
  enum class Kind : std::uint8_t { whole_message, part };
  Kind kind = Kind::whole_message;
  std::vector<std::uint32_t> parts;          // part only, at least one
  std::optional<SectionText> text;           // always present for whole_message
  std::optional<HeaderFieldList> fields;     // HEADER.FIELDS and HEADER.FIELDS.NOT only
};

struct Address {
  std::optional<Bytes> name;
  std::optional<Bytes> adl;
  std::optional<Bytes> mailbox;
  std::optional<Bytes> host;
};

struct Envelope {
  std::optional<Bytes> date;
  std::optional<Bytes> subject;
  std::optional<std::vector<Address>> from;
  std::optional<std::vector<Address>> sender;
  std::optional<std::vector<Address>> reply_to;
  std::optional<std::vector<Address>> to;
  std::optional<std::vector<Address>> cc;
  std::optional<std::vector<Address>> bcc;
  std::optional<Bytes> in_reply_to;
  std::optional<Bytes> message_id;
};

// ---- BODYSTRUCTURE ------------------------------------------------------------------------------------------

using Parameters = std::vector<std::pair<Text, Text>>;

struct ContentDisposition {
  Text disposition_type;
  std::optional<Parameters> params;
};

struct TransferEncoding {
  enum class Kind : std::uint8_t { seven_bit, eight_bit, binary, base64, quoted_printable, other };
  Kind kind = Kind::seven_bit;
  Text other;  // the text as sent, for kind other (empty for a NIL encoding)
};

struct BodyExtension {
  enum class Kind : std::uint8_t { number, string, list };
  Kind kind = Kind::string;
  std::uint32_t number = 0;
  std::optional<Text> string;          // kind string; absent for NIL
  std::vector<BodyExtension> list;     // kind list, at least one item
};

struct BodyContentCommon {
  Text media_type;
  Text media_subtype;
  std::optional<Parameters> params;
  std::optional<ContentDisposition> disposition;
  std::optional<std::vector<Text>> language;
  std::optional<Text> location;
};

struct BodyContentSinglePart {
  std::optional<Text> id;
  std::optional<Text> md5;
  std::optional<Text> description;
  TransferEncoding transfer_encoding;
  std::uint32_t octets = 0;
};

struct BodyStructure {
  enum class Kind : std::uint8_t { basic, text, message, multipart };
  Kind kind = Kind::basic;
  BodyContentCommon common;
  BodyContentSinglePart single_part;     // basic, text, message
  std::uint32_t lines = 0;               // text, message
  std::unique_ptr<Envelope> envelope;    // message
  std::unique_ptr<BodyStructure> body;   // message: the embedded message's structure
  std::vector<BodyStructure> parts;      // multipart, at least one
  // Every extension item after the location, in the order sent (RFC 3501 *(SP body-extension)).
  std::vector<BodyExtension> extensions;
};

struct AttributeValue {
  struct BodySection {
    std::optional<SectionSpec> section;   // absent for BODY[]
    std::optional<std::uint32_t> origin;  // BODY[...]<origin>
    std::optional<Bytes> data;            // absent for NIL
  };
  // Held apart: a body structure is several times larger than every other item, and each item of a FETCH
  // response takes the size of the largest.
  struct BodyStructure {
    std::unique_ptr<imap_parser::BodyStructure> body;  // never null in a parsed value
  };
  struct Envelope {
    std::unique_ptr<imap_parser::Envelope> envelope;
  };
  struct Flags {
    std::vector<Text> flags;
  };
  struct InternalDate {
    Text date;
  };
  struct ModSeq {
    std::uint64_t value = 0;
  };
  struct Rfc822 {
    std::optional<Bytes> data;
  };
  struct Rfc822Header {
    std::optional<Bytes> data;
  };
  struct Rfc822Size {
    std::uint64_t size = 0;  // 64-bit: servers report messages larger than 4 GiB
  };
  struct Rfc822Text {
    std::optional<Bytes> data;
  };
  struct Uid {
    std::uint32_t uid = 0;
  };
  struct GmailLabels {
    std::vector<Text> labels;
  };
  struct GmailMessageId {
    std::uint64_t id = 0;
  };
  struct GmailThreadId {
    std::uint64_t id = 0;
  };
  // A data item this parser does not know (BINARY, PREVIEW, SAVEDATE, EMAILID, ...), skipped with its value.
  struct Unknown {
    Text name;    // the item name as sent, with its section and partial range
    Bytes value;  // the value's bytes as sent (literals included)
  };
  std::variant<BodySection, BodyStructure, Envelope, Flags, InternalDate, ModSeq, Rfc822, Rfc822Header, Rfc822Size,
               Rfc822Text, Uid, GmailLabels, GmailMessageId, GmailThreadId, Unknown>
      value;
};

// ---- Mailbox data -------------------------------------------------------------------------------------------

struct NameAttribute {
  enum class Kind : std::uint8_t {
    no_inferiors, no_select, marked, unmarked, all, archive, drafts, flagged, junk, sent, trash, extension
  };
  Kind kind = Kind::extension;
  Text extension;  // kind extension: the attribute with its backslash
};

struct StatusItem {
  enum class Kind : std::uint8_t { highest_mod_seq, messages, recent, uid_next, uid_validity, unseen };
  Kind kind = Kind::messages;
  std::uint64_t value = 0;  // 64-bit for highest_mod_seq, 32-bit for the others
};

struct QuotaResource {
  enum class Kind : std::uint8_t { storage, message, other };
  Kind kind = Kind::storage;
  Text other;  // kind other: the resource name
  std::uint64_t usage = 0;
  std::uint64_t limit = 0;
};

struct AccessRight {
  enum class Kind : std::uint8_t {
    lookup, read, keep_seen, write, insert, post, create_mailbox, delete_mailbox, delete_messages, expunge,
    administer, annotate, create_obsolete, delete_obsolete, other
  };
  Kind kind = Kind::other;
  Text character;  // the right's character as sent (one UTF-8 character)
};

struct AclEntry {
  Text identifier;
  std::vector<AccessRight> rights;
};

struct Metadata {
  std::string entry;
  std::optional<std::string> value;
};

struct MailboxDatum {
  struct Exists {
    std::uint32_t count = 0;
  };
  struct Flags {
    std::vector<Text> flags;
  };
  struct List {
    std::vector<NameAttribute> attributes;
    std::optional<Text> delimiter;
    Text name;
  };
  struct Search {
    std::vector<std::uint32_t> numbers;
    std::optional<std::uint64_t> mod_seq;  // "(MODSEQ n)" after the numbers (CONDSTORE)
  };
  struct Sort {
    std::vector<std::uint32_t> numbers;
    std::optional<std::uint64_t> mod_seq;
  };
  struct Status {
    Text mailbox;
    std::vector<StatusItem> items;
  };
  struct Recent {
    std::uint32_t count = 0;
  };
  struct MetadataValues {
    Text mailbox;
    std::vector<Metadata> values;
  };
  struct MetadataEntries {
    Text mailbox;
    std::vector<Text> entries;
  };
  struct GmailLabels {
    std::vector<Text> labels;
  };
  struct GmailMessageId {
    std::uint64_t id = 0;
  };
  struct GmailThreadId {
    std::uint64_t id = 0;
  };
  std::variant<Exists, Flags, List, Search, Sort, Status, Recent, MetadataValues, MetadataEntries, GmailLabels,
               GmailMessageId, GmailThreadId>
      value;
};

// ---- Responses ----------------------------------------------------------------------------------------------

enum class Status : std::uint8_t { ok, no, bad, preauth, bye };

struct Capability {
  enum class Kind : std::uint8_t { imap4rev1, imap4rev2, auth, atom };
  Kind kind = Kind::atom;
  Text name;  // auth: the mechanism after "AUTH="; atom: the capability as sent; imap4revN: as sent
};

struct ResponseCode {
  struct Alert {};
  struct BadCharset {
    std::optional<std::vector<Bytes>> charsets;
  };
  struct Capabilities {
    std::vector<Capability> capabilities;
  };
  struct HighestModSeq {
    std::uint64_t value = 0;
  };
  struct Parse {};
  struct PermanentFlags {
    std::vector<Text> flags;
  };
  struct ReadOnly {};
  struct ReadWrite {};
  struct TryCreate {};
  struct UidNext {
    std::uint32_t value = 0;
  };
  struct UidValidity {
    std::uint32_t value = 0;
  };
  struct Unseen {
    std::uint32_t value = 0;
  };
  struct AppendUid {
    std::uint32_t uid_validity = 0;
    std::vector<UidSetItem> uids;
  };
  struct CopyUid {
    std::uint32_t uid_validity = 0;
    std::vector<UidSetItem> source;
    std::vector<UidSetItem> destination;
  };
  struct UidNotSticky {};
  struct MetadataLongEntries {
    std::uint64_t value = 0;
  };
  struct MetadataMaxSize {
    std::uint64_t value = 0;
  };
  struct MetadataTooMany {};
  struct MetadataNoPrivate {};
  // CONDSTORE (RFC 7162): the messages a conditional STORE left alone, as sent (sequence numbers or UIDs).
  struct Modified {
    std::vector<UidSetItem> set;
  };
  struct NoModSeq {};
  // QRESYNC: the previously selected mailbox is closed.
  struct Closed {};
  std::variant<Alert, BadCharset, Capabilities, HighestModSeq, Parse, PermanentFlags, ReadOnly, ReadWrite, TryCreate,
               UidNext, UidValidity, Unseen, AppendUid, CopyUid, UidNotSticky, MetadataLongEntries, MetadataMaxSize,
               MetadataTooMany, MetadataNoPrivate, Modified, NoModSeq, Closed>
      value;
};

struct Response {
  struct Capabilities {
    std::vector<Capability> capabilities;
  };
  struct Continuation {
    std::optional<ResponseCode> code;
    std::optional<Text> text;
  };
  struct TaggedStatus {
    std::string tag;
    imap_parser::Status status = imap_parser::Status::ok;
    std::optional<ResponseCode> code;
    std::optional<Text> text;
  };
  struct UntaggedStatus {
    imap_parser::Status status = imap_parser::Status::ok;
    std::optional<ResponseCode> code;
    std::optional<Text> text;
  };
  struct Expunge {
    std::uint32_t number = 0;
  };
  struct Vanished {
    bool earlier = false;
    std::vector<UidRange> uids;
  };
  struct Fetch {
    std::uint32_t number = 0;
    std::vector<AttributeValue> attributes;
  };
  struct MailboxData {
    MailboxDatum datum;
  };
  struct Quota {
    Text root;
    std::vector<QuotaResource> resources;
  };
  struct QuotaRoot {
    Text mailbox;
    std::vector<Text> roots;
  };
  struct Id {
    std::optional<std::map<Text, Text>> fields;
  };
  struct Acl {
    Text mailbox;
    std::vector<AclEntry> entries;
  };
  struct ListRights {
    Text mailbox;
    Text identifier;
    std::vector<AccessRight> required;
    std::vector<AccessRight> optional;
  };
  struct MyRights {
    Text mailbox;
    std::vector<AccessRight> rights;
  };
  // An untagged response this parser does not know (NAMESPACE, ESEARCH, XLIST, ...), kept whole and skipped.
  struct Unknown {
    std::optional<std::uint32_t> number;  // "* <number> <name> ..."
    Text name;                            // the keyword as sent
    Bytes data;                           // everything after the keyword and its space, without CRLF
  };
  std::variant<Capabilities, Continuation, TaggedStatus, UntaggedStatus, Expunge, Vanished, Fetch, MailboxData, Quota,
               QuotaRoot, Id, Acl, ListRights, MyRights, Unknown>
      value;
};

}  // namespace brimlet::imap_parser
