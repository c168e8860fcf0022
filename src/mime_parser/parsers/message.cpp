// The structure walk: header blocks, multipart boundaries (on an explicit stack, no recursion), message/rfc822
// parts in place or (transfer-encoded) by a depth-bounded recursive call, transfer decoding, charset decoding of
// text bodies, and the sorting of leaf parts into the HTML-body, text-body and attachment lists.
#include <malloc.h>

#include <cstring>
#include <tuple>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

namespace {

enum class PartKind : std::uint8_t {
  MultipartMixed = 0,
  MultipartAlternative = 1,
  MultipartRelated = 2,
  MultipartDigest = 3,
  TextPlain = 4,
  TextHtml = 5,
  TextOther = 6,
  Media = 7,
  EmbeddedMessage = 8,
  OtherType = 9,
};

struct Classified {
  PartKind kind = PartKind::TextPlain;
  bool multipart = false;
  bool inline_candidate = false;
  bool text = false;
};

struct ParserState {
  PartKind kind = PartKind::EmbeddedMessage;
  std::string_view boundary;  // empty: none
  bool in_alternative = false;
  std::size_t blocks_seen = 0;
  std::size_t html_mark = 0, text_mark = 0;
  bool need_html = true, need_text = true;
  std::size_t container_part = 0;
  std::vector<std::size_t> children;
};

struct Lists {
  std::vector<std::size_t> html, text, attachments;
  std::vector<MessagePart> parts;
};

struct SavedEntry {
  ParserState state;
  bool has_lists = false;
  Lists lists;
};

const HeaderValue* last_value(const std::vector<Header>& headers, HeaderNameId id) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->name.id == id) return &it->value;
  return nullptr;
}

Classified classify(const ContentType* ct, PartKind container) {
  Classified c;
  if (ct == nullptr) {
    if (container == PartKind::MultipartDigest) {
      c.kind = PartKind::EmbeddedMessage;
    } else {
      c.kind = PartKind::TextPlain;
      c.inline_candidate = true;
      c.text = true;
    }
    return c;
  }
  std::string_view type = ct->main_type.view();
  std::optional<std::string_view> sub = ct->subtype_view();
  if (type == "text") {
    c.text = true;
    if (sub && *sub == "html") {
      c.kind = PartKind::TextHtml;
      c.inline_candidate = true;
    } else if (sub && *sub == "plain") {
      c.kind = PartKind::TextPlain;
      c.inline_candidate = true;
    } else {
      c.kind = PartKind::TextOther;
    }
  } else if (type == "image" || type == "audio" || type == "video") {
    c.kind = PartKind::Media;
    c.inline_candidate = true;
  } else if (type == "message") {
    c.kind = (sub && (*sub == "rfc822" || *sub == "global")) ? PartKind::EmbeddedMessage : PartKind::OtherType;
  } else if (type == "multipart") {
    c.multipart = true;
    if (sub && *sub == "mixed") {
      c.kind = PartKind::MultipartMixed;
    } else if (sub && *sub == "alternative") {
      c.kind = PartKind::MultipartAlternative;
    } else if (sub && *sub == "related") {
      c.kind = PartKind::MultipartRelated;
    } else if (sub && *sub == "digest") {
      c.kind = PartKind::MultipartDigest;
    } else {
      c.kind = PartKind::OtherType;
    }
  } else {
    c.kind = PartKind::OtherType;
  }
  return c;
}

// Skips spaces, tabs and carriage returns up to and including the next line feed.
void skip_to_line_end(MessageStream& s) {
  while (true) {
    int c = s.peek();
    if (c == ' ' || c == '\t' || c == '\r') {
      s.skip();
    } else {
      if (c == '\n') s.skip();
      return;
    }
  }
}

class Walker {
 public:
  // message_budget: how many message/rfc822 levels may still be opened below this input.
  Walker(const MessageParser& conf, std::string_view raw, std::size_t depth, bool headers_only,
         std::size_t message_budget)
      : conf_(conf),
        raw_(raw),
        s_(raw),
        depth_(depth),
        headers_only_(headers_only),
        message_budget_(message_budget) {
    stack_.reserve(4);
  }

  std::optional<Message> run() {
    std::vector<Header> pending;
    while (true) {
      if (total_parts_ >= kMaxParts) break;
      std::size_t header_start = s_.offset();
      pending.clear();
      if (!parse_headers(s_, conf_, pending)) {
        if (lists_.parts.empty() && stack_.empty() && !pending.empty()) first_headers_ = std::move(pending);
        break;
      }
      std::size_t body_start = s_.offset();
      if (headers_only_) {
        first_headers_ = std::move(pending);
        break;
      }
      if (skip_empty_part(pending, body_start)) {
        if (!after_part()) break;
        continue;
      }
      if (!handle_part(pending, header_start, body_start)) break;
    }
    return finish();
  }

 private:
  // One part whose header block has been read; false when parsing ends.
  bool handle_part(std::vector<Header>& headers, std::size_t header_start, std::size_t body_start) {
    state_.blocks_seen += 1;
    const std::size_t index = lists_.parts.size();
    state_.children.push_back(index);
    ++total_parts_;

    const HeaderValue* ct_value = last_value(headers, HeaderNameId::ContentType);
    const ContentType* ct = ct_value ? ct_value->as_content_type() : nullptr;
    Classified c = classify(ct, state_.kind);

    // A body that falls back to text bounded by a delimiter (a multipart holding no part): where that text ends
    // and where the walk resumes after the delimiter.
    std::size_t bounded_end = std::string_view::npos, resume_at = 0;
    if (c.multipart) {
      std::optional<std::string_view> boundary = ct->attribute("boundary");
      if (boundary) {
        std::size_t at = std::string_view::npos;
        if (stack_.size() < kMaxNesting) std::tie(boundary, at) = first_boundary_found(*ct, body_start);
        if (at != std::string_view::npos && closes_at(at, *boundary)) {
          // The first delimiter closes the multipart: it holds no part. Text written where the parts belong is
          // its body; with nothing there it is an empty container.
          const std::size_t end = line_break_before(at, body_start);
          if (!is_blank(raw_.substr(body_start, end - body_start))) {
            bounded_end = end;
            resume_at = at + 4 + boundary->size();
            c = Classified{PartKind::TextPlain, false, true, true};
          }
        }
        if (at != std::string_view::npos && bounded_end == std::string_view::npos) {
          s_.set_offset(at + 2 + boundary->size());
          stack_.push_back(SavedEntry{std::move(state_), false, {}});
          const ParserState& parent = stack_.back().state;
          ParserState next;
          next.kind = c.kind;
          next.boundary = *boundary;
          next.in_alternative = c.kind == PartKind::MultipartAlternative || parent.in_alternative;
          next.html_mark = lists_.html.size();
          next.text_mark = lists_.text.size();
          next.need_html = parent.need_html;
          next.need_text = parent.need_text;
          next.container_part = index;
          state_ = std::move(next);
          MessagePart part;
          part.headers = std::move(headers);
          part.header_start = header_start;
          part.body_start = body_start;
          lists_.parts.push_back(std::move(part));
          if (closes_at(at, *boundary)) return after_part();  // an empty container
          skip_to_line_end(s_);
          return true;
        }
        if (at == std::string_view::npos) {
          // Boundary empty or never found: the whole body is one text part, shown as the text it is.
          s_.set_offset(body_start);
          c = Classified{PartKind::TextPlain, false, true, true};
        }
      }
    }

    // Transfer encoding.
    TransferEncoding te = TransferEncoding::None;
    if (const HeaderValue* v = last_value(headers, HeaderNameId::ContentTransferEncoding)) {
      if (auto t = v->as_text_value()) {
        if (ascii_iequal(t->view(), "base64")) {
          te = TransferEncoding::Base64;
        } else if (ascii_iequal(t->view(), "quoted-printable")) {
          te = TransferEncoding::QuotedPrintable;
        }
      }
    }

    const bool may_open_message = open_messages_ < message_budget_;
    if (c.kind == PartKind::EmbeddedMessage && te == TransferEncoding::None && stack_.size() < kMaxNesting &&
        may_open_message) {
      // Parse the nested message in place.
      lists_.attachments.push_back(index);
      MessagePart part;
      part.headers = std::move(headers);
      part.header_start = header_start;
      part.body_start = body_start;
      lists_.parts.push_back(std::move(part));
      SavedEntry saved{std::move(state_), true, std::move(lists_)};
      lists_ = Lists{};
      ParserState next;
      next.kind = PartKind::EmbeddedMessage;
      next.boundary = saved.state.boundary;
      saved.state.boundary = {};
      next.container_part = index;
      stack_.push_back(std::move(saved));
      state_ = std::move(next);
      ++open_messages_;
      return true;
    }

    BodyResult body;
    if (bounded_end != std::string_view::npos) {
      MessageStream bounded(raw_.substr(0, bounded_end));
      bounded.set_offset(body_start);
      body = decode_body(bounded, te, {});
      s_.set_offset(resume_at);
      resume_parent_ = true;
    } else {
      body = decode_body(s_, te, state_.boundary);
    }
    if (body.end == kFailure) {
      // No delimiter of this container follows: its closing delimiter is missing. The part keeps its kind and
      // can still be the body; it ends at the next delimiter of an enclosing container, which closes the
      // containers in between, or else (a truncated message) at the end of the input.
      const auto [level, at] = outer_delimiter(body_start);
      if (at == std::string_view::npos) {
        state_.boundary = {};
        body = decode_body(s_, te, {});
      } else {
        std::size_t end = at;
        if (end > body_start && raw_[end - 1] == '\n') {
          --end;
          if (end > body_start && raw_[end - 1] == '\r') --end;
        }
        MessageStream bounded(raw_.substr(0, end));
        bounded.set_offset(body_start);
        body = decode_body(bounded, te, {});
        s_.set_offset(at + 2 + stack_[level].state.boundary.size());
        unwind_ = Unwind{level, end};
      }
    }
    const bool decode_failed = body.repaired;
    const bool from_decoder = te != TransferEncoding::None;

    MessagePart part;
    part.headers = std::move(headers);
    part.transfer_encoding = te;
    part.header_start = header_start;
    part.body_start = body_start;
    part.body_end = body.end;

    if (c.kind == PartKind::EmbeddedMessage) {
      // Transfer-decoded message: a recursive call with the depth budget.
      lists_.attachments.push_back(index);
      std::optional<Message> nested;
      if (depth_ > 0 && may_open_message) {
        std::string decoded = std::move(body.body).take_string();
        const char* buffer = decoded.data();
        Walker inner(conf_, decoded, depth_ - 1, false, message_budget_ - open_messages_ - 1);
        nested = inner.run();
        if (nested) {
          // The nested message keeps the decoded bytes it was parsed from; its parts stay views into them while
          // the buffer moves with it (only a short one, kept inside the string itself, is copied and re-parsed
          // from its new place). Copying every part instead cost a copy of the whole buffer per message nested
          // in place inside it.
          Message owned;
          owned.raw_bytes = Text::owned(std::move(decoded));
          if (owned.raw_bytes.view().data() != buffer) {
            Walker again(conf_, owned.raw_bytes.view(), depth_ - 1, false, message_budget_ - open_messages_ - 1);
            nested = again.run();
          }
          owned.html_body_parts = std::move(nested->html_body_parts);
          owned.text_body_parts = std::move(nested->text_body_parts);
          owned.attachment_parts = std::move(nested->attachment_parts);
          owned.parts = std::move(nested->parts);
          part.body = PartType::nested(std::move(owned));
        } else {
          part.body = PartType::bytes(Text::owned(std::move(decoded)));
          part.decode_failed = true;
        }
      } else {
        // Below the depth budget or the nesting cap: the message is kept whole, as an opaque attachment.
        part.body = PartType::bytes(std::move(body.body));
        part.decode_failed = true;
      }
      lists_.parts.push_back(std::move(part));
      return after_part();
    }

    // Inline decision.
    bool is_inline = false;
    if (c.inline_candidate) {
      const HeaderValue* dv = last_value(part.headers, HeaderNameId::ContentDisposition);
      const ContentType* disp = dv ? dv->as_content_type() : nullptr;
      if (disp && ascii_iequal(disp->main_type.view(), "attachment")) {
        is_inline = false;
      } else if (state_.blocks_seen == 1) {
        is_inline = true;
      } else if (state_.kind == PartKind::MultipartRelated) {
        is_inline = false;
      } else {
        is_inline = c.kind == PartKind::Media || ct == nullptr || !ct->has_attribute("name");
      }
    }

    // Body lists.
    bool add_html = false, add_text = false;
    if (state_.kind == PartKind::MultipartAlternative) {
      add_text = c.kind == PartKind::TextPlain;
      add_html = c.kind == PartKind::TextHtml;
    } else if (is_inline) {
      add_html = state_.need_html;
      add_text = state_.need_text;
      if (state_.in_alternative && (add_html || add_text)) {
        if (c.kind == PartKind::TextHtml) {
          state_.need_text = false;
          add_text = false;
        } else if (c.kind == PartKind::TextPlain) {
          state_.need_html = false;
          add_html = false;
        }
      }
    }

    if (c.text) {
      std::optional<std::string_view> charset;
      if (ct != nullptr) charset = ct->attribute("charset");
      bool is_html = c.kind == PartKind::TextHtml;
      Text text;
      charsets::Decoder d = charset ? charsets::charset_decoder(*charset) : nullptr;
      if (d != nullptr) {
        text = Text::owned(d(body.body.view()));
      } else if (from_decoder) {
        text = Text::owned(
            charsets::decode_unmapped_owned(std::move(body.body).take_string(), charset, is_html, true));
      } else {
        text = charsets::decode_unmapped(body.body.view(), charset, is_html, true);
      }
      if (is_html) {
        if (add_html) {
          lists_.html.push_back(index);
          if (add_text) lists_.text.push_back(index);
        } else if (add_text) {
          lists_.text.push_back(index);
          lists_.attachments.push_back(index);
        } else {
          lists_.attachments.push_back(index);
        }
        part.body = PartType::html(std::move(text));
      } else {
        if (add_html && add_text) {
          lists_.html.push_back(index);
          lists_.text.push_back(index);
        } else if (add_html) {
          lists_.html.push_back(index);
          lists_.attachments.push_back(index);
        } else if (add_text) {
          lists_.text.push_back(index);
        } else {
          lists_.attachments.push_back(index);
        }
        part.body = PartType::text(std::move(text));
      }
    } else {
      if (add_html) lists_.html.push_back(index);
      if (add_text) lists_.text.push_back(index);
      lists_.attachments.push_back(index);
      part.body = is_inline ? PartType::inline_bytes(std::move(body.body)) : PartType::bytes(std::move(body.body));
    }
    part.decode_failed = decode_failed;
    lists_.parts.push_back(std::move(part));
    return after_part();
  }

  // The boundary to follow and its first delimiter: a Content-Type that names the boundary more than once (a
  // forwarder adding its own) gets the first one the body actually uses.
  std::pair<std::optional<std::string_view>, std::size_t> first_boundary_found(const ContentType& ct,
                                                                               std::size_t from) const {
    std::optional<std::string_view> first;
    for (const auto& [name, value] : *ct.params) {
      if (name.view() != "boundary") continue;
      if (!first) first = value.view();
      if (value.view().empty()) continue;
      const std::size_t at = find_delimiter(raw_, from, value.view());
      if (at != std::string_view::npos) return {value.view(), at};
    }
    return {first, std::string_view::npos};
  }

  // Whether the delimiter at `at` is a closing one ("--" + boundary + "--").
  bool closes_at(std::size_t at, std::string_view boundary) const {
    const std::size_t after = at + 2 + boundary.size();
    return after + 2 <= raw_.size() && raw_[after] == '-' && raw_[after + 1] == '-';
  }

  // Where the text before a delimiter at `at` ends: before the line break that precedes it, never before `from`.
  std::size_t line_break_before(std::size_t at, std::size_t from) const {
    std::size_t end = at;
    if (end > from && raw_[end - 1] == '\n') {
      --end;
      if (end > from && raw_[end - 1] == '\r') --end;
    }
    return end;
  }

  static bool is_blank(std::string_view bytes) {
    for (char ch : bytes)
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
    return true;
  }

  // A header block that is empty and followed by nothing but another delimiter of the current multipart (a
  // delimiter line written twice, a part with no headers and no content): no part for it. Readers skip it, and
  // counted as a part it would take the first child's place, which is the body of a multipart/related.
  bool skip_empty_part(const std::vector<Header>& headers, std::size_t body_start) {
    if (!headers.empty() || state_.boundary.empty() || state_.kind == PartKind::EmbeddedMessage || stack_.empty())
      return false;
    std::size_t i = body_start;
    while (i < raw_.size() && (raw_[i] == ' ' || raw_[i] == '\t' || raw_[i] == '\r' || raw_[i] == '\n')) ++i;
    if (!delimiter_at(raw_, i, state_.boundary)) return false;
    s_.set_offset(i + 2 + state_.boundary.size());
    return true;
  }

  static BodyResult decode_body(MessageStream& s, TransferEncoding te, std::string_view boundary) {
    switch (te) {
      case TransferEncoding::Base64:
        return decode_base64_mime(s, boundary);
      case TransferEncoding::QuotedPrintable:
        return decode_quoted_printable_mime(s, boundary);
      case TransferEncoding::None:
        break;
    }
    return mime_part(s, boundary);
  }

  // The first delimiter at or after `from` of a container enclosing the current one: (its stack level, its
  // position); npos when there is none.
  // One pass over the lines that start with "--"; the innermost container wins when several match.
  std::pair<std::size_t, std::size_t> outer_delimiter(std::size_t from) const {
    const std::size_t n = raw_.size();
    for (std::size_t i = from; i + 2 <= n;) {
      if (raw_[i] == '-' && raw_[i + 1] == '-' && (i == 0 || raw_[i - 1] == '\n')) {
        for (std::size_t level = stack_.size(); level-- > 0;) {
          std::string_view boundary = stack_[level].state.boundary;
          if (!boundary.empty() && delimiter_at(raw_, i, boundary)) return {level, i};
        }
      }
      const void* lf = std::memchr(raw_.data() + i, '\n', n - i);
      if (lf == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(lf) - raw_.data()) + 1;
    }
    return {0, std::string_view::npos};
  }

  // At a closing delimiter of the current multipart: when another delimiter of the same boundary opens a part
  // before the enclosing container's next delimiter (or anywhere after, at the top level), the close came early
  // (a footer or an attachment appended after it) and the walk goes on in this multipart. An enclosing container
  // with the same boundary takes such delimiters for itself: its next delimiter is the first one searched for.
  bool reopens_after_close() {
    if (stack_.empty()) return false;
    const std::string_view parent = stack_.back().state.boundary;
    std::size_t limit = raw_.size();
    if (!parent.empty()) {
      const std::size_t at = find_delimiter(raw_, s_.offset(), parent);
      if (at != std::string_view::npos) limit = at;
    }
    const std::size_t again = find_delimiter(raw_.substr(0, limit), s_.offset(), state_.boundary);
    if (again == std::string_view::npos || closes_at(again, state_.boundary)) return false;
    s_.set_offset(again + 2 + state_.boundary.size());
    return true;
  }

  // Closes an in-place message at `end`: its lists become the NestedMessage body of its part.
  void close_embedded(std::size_t end) {
    SavedEntry saved = std::move(stack_.back());
    stack_.pop_back();
    --open_messages_;
    Message nested;
    nested.html_body_parts = std::move(lists_.html);
    nested.text_body_parts = std::move(lists_.text);
    nested.attachment_parts = std::move(lists_.attachments);
    nested.parts = std::move(lists_.parts);
    nested.raw_bytes = Text::borrowed(raw_);
    if (!nested.parts.empty()) nested.parts[0].body_end = end;
    std::size_t container = state_.container_part;
    std::string_view boundary = state_.boundary;
    lists_ = std::move(saved.lists);
    state_ = std::move(saved.state);
    state_.boundary = boundary;
    if (container >= lists_.parts.size()) return;
    MessagePart& part = lists_.parts[container];
    if (nested.parts.empty()) {
      part.body = PartType::bytes(Text::borrowed(raw_.substr(part.body_start, end - part.body_start)));
      part.decode_failed = true;
    } else {
      part.body = PartType::nested(std::move(nested));
    }
    part.body_end = end;
  }

  // Closes a multipart container.
  void close_multipart(std::size_t end) {
    if (state_.container_part < lists_.parts.size()) {
      MessagePart& part = lists_.parts[state_.container_part];
      part.body = PartType::multipart(std::move(state_.children));
      part.body_end = end;
    }
    state_ = std::move(stack_.back().state);
    stack_.pop_back();
  }

  // After a part: follow the delimiter the decoder stopped at.
  bool after_part() {
    if (unwind_) {
      // The part ended at an enclosing container's delimiter: the containers inside that one end with it.
      const Unwind u = *unwind_;
      unwind_.reset();
      while (stack_.size() > u.level) {
        if (stack_.back().has_lists) {
          close_embedded(u.end);
        } else {
          close_multipart(u.end);
        }
      }
    }
    if (resume_parent_) {
      // The part ended at a delimiter of its own multipart; the enclosing container goes on at its next one.
      resume_parent_ = false;
      if (state_.boundary.empty()) return false;
      const std::size_t at = find_delimiter(raw_, s_.offset(), state_.boundary);
      if (at == std::string_view::npos) return false;
      s_.set_offset(at + 2 + state_.boundary.size());
    }
    while (!state_.boundary.empty()) {
      const std::size_t delimiter_start = s_.offset() - state_.boundary.size() - 2;
      // Messages parsed in place end at the delimiter of the multipart whose boundary they took over; a chain
      // of them (a message attached directly inside another) all end there.
      while (state_.kind == PartKind::EmbeddedMessage && !stack_.empty() && stack_.back().has_lists &&
             !state_.boundary.empty()) {
        std::size_t end = delimiter_start;
        if (end > 0 && raw_[end - 1] == '\n') {
          --end;
          if (end > 0 && raw_[end - 1] == '\r') --end;
        }
        close_embedded(end);
      }
      if (state_.boundary.empty() || stack_.empty()) return true;
      int c0 = s_.peek(), c1 = s_.peek_at(1);
      if (c0 == '-' && c1 == '-') {
        s_.skip(2);
        if (reopens_after_close()) continue;
        if (state_.kind == PartKind::MultipartAlternative && state_.need_html && state_.need_text) {
          bool added_html = lists_.html.size() > state_.html_mark;
          bool added_text = lists_.text.size() > state_.text_mark;
          if (added_html && !added_text) {
            for (std::size_t i = state_.html_mark; i < lists_.html.size(); ++i) lists_.text.push_back(lists_.html[i]);
          } else if (added_text && !added_html) {
            for (std::size_t i = state_.text_mark; i < lists_.text.size(); ++i) lists_.html.push_back(lists_.text[i]);
          }
        }
        if (stack_.empty()) return false;  // cannot happen: a multipart state always has a parent
        std::size_t closed = state_.container_part;
        std::size_t here = s_.offset();
        close_multipart(here);
        if (!state_.boundary.empty()) {
          std::size_t at = find_delimiter(raw_, here, state_.boundary);
          if (at != std::string_view::npos) {
            std::size_t end = here;
            if (at > here && raw_[at - 1] == '\n') {
              end = at - 1;
              if (end > here && raw_[end - 1] == '\r') --end;
            } else {
              // The last line break before the delimiter, or where the search began.
              std::size_t lf = raw_.rfind('\n', at == 0 ? 0 : at - 1);
              if (lf != std::string_view::npos && lf >= here) {
                end = (lf > here && raw_[lf - 1] == '\r') ? lf - 1 : lf;
              }
            }
            lists_.parts[closed].body_end = end;
            s_.set_offset(at + 2 + state_.boundary.size());
            continue;
          }
          return false;
        }
        return false;  // the top-level message: the epilogue is ignored
      }
      if (c0 == '\r' && c1 == '\n') {
        s_.skip(2);
      } else if (c0 == '\n') {
        s_.skip();
      } else if (c0 == ' ' || c0 == '\t' || c0 == '\r') {
        while (true) {
          int c = s_.peek();
          if (c == ' ' || c == '\t' || c == '\r') {
            s_.skip();
          } else {
            if (c == '\n') s_.skip();
            break;
          }
        }
      }
      return true;
    }
    return true;
  }

  std::optional<Message> finish() {
    const std::size_t here = s_.offset();
    while (!stack_.empty()) {
      if (stack_.back().has_lists) {
        close_embedded(here);
      } else {
        close_multipart(here);
      }
    }
    Message m;
    if (!lists_.parts.empty()) {
      lists_.parts[0].body_end = raw_.size();
      m.html_body_parts = std::move(lists_.html);
      m.text_body_parts = std::move(lists_.text);
      m.attachment_parts = std::move(lists_.attachments);
      m.parts = std::move(lists_.parts);
      m.raw_bytes = Text::borrowed(raw_);
      return m;
    }
    if (!first_headers_.empty()) {
      MessagePart part;
      part.headers = std::move(first_headers_);
      part.body = PartType::text(Text(""));
      part.decode_failed = true;
      part.header_start = 0;
      part.body_start = raw_.size();
      part.body_end = raw_.size();
      m.parts.push_back(std::move(part));
      m.raw_bytes = Text::borrowed(raw_);
      return m;
    }
    return std::nullopt;
  }

  const MessageParser& conf_;
  std::string_view raw_;
  MessageStream s_;
  std::size_t depth_;
  bool headers_only_;
  ParserState state_;
  std::vector<SavedEntry> stack_;
  Lists lists_;
  std::vector<Header> first_headers_;
  std::size_t total_parts_ = 0;
  struct Unwind {
    std::size_t level;  // stack level of the container whose delimiter ended the part
    std::size_t end;    // where the containers inside it end
  };
  std::optional<Unwind> unwind_;
  bool resume_parent_ = false;
  std::size_t message_budget_;
  std::size_t open_messages_ = 0;  // messages parsed in place that are open now
};

}  // namespace

bool delimiter_at(std::string_view data, std::size_t i, std::string_view boundary) {
  const std::size_t need = boundary.size() + 2;
  if (data.size() - i < need || data[i] != '-' || data[i + 1] != '-') return false;
  // It counts only at the start of a line, and only whole: "--ab" is no delimiter of the boundary "a".
  if (i != 0 && data[i - 1] != '\n') return false;
  if (std::memcmp(data.data() + i + 2, boundary.data(), boundary.size()) != 0) return false;
  if (i + need == data.size()) return true;
  const char next = data[i + need];
  return next == '-' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

std::size_t find_delimiter(std::string_view data, std::size_t from, std::string_view boundary) {
  const char* p = data.data();
  const std::size_t n = data.size();
  const std::size_t need = boundary.size() + 2;
  std::size_t i = from;
  while (i + need <= n) {
    const void* hit = std::memchr(p + i, '-', n - i - need + 1);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
    if (delimiter_at(data, i, boundary)) return i;
    ++i;
  }
  return std::string_view::npos;
}

BodyResult mime_part(MessageStream& s, std::string_view boundary) {
  const std::size_t start = s.offset();
  std::string_view data = s.data();
  if (boundary.empty()) {
    s.set_offset(data.size());
    return BodyResult{data.size(), Text::borrowed(data.substr(start))};
  }
  std::size_t at = find_delimiter(data, start, boundary);
  if (at == std::string_view::npos) return BodyResult{kFailure, Text()};
  std::size_t end = at;
  if (at > start && data[at - 1] == '\n') {
    end = at - 1;
    if (end > start && data[end - 1] == '\r') --end;
  }
  s.set_offset(at + 2 + boundary.size());
  return BodyResult{end, Text::borrowed(data.substr(start, end - start))};
}

std::optional<Message> MessageParser::parse_(std::string_view raw, std::size_t depth, bool headers_only) const {
  Walker w(*this, raw, depth, headers_only, kMaxMessageNesting);
  std::optional<Message> m = w.run();
  if (raw.size() >= kTrimAfterBytes) {
    // What the walk freed (decoded copies, nested parses) goes back now, what the message holds when it goes.
    ::malloc_trim(0);
    if (m) m->trim_on_release.arm();
  }
  return m;
}

}  // namespace brimlet::mime_parser
