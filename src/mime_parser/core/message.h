// The parsed message model: a flat list of parts with the part-index lists of the HTML body, the text body and
// the attachments. Text is a view into the caller's raw bytes unless it had to be decoded; the caller keeps the
// raw bytes alive while it uses the parsed message (into_owned copies what it needs to outlive them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mime_parser/core/text.h"

namespace brimlet::mime_parser {

// ---- header names

enum class HeaderNameId : std::uint8_t {
  Subject,
  From,
  To,
  Cc,
  Date,
  Bcc,
  ReplyTo,
  Sender,
  Comments,
  InReplyTo,
  Keywords,
  Received,
  MessageId,
  References,
  ReturnPath,
  MimeVersion,
  ContentDescription,
  ContentId,
  ContentLanguage,
  ContentLocation,
  ContentTransferEncoding,
  ContentType,
  ContentDisposition,
  ResentTo,
  ResentFrom,
  ResentBcc,
  ResentCc,
  ResentSender,
  ResentDate,
  ResentMessageId,
  ListArchive,
  ListHelp,
  ListId,
  ListOwner,
  ListPost,
  ListSubscribe,
  ListUnsubscribe,
  Other,
};
inline constexpr std::size_t kKnownHeaderNames = 37;

// The spelling of a known name ("Subject", "Reply-To", ...); empty for Other.
std::string_view header_name_spelling(HeaderNameId id);
// Recognises a known name ignoring ASCII case; Other when the bytes are no known name.
HeaderNameId lookup_header_name(std::string_view name);

struct HeaderName {
  HeaderNameId id = HeaderNameId::Other;
  Text other;  // the name as written, for Other only

  HeaderName() = default;
  HeaderName(HeaderNameId known) : id(known) {}
  static HeaderName make_other(Text name) {
    HeaderName n;
    n.id = HeaderNameId::Other;
    n.other = std::move(name);
    return n;
  }
  // Known spelling, or the Other text as written.
  std::string_view as_str() const;
  bool is_other() const { return id == HeaderNameId::Other; }
  HeaderName into_owned() const;
  // Known names by enumerator; Other names by length and ASCII case-insensitive bytes; never known == Other.
  friend bool operator==(const HeaderName& a, const HeaderName& b);
};

struct HeaderNameHash {
  std::size_t operator()(const HeaderName& n) const;
};

// ---- header values

struct Addr {
  std::optional<Text> name;
  std::optional<Text> address;
  Addr into_owned() const;
};

struct Group {
  std::optional<Text> name;
  std::vector<Addr> addresses;
  Group into_owned() const;
};

struct Address {
  enum class Kind : std::uint8_t { List, Group };
  Kind kind = Kind::List;
  std::vector<Addr> list;     // Kind::List
  std::vector<Group> groups;  // Kind::Group

  // Every Addr in order: the list itself, or the members of each group in turn (group names skipped).
  std::vector<const Addr*> iter() const;
  const Addr* first() const;
  Address into_owned() const;
};

struct ContentType {
  Text main_type;                // lower case
  std::optional<Text> subtype;   // lower case
  std::optional<std::vector<std::pair<Text, Text>>> params;  // names lower case, in order

  bool has_attribute(std::string_view name) const;
  std::optional<std::string_view> attribute(std::string_view name) const;
  std::string_view ctype() const { return main_type.view(); }
  std::optional<std::string_view> subtype_view() const {
    if (!subtype) return std::nullopt;
    return subtype->view();
  }
  ContentType into_owned() const;
};

struct DateTime {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t zone_hours = 0;
  std::uint8_t zone_minutes = 0;
  bool zone_negative = false;

  bool is_valid() const;
  std::string to_rfc3339() const;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class Greeting : std::uint8_t { Helo, Ehlo, Lhlo };
enum class TlsVersion : std::uint8_t { SSLv2, SSLv3, TLSv1_0, TLSv1_1, TLSv1_2, TLSv1_3, DTLSv1_0, DTLSv1_2, DTLSv1_3 };
enum class Protocol : std::uint8_t {
  SMTP, ESMTP, ESMTPA, ESMTPS, ESMTPSA, LMTP, LMTPA, LMTPS, LMTPSA, UTF8SMTP, UTF8SMTPA, UTF8SMTPS, UTF8SMTPSA,
  UTF8LMTP, UTF8LMTPA, UTF8LMTPS, UTF8LMTPSA, HTTP, HTTPS, IMAP, POP3, MMS, Local,
};

// A host in a Received field: a name or an IP address (kept as text).
struct Host {
  bool is_ip = false;
  std::string value;
  friend bool operator==(const Host&, const Host&) = default;
};

// A trace field (all fields optional; text is owned).
struct Received {
  std::optional<Host> from_host;
  std::optional<std::string> from_ip;
  std::optional<std::string> from_reverse_name;
  std::optional<Host> by_host;
  std::optional<std::string> for_address;
  std::optional<Protocol> with_protocol;
  std::optional<TlsVersion> tls_version;
  std::optional<std::string> tls_cipher;
  std::optional<std::string> id;
  std::optional<std::string> ident;
  std::optional<Host> helo_host;
  std::optional<Greeting> greeting;
  std::optional<std::string> via;
  std::optional<DateTime> date;

  bool is_empty() const;
};

// In this order of alternatives: Address, Text, TextList, DateTime, ContentType, Received, Empty.
class HeaderValue {
 public:
  enum class Kind : std::uint8_t { Address, Text, TextList, DateTime, ContentType, Received, Empty };

  HeaderValue() : v_(std::monostate{}) {}
  HeaderValue(mime_parser::Address a) : v_(std::move(a)) {}
  HeaderValue(Text t) : v_(std::move(t)) {}
  HeaderValue(std::vector<Text> l) : v_(std::move(l)) {}
  HeaderValue(mime_parser::DateTime d) : v_(d) {}
  HeaderValue(mime_parser::ContentType c) : v_(std::move(c)) {}
  HeaderValue(std::shared_ptr<mime_parser::Received> r) : v_(std::move(r)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_empty() const { return kind() == Kind::Empty; }

  // Text: the text; TextList: its last element; anything else: none.
  std::optional<std::string_view> as_text() const;
  // Text: one element; TextList: all elements; anything else: none.
  std::optional<std::vector<std::string_view>> as_text_list() const;
  const mime_parser::Address* as_address() const { return std::get_if<mime_parser::Address>(&v_); }
  const mime_parser::DateTime* as_datetime() const { return std::get_if<mime_parser::DateTime>(&v_); }
  const mime_parser::ContentType* as_content_type() const { return std::get_if<mime_parser::ContentType>(&v_); }
  const mime_parser::Received* as_received() const {
    auto p = std::get_if<std::shared_ptr<mime_parser::Received>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Text* as_text_value() const { return std::get_if<Text>(&v_); }
  const std::vector<Text>* as_text_list_value() const { return std::get_if<std::vector<Text>>(&v_); }

  HeaderValue into_owned() const;

 private:
  std::variant<mime_parser::Address, Text, std::vector<Text>, mime_parser::DateTime, mime_parser::ContentType,
               std::shared_ptr<mime_parser::Received>, std::monostate>
      v_;
};

struct Header {
  HeaderName name;
  HeaderValue value;
  std::size_t line_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;

  std::string_view name_str() const { return name.as_str(); }
  Header into_owned() const;
};

// ---- parts

struct Message;

enum class TransferEncoding : std::uint8_t { None = 0, QuotedPrintable = 1, Base64 = 2 };

struct PartType {
  enum class Kind : std::uint8_t { Text, Html, Bytes, InlineBytes, NestedMessage, Multipart };
  Kind kind = Kind::Multipart;
  mime_parser::Text data;                 // Text, Html, Bytes, InlineBytes
  std::shared_ptr<Message> message;       // NestedMessage
  std::vector<std::size_t> children;      // Multipart

  static PartType text(mime_parser::Text t) { return make(Kind::Text, std::move(t)); }
  static PartType html(mime_parser::Text t) { return make(Kind::Html, std::move(t)); }
  static PartType bytes(mime_parser::Text t) { return make(Kind::Bytes, std::move(t)); }
  static PartType inline_bytes(mime_parser::Text t) { return make(Kind::InlineBytes, std::move(t)); }
  static PartType nested(Message m);
  static PartType multipart(std::vector<std::size_t> c) {
    PartType p;
    p.children = std::move(c);
    return p;
  }
  bool is_text_or_html() const { return kind == Kind::Text || kind == Kind::Html; }

 private:
  static PartType make(Kind k, mime_parser::Text t) {
    PartType p;
    p.kind = k;
    p.data = std::move(t);
    return p;
  }
};

struct MessagePart {
  std::vector<Header> headers;
  PartType body;
  TransferEncoding transfer_encoding = TransferEncoding::None;
  bool decode_failed = false;
  std::size_t header_start = 0;
  std::size_t body_start = 0;
  std::size_t body_end = 0;

  // Body bytes: the text or bytes of a leaf, raw_message of a nested message, empty for a multipart.
  std::string_view contents() const;
  std::size_t len() const { return contents().size(); }
  // Last header of that name (known name), or nullptr.
  const Header* last_header(HeaderNameId id) const;
  const HeaderValue* header_value(HeaderNameId id) const;
  const ContentType* content_type() const;
  const ContentType* content_disposition() const;
  // as_text of the last Content-ID header.
  std::optional<std::string_view> content_id() const;
  // "filename" of the last Content-Disposition when it has one, else "name" of the last Content-Type.
  std::optional<std::string_view> attachment_name() const;
  MessagePart into_owned() const;
};

namespace detail {
// Held by a message parsed from a large input: when the message goes, the allocator hands the pages it freed back
// to the system (glibc keeps freed heap pages, and after one large free it serves even large buffers from the
// heap), so that a large parse does not leave its peak behind for the rest of the process.
class TrimOnRelease {
 public:
  TrimOnRelease() = default;
  TrimOnRelease(const TrimOnRelease&) {}
  TrimOnRelease(TrimOnRelease&& o) noexcept : armed_(o.armed_) { o.armed_ = false; }
  TrimOnRelease& operator=(const TrimOnRelease&) { return *this; }
  TrimOnRelease& operator=(TrimOnRelease&& o) noexcept {
    if (this != &o) {
      release();
      armed_ = o.armed_;
      o.armed_ = false;
    }
    return *this;
  }
  ~TrimOnRelease() { release(); }
  void arm() { armed_ = true; }

 private:
  void release();
  bool armed_ = false;
};
}  // namespace detail

struct Message {
  // Declared first, so that it goes last: the trim runs after the parts and buffers below are gone.
  detail::TrimOnRelease trim_on_release;
  std::vector<std::size_t> html_body_parts;
  std::vector<std::size_t> text_body_parts;
  std::vector<std::size_t> attachment_parts;
  std::vector<MessagePart> parts;
  Text raw_bytes;

  const MessagePart& root() const { return parts.front(); }
  std::optional<std::string_view> subject() const;
  const Address* from() const;
  const DateTime* date() const;
  // Text part as it is, HTML part converted to text; none out of range.
  std::optional<Text> body_text(std::size_t i) const;
  // HTML part as it is, text part wrapped as HTML; none out of range.
  std::optional<Text> body_html(std::size_t i) const;
  // raw_bytes[header_start .. body_end] of part 0; empty when the range is not inside the raw bytes.
  std::string_view raw_message() const;
  Message into_owned() const;

};

}  // namespace brimlet::mime_parser
