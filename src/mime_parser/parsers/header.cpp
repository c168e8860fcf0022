#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"
#include "mime_parser/parsers/tokens.h"

namespace brimlet::mime_parser {

namespace {

FieldParser builtin_parser(HeaderNameId id) {
  switch (id) {
    case HeaderNameId::Subject:
    case HeaderNameId::Comments:
    case HeaderNameId::ContentDescription:
    case HeaderNameId::ContentLocation:
    case HeaderNameId::ContentTransferEncoding:
      return parse_unstructured;
    case HeaderNameId::From:
    case HeaderNameId::To:
    case HeaderNameId::Cc:
    case HeaderNameId::Bcc:
    case HeaderNameId::ReplyTo:
    case HeaderNameId::Sender:
    case HeaderNameId::ResentTo:
    case HeaderNameId::ResentFrom:
    case HeaderNameId::ResentBcc:
    case HeaderNameId::ResentCc:
    case HeaderNameId::ResentSender:
    case HeaderNameId::ListArchive:
    case HeaderNameId::ListHelp:
    case HeaderNameId::ListId:
    case HeaderNameId::ListOwner:
    case HeaderNameId::ListPost:
    case HeaderNameId::ListSubscribe:
    case HeaderNameId::ListUnsubscribe:
      return parse_address;
    case HeaderNameId::Date:
    case HeaderNameId::ResentDate:
      return parse_date;
    case HeaderNameId::MessageId:
    case HeaderNameId::InReplyTo:
    case HeaderNameId::References:
    case HeaderNameId::ReturnPath:
    case HeaderNameId::ContentId:
    case HeaderNameId::ResentMessageId:
      return parse_id;
    case HeaderNameId::Keywords:
    case HeaderNameId::ContentLanguage:
      return parse_comma_separared;
    case HeaderNameId::Received:
      return parse_received;
    case HeaderNameId::ContentType:
    case HeaderNameId::ContentDisposition:
      return parse_content_type;
    case HeaderNameId::MimeVersion:
    case HeaderNameId::Other:
      return parse_raw;
  }
  return parse_raw;
}

inline bool is_blank_byte(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

// Whether the line at `at` reads as a header field: printable name bytes, optional blanks, a colon.
bool is_field_line(std::string_view data, std::size_t at) {
  std::size_t i = at;
  while (i < data.size() && data[i] > 0x20 && data[i] < 0x7F && data[i] != ':') ++i;
  if (i == at) return false;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
  return i < data.size() && data[i] == ':';
}

// A line that is not a field, inside a header block (an address list or a parameter wrapped without the leading
// blank of a fold): the block goes on when only fields and folds follow it up to the blank line that ends the
// block. Then the line is dropped; otherwise it is the first line of the body. The look-ahead stops at the next
// line that is not a field, so a block is read at most twice.
bool block_resumes_after(std::string_view data, std::size_t line) {
  bool saw_field = false;
  std::size_t i = data.find('\n', line);
  while (i != std::string_view::npos) {
    const std::size_t at = i + 1;
    std::size_t j = at;
    while (j < data.size() && (data[j] == '\r' || data[j] == ' ' || data[j] == '\t')) ++j;
    if (j < data.size() && data[j] == '\n') return saw_field;  // the blank line
    if (j >= data.size()) return false;
    if (data[at] == ' ' || data[at] == '\t') {
      // a fold of the field before
    } else if (is_field_line(data, at)) {
      saw_field = true;
    } else {
      return false;
    }
    i = data.find('\n', at);
  }
  return false;
}

}  // namespace

MessageParser::MessageParser() : fallback_parser(parse_raw) {}

bool parse_headers(MessageStream& s, const MessageParser& conf, std::vector<Header>& headers) {
  std::size_t fields = 0;
  // An mbox envelope line ("From sender date") before the first field of the input is not part of the block.
  if (s.offset() == 0 && s.data().starts_with("From ")) {
    std::size_t lf = s.data().find('\n');
    s.set_offset(lf == std::string_view::npos ? s.size() : lf + 1);
  }
  while (true) {
    const std::size_t row_start = s.offset();
    // Skip blanks; a line feed here ends the block.
    while (true) {
      int c = s.peek();
      if (c < 0) return false;
      if (c == '\n') {
        s.skip();
        return true;
      }
      if (!is_blank_byte(static_cast<std::uint8_t>(c))) break;
      s.skip();
    }
    // The name: printable bytes up to the colon, blanks allowed before the colon. A line that is not a field
    // ends the block, and it is the first line of the body: reading on would take body lines (a part's own
    // Content-Type, say) for header fields. Only a line between fields of a block that goes on is dropped.
    const std::size_t name_start = s.offset();
    std::size_t name_end = name_start;
    bool after_blank = false, dropped = false;
    while (true) {
      int c = s.peek();
      if (c < 0) break;
      if (c == ':' && name_end > name_start) {
        s.skip();
        break;
      }
      if (c == ' ' || c == '\t') {
        after_blank = true;
      } else if (c > 0x20 && c < 0x7F && c != ':' && !after_blank) {
        name_end = s.offset() + 1;
      } else if (!headers.empty() && block_resumes_after(s.data(), row_start)) {
        const std::size_t lf = s.data().find('\n', s.offset());
        s.set_offset(lf + 1);
        dropped = true;
        break;
      } else {
        s.set_offset(row_start);
        return true;
      }
      s.skip();
    }
    if (dropped) continue;
    // Without a colon the input ended inside the name: the value parser runs at the end of the input.
    const std::size_t line_start = name_start;
    std::string_view name_bytes = s.bytes(name_start, name_end);
    HeaderName name;
    name.id = lookup_header_name(name_bytes);
    if (name.id == HeaderNameId::Other) name.other = detail::lossy_text(name_bytes);
    std::size_t value_start = s.offset();
    FieldParser fp;
    if (conf.field_parsers.empty()) {
      fp = builtin_parser(name.id);
    } else {
      auto it = conf.field_parsers.find(name);
      fp = it != conf.field_parsers.end() ? it->second : conf.fallback_parser;
      if (fp == nullptr) fp = parse_raw;
    }
    HeaderValue value = fp(s);
    if (fields++ < kMaxHeadersPerBlock) {
      headers.push_back(Header{std::move(name), std::move(value), line_start, value_start, s.offset()});
    }
  }
}

HeaderValue parse_raw(MessageStream& s) {
  std::size_t start = 0, end = 0;
  bool have = false;
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '\n':
        if (s.try_next_is_space()) continue;
        if (!have) return HeaderValue();
        return HeaderValue(detail::lossy_text(s.bytes(start, end)));
      case ' ':
      case '\t':
      case '\r':
        continue;
      default:
        if (!have) {
          have = true;
          start = s.offset() - 1;
        }
        end = s.offset();
    }
  }
  return HeaderValue();
}

HeaderValue parse_unstructured(MessageStream& s) {
  std::vector<Text> tokens;
  std::size_t start = 0, end = 0;
  bool pending = false, last_raw = false;
  auto add_token = [&]() {
    if (!pending) return;
    if (!tokens.empty()) tokens.emplace_back(" ");
    tokens.push_back(detail::header_token(s.bytes(start, end)));
    pending = false;
    last_raw = true;
  };
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '\n':
        add_token();
        if (s.try_next_is_space()) continue;
        if (tokens.empty()) return HeaderValue();
        return HeaderValue(detail::concat_tokens(tokens));
      case ' ':
      case '\t':
      case '\r':
        continue;
      case '=':
        if (s.peek_char('?')) {
          s.checkpoint();
          if (auto word = decode_rfc2047(s)) {
            add_token();
            if (last_raw) tokens.emplace_back(" ");
            tokens.push_back(Text::owned(std::move(*word)));
            last_raw = false;
            continue;
          }
          s.restore();
        }
        break;
      default:
        break;
    }
    if (!pending) {
      pending = true;
      start = s.offset() - 1;
    }
    end = s.offset();
  }
  return HeaderValue();
}

HeaderValue parse_id(MessageStream& s) {
  std::vector<Text> ids;
  bool in_id = false;
  std::size_t id_start = 0, id_end = 0;
  bool id_have = false;
  std::size_t out_start = 0, out_end = 0;
  bool out_have = false;
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '\n':
        if (s.try_next_is_space()) continue;
        if (ids.size() == 1) return HeaderValue(std::move(ids[0]));
        if (ids.size() > 1) return HeaderValue(std::move(ids));
        if (out_have) return HeaderValue(detail::lossy_text(s.bytes(out_start, out_end)));
        return HeaderValue();
      case '<':
        if (!in_id) {
          in_id = true;
          id_have = false;
          continue;
        }
        break;
      case '>':
        if (in_id) {
          in_id = false;
          if (id_have) ids.push_back(detail::lossy_text(s.bytes(id_start, id_end)));
          continue;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
        continue;
      default:
        break;
    }
    if (in_id) {
      if (!id_have) {
        id_have = true;
        id_start = s.offset() - 1;
      }
      id_end = s.offset();
    } else {
      if (!out_have) {
        out_have = true;
        out_start = s.offset() - 1;
      }
      out_end = s.offset();
    }
  }
  return HeaderValue();
}

HeaderValue parse_comma_separared(MessageStream& s) {
  std::vector<Text> items;
  std::vector<Text> tokens;
  std::size_t start = 0, end = 0;
  bool pending = false, token_start = true;
  auto add_token = [&](bool trailing_space) {
    if (!pending) return;
    if (!tokens.empty() && tokens.back().view() != " ") tokens.emplace_back(" ");
    tokens.push_back(detail::header_token(s.bytes(start, end)));
    if (trailing_space) tokens.emplace_back(" ");
    pending = false;
  };
  auto add_item = [&]() {
    while (!tokens.empty() && tokens.back().view() == " ") tokens.pop_back();
    if (!tokens.empty()) {
      Text item = detail::concat_tokens(tokens);
      if (!item.empty()) items.push_back(std::move(item));
    }
    tokens.clear();
  };
  auto result = [&]() {
    if (items.empty()) return HeaderValue();
    if (items.size() == 1) return HeaderValue(std::move(items[0]));
    return HeaderValue(std::move(items));
  };
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '\n':
        add_token(false);
        if (s.try_next_is_space()) {
          token_start = true;
          continue;
        }
        add_item();
        return result();
      case ',':
        add_token(false);
        add_item();
        token_start = true;
        continue;
      case ' ':
      case '\t':
        token_start = true;
        continue;
      case '\r':
        continue;
      case '=':
        if (token_start && s.peek_char('?')) {
          s.checkpoint();
          if (auto word = decode_rfc2047(s)) {
            add_token(true);
            tokens.push_back(Text::owned(std::move(*word)));
            continue;
          }
          s.restore();
        }
        break;
      default:
        break;
    }
    token_start = false;
    if (!pending) {
      pending = true;
      start = s.offset() - 1;
    }
    end = s.offset();
  }
  return HeaderValue();
}

}  // namespace brimlet::mime_parser
